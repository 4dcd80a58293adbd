#!/usr/bin/env python3
"""Golden outputs: what vmpilot printed and ran in every end-to-end scenario
and in the demo job, kept so that a change meant to leave behaviour alone
can be checked to do so.

  golden.py record BUILD DIR     runs the end-to-end suite (ctest in BUILD/e2e)
                                 and the demo job, keeping for each scenario
                                 stderr.txt (.txt), vbox_replay.txt (.replay)
                                 and the simulator's calls.log (.calls) in DIR
  golden.py compare BASE NEW [BASE2]
                                 compares two recordings; with a second
                                 recording of the same code as BASE, the
                                 scenarios whose output differs from run to
                                 run are compared as sets of lines

What a run changes by itself is masked before comparing: time prefixes and
stamps, the random checkpoint offset, temporary directories, process ids, ports and other numbers of four digits or more,
decimal fractions, UUIDs and hashed VM names; runs of
identical lines (polls repeated while waiting) count as one line.
GOLDEN_JOBS sets how many scenarios run side by side (default: every core).
Exit status: 0 when nothing differs, 1 when something does.
"""
import difflib
import os
import re
import shutil
import subprocess
import sys
import tempfile

MASKS = [
    (re.compile(r"zoren_standalone_[0-9a-f]{16}"), "zoren_standalone_HASH"),
    (re.compile(r"Checkpoint interval offset \(\d+ seconds\)"), "Checkpoint interval offset (N seconds)"),
    (re.compile(r"^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \(\d+\): ", re.M), "TIME (PID): "),
    (re.compile(r"\b\d{2}:\d{2}:\d{2}(\.\d+)?\b"), "HH:MM:SS"),
    (re.compile(r"HH:MM:SS \(\d+\)"), "HH:MM:SS (PID)"),
    (re.compile(r"PID = '\d+'"), "PID = 'N'"),
    (re.compile(r"\b[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}\b"), "UUID"),
    (re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?Z?"), "ISOTIME"),
    (re.compile(r"\b[0-9a-f]{16}\b"), "HASH"),
    (re.compile(r"\d+\.\d+"), "F"),
    (re.compile(r"(?<![0-9A-Fa-fx])\d{4,}"), "N"),
]


TEMP_PATH = re.compile(r"(?:/tmp|/var/tmp)(?:/[^/\s'\"<>]+)+")
# A directory made by mkdtemp: a name ending in six to eight random characters.
TEMP_NAME = re.compile(r".*[._-][A-Za-z0-9_]{6,8}$")


def mask_temp_path(match):
    parts = match.group(0).split("/")
    return "/".join("TMP" if TEMP_NAME.match(part) else part for part in parts)


# Lines whose presence depends only on timing: whether the VM process had
# ended before the poll that followed the power-off.
TIMING_LINES = re.compile(r"^.*Status Report: virtualbox/vboxheadless is no longer running\.\n", re.M)


def normalize(text):
    text = TIMING_LINES.sub("", text)
    text = TEMP_PATH.sub(mask_temp_path, text)
    for pattern, replacement in MASKS:
        text = pattern.sub(replacement, text)
    lines = []
    for line in text.split("\n"):
        if not lines or lines[-1] != line:
            lines.append(line)
    return lines


def read(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode("utf-8", "replace")
    except OSError:
        return None


def record(build, out):
    build = os.path.abspath(build)
    out = os.path.abspath(out)
    os.makedirs(out, exist_ok=True)
    env = dict(os.environ, E2E_RECORD_DIR=out)
    jobs = os.environ.get("GOLDEN_JOBS", str(os.cpu_count() or 2))
    subprocess.run(["ctest", "--test-dir", os.path.join(build, "e2e"), "-j", jobs,
                    "--output-on-failure"], env=env, check=False)
    # The demo job, as scripts/demo.sh runs it, in a directory of our own.
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    work = tempfile.mkdtemp(prefix="vmpilot_golden_")
    demo = subprocess.run(["sh", os.path.join(root, "scripts/demo.sh"), build],
                          env=dict(os.environ, TMPDIR=work), capture_output=True, text=True)
    for line in demo.stdout.splitlines():
        match = re.search(r"The demo's directory is kept: (\S+)", line)
        if match:
            slot = os.path.join(match.group(1), "slot")
            for source, suffix in [("stderr.txt", ".txt"), ("vbox_replay.txt", ".replay")]:
                if os.path.exists(os.path.join(slot, source)):
                    shutil.copy(os.path.join(slot, source), os.path.join(out, "Demo.job" + suffix))
            calls = os.path.join(match.group(1), "virtualbox", "calls.log")
            if os.path.exists(calls):
                shutil.copy(calls, os.path.join(out, "Demo.job.calls"))
    shutil.rmtree(work, ignore_errors=True)
    print("recorded %d files in %s" % (len(os.listdir(out)), out))


def compare(base, new, base2=None):
    names = sorted(set(os.listdir(base)) | set(os.listdir(new)))
    differing = 0
    noisy = 0
    for name in names:
        a, b = read(os.path.join(base, name)), read(os.path.join(new, name))
        if a is None or b is None:
            print("%s: only in %s" % (name, new if a is None else base))
            differing += 1
            continue
        na, nb = normalize(a), normalize(b)
        if na == nb:
            continue
        second = read(os.path.join(base2, name)) if base2 else None
        if second is not None and normalize(second) != na:
            # Differs from run to run: only lines never seen before count.
            noisy += 1
            known = set(na) | set(normalize(second))
            stable = set(na) & set(normalize(second))
            added = [line for line in nb if line not in known]
            lost = [line for line in sorted(stable) if line not in set(nb)]
            if not added and not lost:
                continue
            print("== %s (varies from run to run; lines compared as sets)" % name)
            for line in added:
                print("+ " + line)
            for line in lost:
                print("- " + line)
            differing += 1
            continue
        differing += 1
        print("== %s" % name)
        for line in difflib.unified_diff(na, nb, "base", "new", n=1, lineterm=""):
            print(line)
    print("%d files compared, %d differ%s" %
          (len(names), differing, ", %d vary from run to run" % noisy if base2 else ""))
    return 1 if differing else 0


def main(argv):
    if len(argv) == 4 and argv[1] == "record":
        record(argv[2], argv[3])
        return 0
    if len(argv) in (4, 5) and argv[1] == "compare":
        return compare(*argv[2:])
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))

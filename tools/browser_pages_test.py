#!/usr/bin/env python3
"""The story and triage pages in a real browser: headless Chromium renders
each page, and the test fails when a page logs a console error, when its SVG
lacks the events or bars that the command's JSON lists, or when its
screenshot is blank. A missing Chromium is a failure, not a skip: set
VMPILOT_CHROMIUM to its path where it is not on PATH as chromium.

Usage: browser_pages_test.py VMPILOT_CHECK SOURCE_DIR
"""
import html.parser
import json
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import zlib

TIMEOUT = 60


def find_chromium():
    configured = os.environ.get("VMPILOT_CHROMIUM")
    if configured:
        return configured if os.access(configured, os.X_OK) else None
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


def chromium_run(chromium, scratch, args):
    profile = tempfile.mkdtemp(dir=scratch, prefix="profile")
    command = [chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
               "--disable-background-networking", "--disable-component-update",
               "--disable-sync", "--user-data-dir=" + profile,
               "--enable-logging=stderr", "--v=0"]
    if os.geteuid() == 0:
        command.append("--no-sandbox")  # Chromium's sandbox refuses root
    result = subprocess.run(command + args, capture_output=True, text=True, timeout=TIMEOUT,
                            stdin=subprocess.DEVNULL)
    return result


def console_messages(stderr):
    return [line for line in stderr.splitlines() if ":CONSOLE" in line]


class SVG_COUNTER(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.depth = 0
        self.svgs = 0
        self.events = 0
        self.rects = 0
        self.texts = 0
        self.scripts = 0

    def handle_starttag(self, tag, attrs):
        classes = (dict(attrs).get("class") or "").split()
        if tag == "script":
            self.scripts += 1
        if tag == "svg":
            self.svgs += 1
            self.depth += 1
        if self.depth == 0:
            return
        if "event" in classes:
            self.events += 1
        if tag == "rect":
            self.rects += 1
        if tag == "text":
            self.texts += 1

    def handle_endtag(self, tag):
        if tag == "svg":
            self.depth -= 1


def png_pixels(path):
    """(width, height, rows of bytes, channels) of an 8-bit PNG."""
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    at, idat, width, height, channels = 8, b"", 0, 0, 0
    while at < len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and interlace == 0, "unexpected PNG form"
            channels = {2: 3, 6: 4, 0: 1, 4: 2}[colour]
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind = raw[pos]
        line = bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            left = line[i - channels] if i >= channels else 0
            up = previous[i]
            corner = previous[i - channels] if i >= channels else 0
            if kind == 1:
                line[i] = (line[i] + left) & 255
            elif kind == 2:
                line[i] = (line[i] + up) & 255
            elif kind == 3:
                line[i] = (line[i] + (left + up) // 2) & 255
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                line[i] = (line[i] + pred) & 255
        rows.append(bytes(line))
        previous = line
    return width, height, rows, channels


def not_blank(path):
    width, height, rows, channels = png_pixels(path)
    colours, inked = set(), 0
    for row in rows[::4]:
        for x in range(0, width * channels, channels * 4):
            pixel = row[x:x + 3]
            colours.add(pixel)
            if pixel != b"\xff\xff\xff":
                inked += 1
    samples = (height // 4 + 1) * (width // 4 + 1)
    return len(colours) >= 8 and inked > samples // 100, (len(colours), inked, samples)


def check_page(chromium, scratch, page, expected_events, expected_bars, failures):
    url = "file://" + page
    dom = chromium_run(chromium, scratch, ["--dump-dom", url])
    if dom.returncode != 0:
        failures.append(f"{page}: chromium exited {dom.returncode}: {dom.stderr[-500:]}")
        return
    messages = console_messages(dom.stderr)
    if messages:
        failures.append(f"{page}: console messages: {messages}")
    counter = SVG_COUNTER()
    counter.feed(dom.stdout)
    if counter.svgs == 0:
        failures.append(f"{page}: no SVG in the rendered page")
    if counter.scripts:
        failures.append(f"{page}: the page holds a script")
    if expected_events is not None and counter.events != expected_events:
        failures.append(f"{page}: {counter.events} events in the SVG, {expected_events} expected")
    if expected_bars is not None and counter.rects < expected_bars:
        failures.append(f"{page}: {counter.rects} bars in the SVG, at least {expected_bars} expected")
    shot = os.path.join(scratch, os.path.basename(page) + ".png")
    result = chromium_run(chromium, scratch,
                          ["--screenshot=" + shot, "--window-size=1200,900",
                           "--hide-scrollbars", url])
    if result.returncode != 0 or not os.path.exists(shot):
        failures.append(f"{page}: no screenshot: {result.stderr[-500:]}")
        return
    ok, facts = not_blank(shot)
    if not ok:
        failures.append(f"{page}: the screenshot is blank (colours, inked, samples: {facts})")


def main():
    if len(sys.argv) != 3:
        print(__doc__)
        return 2
    check, source = sys.argv[1], sys.argv[2]
    chromium = find_chromium()
    if not chromium:
        print("FAIL: Chromium not found (install Debian's chromium with scripts/install-deps.sh, "
              "or set VMPILOT_CHROMIUM)")
        return 1
    logs = os.path.join(source, "tools", "testdata", "stderr")
    failures = []
    with tempfile.TemporaryDirectory(prefix="vmpilot_pages") as scratch:
        # The console check must see an error where there is one.
        probe = os.path.join(scratch, "probe.html")
        with open(probe, "w") as out:
            out.write("<!DOCTYPE html><html><body><p>probe</p>"
                      "<script>console.error('probe-error')</script></body></html>")
        seen = console_messages(chromium_run(chromium, scratch,
                                             ["--dump-dom", "file://" + probe]).stderr)
        if not any("probe-error" in line for line in seen):
            failures.append("a console error on a probe page was not seen: the check is blind")

        for name in ("new/JobEndTest.CrashedVmIsAPrematureShutdown.txt",
                     "new/JobFeaturesTest.RestartAfterACheckpointRevertsAndContinuesFromTheSavedTimes.txt",
                     "old/JobEndTest.QuitPowersOffAndKeepsTheVmRegistered.txt"):
            page = os.path.join(scratch, os.path.basename(name) + ".html")
            story = subprocess.run([check, "story", "--json", "--html", page,
                                    os.path.join(logs, name)], capture_output=True, text=True,
                                   timeout=TIMEOUT)
            if story.returncode not in (0, 5):
                failures.append(f"{name}: story exited {story.returncode}: {story.stderr}")
                continue
            parsed = json.loads(story.stdout)
            events = sum(1 for run in parsed["runs"] for event in run["events"]
                         if event["offset_seconds"] is not None)
            check_page(chromium, scratch, page, events, None, failures)

        page = os.path.join(scratch, "fleet.html")
        triage = subprocess.run([check, "triage", "--json", "--html", page, logs],
                                capture_output=True, text=True, timeout=TIMEOUT)
        if triage.returncode != 0:
            failures.append(f"triage exited {triage.returncode}: {triage.stderr}")
        else:
            classes = json.loads(triage.stdout)["classes"]
            bars = len(classes) + sum(len(c["causes"]) for c in classes)
            check_page(chromium, scratch, page, None, bars, failures)
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print("the story and triage pages render in Chromium without errors")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

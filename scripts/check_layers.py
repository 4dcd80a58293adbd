#!/usr/bin/env python3
"""Checks that the product's folders stack as layers.

  check_layers.py [--root DIR]          fails (exit 1) on every include that
                                        breaks the layers, one line each
  check_layers.py --graph [--root DIR]  prints which folder includes which,
                                        with counts, layer by layer

A folder may include its own headers and those of folders in lower layers;
folders of one layer do not see each other (the client API runtime and the
VM code are side by side below the driver). The product's libraries never
include the stand-ins, the tools or the test support; the product's tests
may use the stand-ins and the test support, never the tools.
"""
import os
import re
import sys

# Lowest first.
LAYERS = [
    ["codes"],
    ["xml"],
    ["sys"],
    ["records", "floppyio"],
    ["ipc"],
    ["api", "vm"],
    ["driver"],
]
LEVEL = {folder: level for level, folders in enumerate(LAYERS) for folder in folders}
STAND_INS = {"sim", "testclient", "testsupport"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/[^"]+"')


def is_test_source(name):
    return name.endswith("_test.cc") or "_testutil." in name


def sources(root):
    for folder in sorted(LEVEL):
        directory = os.path.join(root, folder)
        if not os.path.isdir(directory):
            continue
        for name in sorted(os.listdir(directory)):
            if name.endswith((".cc", ".h")):
                yield folder, name, os.path.join(directory, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def violation(folder, name, target):
    if target == folder:
        return None
    if target in LEVEL:
        if LEVEL[target] < LEVEL[folder]:
            return None
        if LEVEL[target] == LEVEL[folder]:
            return "%s/ and %s/ are side by side in one layer" % (folder, target)
        return "climbs from %s/ (layer %d) to %s/ (layer %d)" % (
            folder, LEVEL[folder], target, LEVEL[target])
    if is_test_source(name) and target in STAND_INS:
        return None
    if is_test_source(name):
        return "a test of the product reaches into %s/" % target
    return "the product reaches into %s/" % target


def check(root):
    failures = 0
    for folder, name, path in sources(root):
        for number, target in includes(path):
            why = violation(folder, name, target)
            if why:
                print("%s/%s:%d: includes %s/: %s" % (folder, name, number, target, why))
                failures += 1
    if failures:
        print("%d include(s) break the layers (lowest first: %s)" %
              (failures, " | ".join(", ".join(f) for f in LAYERS)))
        return 1
    return 0


def graph(root):
    edges = {}
    for folder, name, path in sources(root):
        if is_test_source(name):
            continue
        for _, target in includes(path):
            if target != folder:
                edges.setdefault(folder, {}).setdefault(target, 0)
                edges[folder][target] += 1
    for level in reversed(range(len(LAYERS))):
        for folder in LAYERS[level]:
            targets = edges.get(folder, {})
            shown = ", ".join("%s (%d)" % (t, targets[t])
                              for t in sorted(targets, key=lambda t: (-LEVEL.get(t, 99), t)))
            print("layer %d  %-9s -> %s" % (level, folder + "/", shown or "nothing"))
    return 0


def main(argv):
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    args = argv[1:]
    if "--root" in args:
        at = args.index("--root")
        if at + 1 >= len(args):
            sys.stderr.write(__doc__)
            return 2
        root = args[at + 1]
        del args[at:at + 2]
    if args == ["--graph"]:
        return graph(root)
    if args:
        sys.stderr.write(__doc__)
        return 2
    return check(root)


if __name__ == "__main__":
    sys.exit(main(sys.argv))

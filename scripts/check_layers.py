#!/usr/bin/env python3
"""Checks that the product's folders stack as layers.

  check_layers.py [--root DIR]          fails (exit 1) on every include that
                                        breaks the layers, one line each
  check_layers.py --graph [--root DIR]  prints the layers and which folder
                                        includes which, with counts

The layers are not written here: they come from the build. Each folder's
CMakeLists.txt says what its library stands on (vmpilot_subsystem(NAME DEPS
...), add_library, target_link_libraries); the product is what the vmpilot
program links, transitively. A product folder may include its own headers and
those of the folders it depends on, transitively; two folders neither of
which depends on the other are side by side and do not see each other. A
folder's layer is one more than the highest layer it depends on (0 for one
that depends on nothing). The product's libraries never include a folder
beside the product (the stand-ins, the tools, the test support); the
product's tests may include what their TEST_DEPS link, never the tools.
"""
import os
import re
import sys

PROGRAM = "vmpilot"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_0-9]+)/[^"]+"')
CALL = re.compile(r"\b(vmpilot_subsystem|add_library|add_executable|target_link_libraries)"
                  r"\s*\(([^()]*)\)", re.IGNORECASE)
COMMENT = re.compile(r"(^|\s)#[^\n]*")
LINK_SCOPES = {"PUBLIC", "PRIVATE", "INTERFACE"}


class Build:
    """The targets of the folders' CMakeLists.txt files and what they link."""

    def __init__(self):
        self.folder_of = {}   # target -> folder that defines it
        self.links = {}       # target -> targets it links
        self.test_links = {}  # folder -> targets its tests link (TEST_DEPS)


def read_build(root):
    build = Build()
    for folder in sorted(os.listdir(root)):
        path = os.path.join(root, folder, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            text = COMMENT.sub(r"\1", f.read())
        for command, arguments in CALL.findall(text):
            words = arguments.split()
            if not words:
                continue
            command = command.lower()
            if command == "vmpilot_subsystem":
                target = "vmpilot_" + words[0]
                build.folder_of[target] = folder
                lists = {"DEPS": [], "TEST_DEPS": [], "TEST_NEEDS": []}
                current = None
                for word in words[1:]:
                    if word in lists:
                        current = lists[word]
                    elif current is not None:
                        current.append(word)
                build.links.setdefault(target, []).extend(lists["DEPS"])
                build.test_links.setdefault(folder, []).extend(lists["TEST_DEPS"])
            elif command in ("add_library", "add_executable"):
                build.folder_of.setdefault(words[0], folder)
                build.links.setdefault(words[0], [])
            else:
                build.links.setdefault(words[0], []).extend(
                    w for w in words[1:] if w not in LINK_SCOPES)
    return build


def reach(build, targets):
    """The targets `targets` link, transitively, themselves included."""
    seen = set()
    todo = list(targets)
    while todo:
        target = todo.pop()
        if target in seen or target not in build.folder_of:
            continue
        seen.add(target)
        todo.extend(build.links.get(target, []))
    return seen


class Layers:
    """The product's folders, what each depends on and its layer."""

    def __init__(self, build):
        self.build = build
        product_targets = reach(build, [PROGRAM]) - {PROGRAM}
        self.product = sorted({build.folder_of[t] for t in product_targets})
        self.depends = {}
        self.cycle = []
        for folder in self.product:
            own = {t for t in product_targets if build.folder_of[t] == folder}
            reached = reach(build, [d for t in own for d in build.links.get(t, []) if d not in own])
            self.depends[folder] = {build.folder_of[t] for t in reached} - {folder}
            if reached & own:
                self.cycle.append(folder)
        self.level = {}
        if not self.cycle:
            for folder in self.product:
                self._level_of(folder)

    def _level_of(self, folder):
        if folder not in self.level:
            below = [self._level_of(d) for d in self.depends[folder] if d in self.depends]
            self.level[folder] = 1 + max(below) if below else 0
        return self.level[folder]

    def by_layer(self):
        top = max(self.level.values(), default=-1)
        return [sorted(f for f in self.product if self.level[f] == n) for n in range(top + 1)]

    def test_reach(self, folder):
        reached = reach(self.build, self.build.test_links.get(folder, []))
        return {self.build.folder_of[t] for t in reached}


def is_test_source(name):
    return name.endswith("_test.cc") or "_testutil." in name


def sources(root, folders):
    for folder in folders:
        directory = os.path.join(root, folder)
        for name in sorted(os.listdir(directory)):
            if name.endswith((".cc", ".h")):
                yield folder, name, os.path.join(directory, name)


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            match = INCLUDE.match(line)
            if match:
                yield number, match.group(1)


def violation(layers, folder, name, target):
    if target == folder or target in layers.depends[folder]:
        return None
    if target in layers.depends:
        if folder in layers.depends[target]:
            return "climbs from %s/ (layer %d) to %s/ (layer %d)" % (
                folder, layers.level[folder], target, layers.level[target])
        return "%s/ and %s/ are side by side (neither depends on the other)" % (folder, target)
    if is_test_source(name):
        if target in layers.test_reach(folder):
            return None
        return "a test of the product reaches into %s/" % target
    return "the product reaches into %s/" % target


def load(root):
    layers = Layers(read_build(root))
    if not layers.product:
        print("no %s program in %s/*/CMakeLists.txt: the product's folders are unknown" %
              (PROGRAM, root))
        return None
    if layers.cycle:
        print("the folders %s depend on each other (their CMakeLists.txt DEPS)" %
              ", ".join(f + "/" for f in layers.cycle))
        return None
    return layers


def describe(layers):
    return " | ".join(", ".join(folders) for folders in layers.by_layer())


def check(root):
    layers = load(root)
    if layers is None:
        return 1
    failures = 0
    for folder, name, path in sources(root, layers.product):
        for number, target in includes(path):
            why = violation(layers, folder, name, target)
            if why:
                print("%s/%s:%d: includes %s/: %s" % (folder, name, number, target, why))
                failures += 1
    if failures:
        print("%d include(s) break the layers (lowest first: %s)" % (failures, describe(layers)))
        return 1
    return 0


def graph(root):
    layers = load(root)
    if layers is None:
        return 1
    edges = {}
    for folder, name, path in sources(root, layers.product):
        if is_test_source(name):
            continue
        for _, target in includes(path):
            if target != folder:
                edges.setdefault(folder, {}).setdefault(target, 0)
                edges[folder][target] += 1
    rows = layers.by_layer()
    for level in reversed(range(len(rows))):
        for folder in rows[level]:
            targets = edges.get(folder, {})
            shown = ", ".join("%s (%d)" % (t, targets[t])
                              for t in sorted(targets, key=lambda t: (-layers.level.get(t, 99), t)))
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

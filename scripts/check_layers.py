#!/usr/bin/env python3
"""Fails when a folder includes a folder of a higher layer.

Each program's folder map (<program>/README.md), and those of common/ and platform/, has
one table row per folder: | `folder` | layer | role | not to be confused with |, the
folder named below the map's own (`.` for its top folder). Every folder with sources has
its row; each of its quoted includes of another folder of its own tree must name a
folder of the same or a lower layer. Across trees: every program sees common/ and
platform/ as layer 0, below its own folders; a program includes another program only
where USES says so; common/ includes no program; platform/ includes of a program only
its public folders (none below its `internal/` or `cmd/`). Tests count like code.

    scripts/check_layers.py [checkout]      # exit 0: clean; 1: violations listed
"""
import os
import re
import sys

ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*(\d+)\s*\|")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SHARED = ("common", "platform")
PROGRAMS = ("orvel-edge", "orvel-vrk-agent", "remote-agent-sdk", "tunvex", "ov-connect-mgmt")
# The agent is built on the SDK, a library of its own; no other program includes another.
USES = {"orvel-vrk-agent": {"remote-agent-sdk"}}


def load_map(root):
    """{folder below the checkout: layer} of every README map."""
    layers = {}
    for program in SHARED + PROGRAMS:
        with open(os.path.join(root, program, "README.md"), encoding="utf-8") as f:
            for line in f:
                m = ROW.match(line)
                if m:
                    layers[os.path.normpath(os.path.join(program, m.group(1)))] = int(m.group(2))
    return layers


def top(path):
    return path.split("/", 1)[0]


def owner(path, layers):
    """(folder, layer) of `path`'s folder: the map's layer for a mapped folder, None for
    anything else (a generated or outside header)."""
    d = os.path.dirname(path)
    if d in layers:
        return d, layers[d]
    return None


def public(folder):
    """Whether a program's folder may be included from outside the programs."""
    parts = folder.split("/")[1:]
    return "internal" not in parts and "cmd" not in parts


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    layers = load_map(root)
    unmapped, bad = set(), []
    for walked in SHARED + PROGRAMS:
        for dirpath, dirnames, files in os.walk(os.path.join(root, walked)):
            dirnames.sort()
            for name in sorted(files):
                if not name.endswith((".h", ".cpp")):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                mine = owner(rel, layers)
                if mine is None:
                    unmapped.add(os.path.dirname(rel))
                    continue
                with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
                    for no, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        theirs = owner(m.group(1), layers) if m else None
                        if not theirs or theirs[0] == mine[0]:
                            continue
                        where = f"{rel}:{no}: {mine[0]} (layer {mine[1]}) includes {theirs[0]}"
                        mp, tp = top(mine[0]), top(theirs[0])
                        if mp == tp:
                            if theirs[1] > mine[1]:
                                bad.append(f"{where} (layer {theirs[1]})")
                        elif tp in SHARED:
                            continue
                        elif mp == "common":
                            bad.append(f"{where}, a program")
                        elif mp == "platform":
                            if not public(theirs[0]):
                                bad.append(f"{where}, a program's inside")
                        elif tp not in USES.get(mp, ()):
                            bad.append(f"{where}, of another program")
    for d in sorted(unmapped):
        bad.append(f"{d}: folder missing from the map in {top(d)}/README.md")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

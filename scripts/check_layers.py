#!/usr/bin/env python3
"""Fails when a folder includes a folder of a higher layer.

Each program's folder map (<program>/README.md) has one table row per folder:
| `folder` | layer | role | not to be confused with |, the folder named below the
program's own (`.` for the program's top folder). Every folder of common/ sits below
every program (layer 0) by rule, so a new one needs no row; so does every folder of
platform/: the stand-ins of what lies outside the system, whose headers and test support
(platform/testing) the programs' tests include. Every other folder with sources has its
own row; each of its quoted includes of another mapped folder of its program must name a
folder of the same or a lower layer. A program includes another program only where
USES says so, and common/ includes no program. Tests count like code.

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
    """{folder below the checkout: layer} of every program's README map."""
    layers = {}
    for program in PROGRAMS:
        with open(os.path.join(root, program, "README.md"), encoding="utf-8") as f:
            for line in f:
                m = ROW.match(line)
                if m:
                    layers[os.path.normpath(os.path.join(program, m.group(1)))] = int(m.group(2))
    return layers


def top(path):
    return path.split("/", 1)[0]


def owner(path, layers):
    """(folder, layer) of `path`'s folder: layer 0 below common/ and platform/, the map's
    layer for a mapped folder, None for anything else (a generated or outside header)."""
    d = os.path.dirname(path)
    if top(d) in SHARED:
        return d, 0
    if d in layers:
        return d, layers[d]
    return None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    layers = load_map(root)
    unmapped, bad = set(), []
    for walked in ("common",) + PROGRAMS:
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
                        if tp in SHARED:
                            continue
                        if mp != tp:
                            if tp not in USES.get(mp, ()):
                                bad.append(f"{where}, of another program")
                        elif theirs[1] > mine[1]:
                            bad.append(f"{where} (layer {theirs[1]})")
    for d in sorted(unmapped):
        bad.append(f"{d}: folder missing from the map in {top(d)}/README.md")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

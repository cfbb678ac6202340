#!/usr/bin/env python3
"""Fails when a folder includes a folder of a higher layer.

The layers come from the folder map of the daemon (orvel-edge/README.md), one table row
per folder: | `folder` | layer | role | not to be confused with |. The shared folders of
the checkout (common/, platform/) sit below every folder of the daemon. Every folder with
sources has its own row; each of its quoted includes of another
mapped folder must name a folder of the same or a lower layer. Tests count like code.

    scripts/check_layers.py [checkout]      # exit 0: clean; 1: violations listed
"""
import os
import re
import sys

ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*(\d+)\s*\|")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
# Below the daemon: what every deliverable may use, and the test support of the stand-ins.
SHARED = {"common": 0, "common/tar": 0, "common/testing": 0, "common/tls": 0, "platform/testing": 0}


def load_map(root):
    layers = dict(SHARED)
    with open(os.path.join(root, "orvel-edge/README.md"), encoding="utf-8") as f:
        for line in f:
            m = ROW.match(line)
            if m:
                layers["orvel-edge/" + m.group(1).strip("/")] = int(m.group(2))
    return layers


def owner(path, layers):
    """The mapped folder of `path` (every folder with sources has its own row), or None."""
    d = os.path.dirname(path)
    return d if d in layers else None


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    root = os.path.abspath(root)
    layers = load_map(root)
    unmapped, bad = set(), []
    for top in ("common", "orvel-edge"):
        for dirpath, dirnames, files in os.walk(os.path.join(root, top)):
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
                        if not m:
                            continue
                        theirs = owner(m.group(1), layers)
                        if theirs and theirs != mine and layers[theirs] > layers[mine]:
                            bad.append(f"{rel}:{no}: {mine} (layer {layers[mine]}) includes "
                                       f"{theirs} (layer {layers[theirs]})")
    for d in sorted(unmapped):
        bad.append(f"{d}: folder missing from the map in orvel-edge/README.md")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

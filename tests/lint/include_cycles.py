#!/usr/bin/env python3
"""Finds include cycles between the folders of one package.

Usage: include_cycles.py SRC_ROOT PACKAGE

Every #include "PACKAGE/..." of a file under SRC_ROOT/PACKAGE is an edge
from the folder of the including file to the folder of the included one
(files directly in PACKAGE make the folder "."). An include inside one
folder is no edge. Each cycle found is printed as "cycle: a -> b -> a" with
one include that makes each step; the exit status is 1 if there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def folder_of(path):
    parts = path.split("/")
    return parts[1] if len(parts) > 2 else "."


def edges(src_root, package):
    """{from: {to: "file includes header"}} over the package's folders."""
    graph = {}
    base = os.path.join(src_root, package)
    for dirpath, _, files in os.walk(base):
        for name in sorted(files):
            if not name.endswith((".h", ".cpp")):
                continue
            path = os.path.join(dirpath, name)
            rel = os.path.relpath(path, src_root).replace(os.sep, "/")
            here = folder_of(rel)
            graph.setdefault(here, {})
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for included in INCLUDE.findall(text):
                if not included.startswith(package + "/"):
                    continue
                there = folder_of(included)
                if there != here:
                    graph[here].setdefault(there, f"{rel} includes {included}")
                    graph.setdefault(there, {})
    return graph


def cycles(graph):
    """One cycle through each back edge of a depth-first walk."""
    found, state, stack = [], {}, []

    def visit(node):
        state[node] = "open"
        stack.append(node)
        for nxt in sorted(graph[node]):
            if state.get(nxt) == "open":
                found.append(stack[stack.index(nxt):] + [nxt])
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = "done"

    for node in sorted(graph):
        if node not in state:
            visit(node)
    return found


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    src_root, package = sys.argv[1], sys.argv[2]
    if not os.path.isdir(os.path.join(src_root, package)):
        print(f"no folder {package} in {src_root}", file=sys.stderr)
        return 2
    graph = edges(src_root, package)
    found = cycles(graph)
    for cycle in found:
        print("cycle: " + " -> ".join(cycle))
        for a, b in zip(cycle, cycle[1:]):
            print(f"  {graph[a][b]}")
    folders = ", ".join(f"{a} -> {b}" for a in sorted(graph) for b in sorted(graph[a]))
    print(f"{package}: {len(found)} cycles; folder includes: {folders}")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that includes run only downwards.

The layers, lowest first: platform/ -> experiments/ -> server/ -> tools/ -> bench/ (tests/ sit on
top and may include anything). A file may include its own layer or a lower one. Inside a layer
the include graph must have no cycle, and every #include stands before the first line of code,
so no header pulls in its own parts at its bottom.

Exits non-zero and lists every fault.
"""
import pathlib
import re
import sys

LAYERS = ["platform", "experiments", "server", "tools", "bench", "tests"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
CODE = re.compile(r"^\s*[^#/\s*]")


def layer_of(path):
    top = path.split("/", 1)[0]
    return LAYERS.index(top) if top in LAYERS else None


def main():
    root = pathlib.Path(__file__).resolve().parent.parent
    faults = []
    graph = {}
    for file in sorted(root.glob("*/**/*")):
        if file.suffix not in (".h", ".cpp") or file.parts[len(root.parts)].startswith("build"):
            continue
        rel = file.relative_to(root).as_posix()
        own = layer_of(rel)
        if own is None:
            continue
        seen_code = False
        in_comment = False
        graph[rel] = []
        for number, line in enumerate(file.read_text(encoding="utf-8").splitlines(), 1):
            stripped = line.strip()
            if in_comment:
                in_comment = "*/" not in stripped
                continue
            if stripped.startswith("/*"):
                in_comment = "*/" not in stripped
                continue
            match = INCLUDE.match(line)
            if match:
                target = match.group(1)
                if seen_code:
                    faults.append(f"{rel}:{number}: #include \"{target}\" after code")
                theirs = layer_of(target)
                if theirs is not None and theirs > own:
                    faults.append(f"{rel}:{number}: {LAYERS[own]}/ includes {target} "
                                  f"from the layer above")
                graph[rel].append(target)
            elif CODE.match(line) and not stripped.startswith(("namespace", "extern")):
                seen_code = seen_code or not stripped.startswith("#")
    faults += cycles(graph)
    for fault in faults:
        print(fault)
    if faults:
        print(f"{len(faults)} include fault(s)")
        return 1
    print(f"includes run downwards ({len(graph)} files)")
    return 0


def cycles(graph):
    """Every include cycle among the project's files, each named once."""
    state = {}
    found = []

    def visit(node, stack):
        state[node] = "open"
        stack.append(node)
        for target in graph.get(node, []):
            if target not in graph:
                continue
            if state.get(target) == "open":
                loop = stack[stack.index(target):] + [target]
                found.append("include cycle: " + " -> ".join(loop))
            elif target not in state:
                visit(target, stack)
        stack.pop()
        state[node] = "done"

    for node in graph:
        if node not in state:
            visit(node, [])
    return found


if __name__ == "__main__":
    sys.exit(main())

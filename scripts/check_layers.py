#!/usr/bin/env python3
"""Fails when a file under src/ includes a folder its library does not link.

The layers are the tc_module() lines of src/CMakeLists.txt (a library, its
folder, the libraries it links); a folder may include itself and everything
its links reach. Relative includes ("../") are refused: they would step round
the include roots that make the build enforce the same rule.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"


def layers():
    text = (SRC / "CMakeLists.txt").read_text()
    folder, deps = {}, {}
    for m in re.finditer(r"^tc_module\((\S+) (\S+)(.*)\)$", text, re.M):
        name, dir_, rest = m.groups()
        folder[name] = dir_
        words = rest.split()
        take = False
        deps[name] = set()
        for w in words:
            if w in ("DEPS", "LIBS"):
                take = w == "DEPS"
            elif take:
                deps[name].add(w)
    return folder, deps


def reach(deps, name):
    seen, todo = {name}, [name]
    while todo:
        for d in deps[todo.pop()]:
            if d not in seen:
                seen.add(d)
                todo.append(d)
    return seen


def main():
    folder, deps = layers()
    by_len = sorted(folder.items(), key=lambda kv: -len(kv[1]))

    def owner(path):
        for name, dir_ in by_len:
            if path == dir_ or path.startswith(dir_ + "/"):
                return name
        return None

    bad = []
    for f in sorted(SRC.rglob("*")):
        if f.suffix not in (".h", ".cpp"):
            continue
        rel = f.relative_to(SRC).as_posix()
        lib = owner(rel)
        if lib is None:
            bad.append(f"{rel}: in no layer")
            continue
        allowed = reach(deps, lib)
        for n, line in enumerate(f.read_text().splitlines(), 1):
            m = re.match(r'\s*#\s*include\s*"([^"]+)"', line)
            if not m:
                continue
            target = m.group(1)
            if ".." in target.split("/"):
                bad.append(f"{rel}:{n}: relative include \"{target}\"")
                continue
            to = owner(target)
            if to is not None and to not in allowed:
                bad.append(f"{rel}:{n}: {lib} may not include \"{target}\" ({to})")
    for line in bad:
        print(line)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Fails when code of src/ converts between narrow text and a path on its own.

On Windows std::filesystem::path reads narrow text (std::string, string_view,
char*) in the ANSI code page, and path::string() and u8string() throw on a name
that holds a lone surrogate. The program's own conversions (common/text.h:
path_from_utf8, path_utf8, path_text) are the only ones allowed. An implicit
conversion (a std::string passed where a path is taken, `dir / name`) leaves no
trace in the source a grep could find, so this reads the objects instead: the
Windows build compiles every folder a second time without optimisation or
inlining (the *_conversions object libraries of src/CMakeLists.txt), where each
conversion the library does is a template function of its own, named with the
type it converts from. String literals are allowed: their text is ASCII.

Usage: check_path_conversions.py NM OBJDUMP OBJECT...
"""
import os
import re
import subprocess
import sys

PATH = "std::filesystem::__cxx11::path::"
# Members of path that take a source of text, by the name nm shows.
SOURCE_MEMBERS = ("path", "operator/=", "operator+=", "operator=", "append", "concat", "assign")
# Members that give the path's narrow text.
TEXT_MEMBER = re.compile(r"^((generic_)?(u8)?string|_S_str_convert)(\[abi:cxx11\])?[(<]")
WIDE = re.compile(r"\b(wchar_t|char8_t|char16_t|char32_t)\b")


def template_argument(name, start):
    """The first template argument of the name at `start` (just past '<')."""
    depth, i = 0, start
    while i < len(name):
        c = name[i]
        if c in "<([":
            depth += 1
        elif c in ">)]":
            if depth == 0:
                return name[start:i]
            depth -= 1
        elif c == "," and depth == 0:
            return name[start:i]
        i += 1
    return name[start:]


def function_name(symbol):
    """The symbol without the return type nm shows before a template's name."""
    depth = 0
    for i, c in enumerate(symbol):
        if c in "<(":
            depth += 1
        elif c in ">)":
            depth -= 1
        elif depth == 0 and symbol.startswith("std::filesystem::", i) and (i == 0 or symbol[i - 1] == " "):
            return symbol[i:]
    return symbol


def fault(symbol):
    """What is wrong with a defined symbol, or None."""
    symbol = function_name(symbol)
    if symbol.startswith("std::filesystem::__cxx11::u8path<"):
        return "std::filesystem::u8path (use path_from_utf8)"
    if symbol.startswith(PATH + "_S_convert_loc"):
        return "a path from text in a locale (use path_from_utf8)"
    if not symbol.startswith(PATH):
        return None
    rest = symbol[len(PATH):]
    text = TEXT_MEMBER.match(rest)
    if text:
        return f"path::{text.group(1)}() (use path_utf8, or path_text for a message)"
    for member in SOURCE_MEMBERS:
        if rest.startswith(member + "<"):
            source = template_argument(rest, len(member) + 1)
            if "char" not in source or WIDE.search(source) or re.search(r"\[\d+\]$", source):
                return None  # wide text, or a string literal
            return f"path::{member} from {source} (use path_from_utf8)"
    return None


def call_lines(objdump, obj, symbols):
    """file:line of each call of one of `symbols` in the object (needs -g)."""
    out = subprocess.run([objdump, "-d", "-l", "-r", "-C", obj], capture_output=True, text=True, check=True).stdout
    where, found = None, {}
    for line in out.splitlines():
        if re.match(r"^\S.*:\d+( \(discriminator \d+\))?$", line):
            where = line.split(" (")[0]
        elif where and ("IMAGE_REL_" in line or "R_X86_64_" in line):
            for s in symbols:
                if line.rstrip().endswith(s) or (s + "-0x") in line or (s + "+0x") in line:
                    found.setdefault(s, []).append(where)
    return found


def main():
    if len(sys.argv) < 4:
        print(__doc__, file=sys.stderr)
        return 2
    nm, objdump, objects = sys.argv[1], sys.argv[2], sys.argv[3:]
    failures = 0
    for obj in objects:
        listing = subprocess.run([nm, "-C", obj], capture_output=True, text=True, check=True).stdout
        bad = {}
        for line in listing.splitlines():
            parts = line.split(" ", 2)
            if len(parts) == 3 and parts[1] in ("T", "W", "t"):
                why = fault(parts[2])
                if why:
                    bad[parts[2]] = why
        if not bad:
            continue
        lines = call_lines(objdump, obj, list(bad))
        source = re.sub(r"^.*_conversions\.dir/(.*)\.obj$", r"src/\1", obj)
        for symbol, why in sorted(bad.items(), key=lambda kv: kv[1]):
            calls = lines.get(symbol, [])
            # Calls from inside the library's own headers follow one from the code.
            at = sorted({os.path.normpath(c) for c in calls if not c.startswith("/usr/")})
            if calls and not at:
                continue
            for place in at or [source]:
                print(f"{place}: {why}")
                failures += 1
    if failures:
        print(f"{failures} conversion(s) between text and path outside common/text.h", file=sys.stderr)
        return 1
    print(f"no conversion between text and path outside common/text.h in {len(objects)} objects")
    return 0


if __name__ == "__main__":
    sys.exit(main())

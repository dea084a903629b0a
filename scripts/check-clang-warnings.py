#!/usr/bin/env python3
"""Compiles translation units of a build with clang, syntax only, under the build's own flags
(-Wall -Wextra -Werror among them), so that code gcc accepts but clang warns about is caught
before `make fuzz`, which builds with clang, stops on it.

usage: check-clang-warnings.py BUILD_DIR SOURCE_DIR CLANG FOLDER...

Takes the units of compile_commands.json whose source lies directly in one of the folders
(relative to SOURCE_DIR), two at a time. Exit status 1 with clang's messages when one fails.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def clang_command(entry, clang):
    args = entry.get("arguments") or shlex.split(entry["command"])
    # Past any launcher (ccache): the compiler is the first argument that is not one.
    while args and os.path.basename(args[0]) in ("ccache", "sccache"):
        args = args[1:]
    out = [clang]
    skip = False
    for a in args[1:]:
        if skip:
            skip = False
        elif a in ("-o", "-MF", "-MT", "-MQ"):
            skip = True
        elif a in ("-c", "-MD", "-MMD"):
            continue
        else:
            out.append(a)
    return out + ["-fsyntax-only", "-Wno-unknown-warning-option"]


def main():
    if len(sys.argv) < 5:
        print(__doc__, file=sys.stderr)
        return 2
    build, source, clang = sys.argv[1:4]
    folders = {os.path.normpath(f) for f in sys.argv[4:]}
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = json.load(f)
    chosen = []
    for e in entries:
        path = os.path.normpath(os.path.join(e["directory"], e["file"]))
        rel = os.path.relpath(path, source)
        if os.path.dirname(rel) in folders and "_autogen" not in rel:
            chosen.append((rel, e))
    if not chosen:
        print("no translation unit found in " + ", ".join(sorted(folders)), file=sys.stderr)
        return 1

    def run(item):
        rel, e = item
        r = subprocess.run(clang_command(e, clang), cwd=e["directory"], capture_output=True,
                           text=True)
        return rel, r.returncode, r.stderr

    failed = 0
    with concurrent.futures.ThreadPoolExecutor(max_workers=2) as pool:
        for rel, code, err in pool.map(run, chosen):
            if code != 0:
                failed += 1
                print(f"== {rel}\n{err}")
    print(f"{len(chosen) - failed} of {len(chosen)} translation units clean under {clang}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

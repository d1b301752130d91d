#!/usr/bin/env python3
"""Checks that the GPU library tests bits of runtime_disabled_optimizations only by the names of the one
toggle table, gpu/pelorin/video_core/amdgpu/runtime_toggles.h: no OptimizationDisabled or ToggleBit of a
number, no Opt... bit constant defined elsewhere, no literal shift of the mask.

usage: toggle_names.py ROOT
"""

import os
import re
import sys

TABLE = "gpu/pelorin/video_core/amdgpu/runtime_toggles.h"
RULES = [
    (re.compile(r"\b(?:OptimizationDisabled|ToggleBit)\(\s*\d"), "a bit tested by number"),
    (re.compile(r"\b(?:constexpr|enum)\b[^;\n]*\bOpt[A-Z]\w*\s*=\s*\d"), "a bit named outside the toggle table"),
    (re.compile(r"runtime_disabled_optimizations[^;\n]*(?:>>|<<)\s*\d"), "a literal shift of the mask"),
]


def main():
    root = sys.argv[1]
    problems = []
    for folder, _, files in os.walk(os.path.join(root, "gpu")):
        for name in sorted(files):
            if not name.endswith((".cpp", ".h", ".inc")):
                continue
            path = os.path.join(folder, name)
            rel = os.path.relpath(path, root)
            if rel == TABLE:
                continue
            with open(path, errors="replace") as f:
                for number, line in enumerate(f, 1):
                    code = line.split("//", 1)[0]
                    for pattern, what in RULES:
                        if pattern.search(code):
                            problems.append(f"{rel}:{number}: {what}: {line.strip()}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problems: name each bit in {TABLE} and test it by that name")
        return 1
    print("every tested bit is named in the toggle table")
    return 0


if __name__ == "__main__":
    sys.exit(main())

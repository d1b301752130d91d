#!/usr/bin/env python3
"""Assembles programs.s, one program per "; program NAME" section, into programs.txt: a line per
program with its name and code words in hex. Needs llvm-mc and llvm-objcopy; the tests read the
committed programs.txt."""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "passes", "data"))
from make_driver_programs import assemble_sections  # noqa: E402

if __name__ == "__main__":
    assemble_sections(os.path.join(HERE, "programs.s"), os.path.join(HERE, "programs.txt"))
    assemble_sections(os.path.join(HERE, "wave64_programs.s"), os.path.join(HERE, "wave64_programs.txt"))
    assemble_sections(os.path.join(HERE, "shared_memory_programs.s"), os.path.join(HERE, "shared_memory_programs.txt"))
    assemble_sections(os.path.join(HERE, "stage_programs.s"), os.path.join(HERE, "stage_programs.txt"))

#!/usr/bin/env python3
"""Assembles pipeline_programs.s, one program per "; program NAME" section, into
pipeline_programs.txt: a line per program with its name and code words in hex."""
import os
import subprocess
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


def assemble(source):
    with tempfile.TemporaryDirectory() as tmp:
        asm = os.path.join(tmp, "p.s")
        obj = os.path.join(tmp, "p.o")
        raw = os.path.join(tmp, "p.bin")
        with open(asm, "w") as f:
            f.write(source)
        subprocess.run(["llvm-mc", "-arch=amdgcn", "-mcpu=bonaire", "-filetype=obj", asm, "-o", obj], check=True)
        subprocess.run(["llvm-objcopy", "-O", "binary", "--only-section=.text", obj, raw], check=True)
        data = open(raw, "rb").read()
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data), 4)]


def main():
    programs, name, lines = [], None, []
    for line in open(os.path.join(HERE, "pipeline_programs.s")):
        if line.startswith("; program "):
            if name:
                programs.append((name, "".join(lines)))
            name, lines = line.split()[2], []
        elif name and not line.startswith(";"):
            lines.append(line)
    if name:
        programs.append((name, "".join(lines)))
    with open(os.path.join(HERE, "pipeline_programs.txt"), "w") as out:
        for name, source in programs:
            out.write(name + " " + " ".join("%08x" % w for w in assemble(source)) + "\n")


if __name__ == "__main__":
    main()

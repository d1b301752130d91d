#!/usr/bin/env python3
"""Checks that README.md's "What it does not do" names every export the export tables mark as a stub.

An export is a marked stub when it answers success without doing its job and the source says so in a
form this script reads:
  - a row or definition made with a macro whose name contains STUB (GNM_STUB_OK(name),
    HTTP_STUB(name), NP_MATCHING2_STUB(name), ...), or with a macro built on GuestExports::Stub or on
    such a macro; the rows of an export list macro written STUB(name, ...) or DSTUB(name, ...);
  - GuestExports::Stub<"Class", "name", ...> used directly;
  - an export function that logs "(STUBBED)" (and does not stop the process), or calls a helper of
    its file that does and returns 0.
Rows that answer a failure (GNM_STUB_FAILURE, GNM_STUB_VALUE, a row given an error code) are not stubs
in this sense.

Each named export must appear in backticks in the section; exports without a name (Func_ and a NID)
are counted instead: the section's line for their library says "N unnamed".

usage: stub_exports_doc.py ROOT            check, print what is missing, exit 1 if anything is
       stub_exports_doc.py ROOT --list     print the marked stubs by library
"""

import os
import re
import sys
from collections import OrderedDict

# The library of each source that holds marked stubs; a new one must be added here.
LIBRARIES = OrderedDict(
    [
        ("gpu/pelorin/core/libraries/gnmdriver/", "libSceGnmDriver"),
        ("gpu/pelorin/core/libraries/videoout/", "libSceVideoOut"),
        ("gpu/pelorin/core/libraries/avplayer/", "libSceAvPlayer"),
        ("gpu/kqnet/core/libraries/net/", "libSceNet"),
        ("gpu/kqnet/core/libraries/network/netctl", "libSceNetCtl"),
        ("gpu/kqnet/core/libraries/network/ssl", "libSceSsl"),
        ("gpu/kqnet/core/libraries/network/http2", "libSceHttp2"),
        ("gpu/kqnet/core/libraries/network/http", "libSceHttp"),
        ("gpu/kqnet/core/libraries/np/np_manager", "libSceNpManager"),
        ("gpu/kqnet/core/libraries/np/np_party", "libSceNpParty"),
        ("gpu/kqnet/core/libraries/np/np_auth", "libSceNpAuth"),
        ("gpu/kqnet/core/libraries/np/np_utility/", "libSceNpUtility"),
        ("gpu/kqnet/core/libraries/np/np_web_api2/", "libSceNpWebApi2"),
        ("gpu/kqnet/core/libraries/np/np_web_api/", "libSceNpWebApi"),
        ("gpu/kqnet/core/libraries/np/np_score/", "libSceNpScore"),
        ("gpu/kqnet/core/libraries/np/np_tus/", "libSceNpTus"),
        ("gpu/kqnet/core/libraries/np/np_matching2/", "libSceNpMatching2"),
        ("gpu/kqnet/core/libraries/np/np_signaling/", "libSceNpSignaling"),
        ("gpu/kqnet/core/libraries/np/np_common", "libSceNpCommon"),
    ]
)
# Stub macros whose rows answer a failure, not success.
FAILING_MACROS = {"GNM_STUB_FAILURE", "GNM_STUB_VALUE"}
TYPE_WORDS = {"bool", "void", "int", "s32", "u32", "s64", "u64", "u8", "s8", "u16", "s16"}
SKIPPED_DIRS = ("gpu/fsr-vulkan", "gpu/dlss_bridge", "gpu/lib")


def strip_comments(text):
    """Blanks out comments, keeping string literals and line breaks."""
    out = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
        elif text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
        elif text[i] == '"':
            j = i + 1
            while j < n and text[j] != '"':
                j += 2 if text[j] == "\\" else 1
            out.append(text[i : j + 1])
            i = j + 1
        else:
            out.append(text[i])
            i += 1
    return "".join(out)


def sources(root):
    for folder in ("gpu", "src"):
        for path, dirs, files in os.walk(os.path.join(root, folder)):
            rel = os.path.relpath(path, root) + "/"
            if rel.startswith(SKIPPED_DIRS):
                continue
            for name in sorted(files):
                if name.endswith((".cpp", ".h", ".inc")):
                    full = os.path.join(path, name)
                    with open(full, errors="replace") as f:
                        yield os.path.relpath(full, root), strip_comments(f.read())


DEFINE = re.compile(r"^[ \t]*#[ \t]*define[ \t]+(\w+)\(([^)]*)\)((?:[^\n]*\\\n)*[^\n]*)", re.M)
CALL = re.compile(r"\b([A-Z][A-Z0-9_]*)\(\s*([^()]*?)\)")
DIRECT = re.compile(r'\bStub<\s*"[^"]*"\s*,\s*"(\w+)"')
# A function head at the start of a line: its parameters (one level of parentheses inside) and then
# only qualifiers before the body.
FUNCTION = re.compile(
    r"^(?![\s#])[\w:<>,\*& \t]*?\b(\w+)\s*\((?:[^;{}()]|\([^;{}()]*\))*\)\s*(?:const\s*|noexcept\s*)*\{", re.M
)


def export_name(arguments):
    for argument in arguments.split(","):
        argument = argument.strip()
        if re.fullmatch(r"\w+", argument) and argument not in TYPE_WORDS:
            return argument
    return None


def functions(text):
    """(name, start, end) of each top-level function body."""
    for match in FUNCTION.finditer(text):
        start = match.end() - 1
        depth, i = 0, start
        while i < len(text):
            if text[i] == "{":
                depth += 1
            elif text[i] == "}":
                depth -= 1
                if depth == 0:
                    break
            i += 1
        yield match.group(1), start, i


def is_export(name):
    return name.startswith(("sce", "Func_"))


def marked_stubs(root):
    files = list(sources(root))
    definitions = {}
    for path, text in files:
        for match in DEFINE.finditer(text):
            definitions[match.group(1)] = (match.group(2), match.group(3))
    stub_macros = {
        name
        for name, (_, body) in definitions.items()
        if name not in FAILING_MACROS and ("STUB" in name or "(STUBBED)" in body or re.search(r"\bStub<", body))
    }
    # Macros built on stub macros, also by token pasting (NP_SCORE_CROSS_SAVE_##form).
    grown = True
    while grown:
        grown = False
        for name, (_, body) in definitions.items():
            if name in stub_macros or name in FAILING_MACROS:
                continue
            uses = set(re.findall(r"\b([A-Z][A-Z0-9_]*)\(", body))
            pasted = re.findall(r"\b([A-Z][A-Z0-9_]*_)##", body)
            if uses & stub_macros or any(m.startswith(p) for p in pasted for m in stub_macros):
                stub_macros.add(name)
                grown = True

    found = OrderedDict()

    def note(path, name):
        found.setdefault(path, [])
        if name not in found[path]:
            found[path].append(name)

    for path, text in files:
        for match in DEFINE.finditer(text):
            parameters = [p.strip() for p in match.group(2).split(",")]
            if "STUB" in parameters or "DSTUB" in parameters:
                for row in re.finditer(r"\b(D?STUB)\(\s*(\w+)", match.group(3)):
                    note(path, row.group(2))
        body_free = DEFINE.sub(lambda m: "\n" * m.group(0).count("\n"), text)
        for match in CALL.finditer(body_free):
            # A row given an error code to answer (NP_PARTY_STUB(name, kNpPartyErrorNotInParty)) refuses.
            if match.group(1) in stub_macros:
                name = export_name(match.group(2))
                others = [a.strip() for a in match.group(2).split(",") if a.strip() != name]
                if name is not None and not any(re.search(r"(?i)error", a) for a in others):
                    note(path, name)
        for match in DIRECT.finditer(body_free):
            note(path, match.group(1))
        bodies = list(functions(body_free))
        helpers = set()
        for name, start, end in bodies:
            body = body_free[start:end]
            if "(STUBBED)" not in body or re.search(r"\bUNREACHABLE", body):
                continue
            if is_export(name):
                note(path, name)
            elif name != "Stub" and re.search(r"\breturn\s+(0|ORBIS_OK)\s*;", body):
                helpers.add(name)
        for name, start, end in bodies:
            if is_export(name) and any(re.search(r"\b%s\(" % h, body_free[start:end]) for h in helpers):
                note(path, name)
    return found


def library_of(path):
    for prefix, library in LIBRARIES.items():
        if path.startswith(prefix):
            return library
    return None


def by_library(found):
    libraries = OrderedDict()
    unknown = []
    for path, names in found.items():
        library = library_of(path)
        if library is None:
            unknown.append(path)
            continue
        libraries.setdefault(library, [])
        libraries[library].extend(n for n in names if n not in libraries[library])
    return libraries, unknown


def section(readme):
    match = re.search(r"^## What it does not do\n(.*?)(?=^## )", readme, re.M | re.S)
    return match.group(1) if match else ""


def bullets(text):
    return [b for b in re.split(r"\n(?=- )", text) if b.startswith("- ")]


def main():
    root = sys.argv[1]
    libraries, unknown = by_library(marked_stubs(root))
    if len(sys.argv) > 2 and sys.argv[2] == "--list":
        for library, names in libraries.items():
            named = [n for n in names if not n.startswith("Func_")]
            unnamed = len(names) - len(named)
            print(f"{library} ({len(named)} named, {unnamed} unnamed): " + ", ".join(f"`{n}`" for n in named))
        return 0
    with open(os.path.join(root, "README.md")) as f:
        text = section(f.read())
    problems = [f"{path}: marked stubs in a source with no library in LIBRARIES" for path in unknown]
    if not text:
        problems.append('README.md has no "## What it does not do" section')
    for library, names in libraries.items():
        for name in names:
            if not name.startswith("Func_") and f"`{name}`" not in text:
                problems.append(f"{library}: `{name}` is not named")
        unnamed = sum(1 for n in names if n.startswith("Func_"))
        if unnamed:
            lines = [b for b in bullets(text) if re.search(r"\b%s\b(?!\d)" % library, b)]
            if not any(re.search(r"\b%d unnamed\b" % unnamed, b) for b in lines):
                problems.append(f'{library}: no line says "{unnamed} unnamed"')
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problems: README.md's \"What it does not do\" must name every marked stub")
        return 1
    total = sum(len(n) for n in libraries.values())
    print(f"{total} marked stubs in {len(libraries)} libraries, all named")
    return 0


if __name__ == "__main__":
    sys.exit(main())

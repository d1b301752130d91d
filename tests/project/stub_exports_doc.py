#!/usr/bin/env python3
"""Writes and checks docs/stubs.md, the list of every export that answers success without doing its job.

The rule the list follows is RULE below (it heads the list). The marks it reads:
  - GPU library: a row or definition made with a macro whose name contains STUB (GNM_STUB_OK(name),
    HTTP_STUB(name), ...) or one built on GuestExports::Stub or on such a macro; the rows of an export
    list macro written STUB(name, ...) or DSTUB(name, ...); GuestExports::Stub<"Class", "name", ...>;
    an export function that logs "(STUBBED)" (and does not stop the process), or calls a helper of its
    file that does and returns 0. Rows that answer a failure (GNM_STUB_FAILURE, GNM_STUB_VALUE, a row
    given an error code) are not stubs.
  - Export tables of the runtime (RuntimeExport rows {"name", handler}) and of the session back end
    (rows whose entry is Entry<handler> or GuestEntry<handler>): a row whose handler's name contains
    "stub". A handler named with "nothing_held" (a release with nothing to release) or "nothing_needed"
    (a set-up the runtime does not need) marks a row that is not a stub.

The check fails when a table row's handler does nothing but answer 0 and carries none of these names,
when a GPU library export does nothing but answer success without the "(STUBBED)" mark (releases
aside), when a "nothing_held" row's export is no release, when a source has no library, when
docs/stubs.md differs from what this script writes, and when README.md does not link it.

usage: stub_exports_doc.py ROOT            check
       stub_exports_doc.py ROOT --write    write docs/stubs.md
"""

import os
import re
import sys
from collections import OrderedDict

RULE = """\
An export counts when it answers success (0, a handle, or a success event) without doing what it is for:
it keeps, sends, changes or reports nothing of what the caller asked. Two kinds of export that answer
success and do nothing are not stubs and are not listed: a release (close, delete, destroy, terminate,
abort, unregister, ...) of something its library never made, so there is nothing to release; and a
set-up (initialize, select, bind, ...) the runtime needs nothing for. Exports that refuse (answer an
error code) are not listed either. The source marks each stub: a handler whose name contains "stub"
in an export table, a macro whose name contains STUB, or a "(STUBBED)" log line; releases that the GPU
library's stub macros mark (in libraries that are stubs throughout) are listed as marked."""

# The library of each GPU library source that holds marked stubs; a new one must be added here.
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
# The library of a table row's export, by the longest prefix of its name; a new one must be added here.
PREFIXES = {
    "sceAjm": "libSceAjm",
    "sceAudioIn": "libSceAudioIn",
    "sceCommonDialog": "libSceCommonDialog",
    "sceCompanionHttpd": "libSceCompanionHttpd",
    "sceContentDelete": "libSceContentDelete",
    "sceContentExport": "libSceContentExport",
    "sceContentSearch": "libSceContentSearch",
    "sceFont": "libSceFont",
    "sceGameCustomDataDialog": "libSceGameCustomDataDialog",
    "sceGameLiveStreaming": "libSceGameLiveStreaming",
    "sceHttp": "libSceHttp",
    "sceKernel": "libkernel",
    "sceMouse": "libSceMouse",
    "sceMsgDialog": "libSceMsgDialog",
    "sceNet": "libSceNet",
    "sceNetCtl": "libSceNetCtl",
    "sceNp": "libSceNpManager",
    "sceNpAuth": "libSceNpAuth",
    "sceNpInGameMessage": "libSceNpInGameMessage",
    "sceNpMatching2": "libSceNpMatching2",
    "sceNpProfileDialog": "libSceNpProfileDialog",
    "sceNpScore": "libSceNpScore",
    "sceNpSignaling": "libSceNpSignaling",
    "sceNpSnsFacebookDialog": "libSceNpSnsFacebookDialog",
    "sceNpTrophy": "libSceNpTrophy",
    "sceNpTss": "libSceNpTus",
    "sceNpTus": "libSceNpTus",
    "sceNpWebApi": "libSceNpWebApi",
    "sceNpWordFilter": "libSceNpWordFilter",
    "sceNpBandwidthTest": "libSceNpUtility",
    "scePad": "libScePad",
    "scePlayGo": "libScePlayGo",
    "scePngEnc": "libScePngEnc",
    "sceRudp": "libSceRudp",
    "sceSaveDataDialog": "libSceSaveDataDialog",
    "sceScreenShot": "libSceScreenShot",
    "sceSsl": "libSceSsl",
    "sceSystemService": "libSceSystemService",
    "sceUsbd": "libSceUsbd",
    "sceUserService": "libSceUserService",
    "sceVideoRecording": "libSceVideoRecording",
    "sceVoice": "libSceVoice",
}
# When each source's rows are served (the runtime's libraries are asked first, then the GPU library's
# symbol table, then the last resolver).
SERVED = [
    ("src/runtime_services.cpp", "The runtime's services (network, NP, HTTP, SSL ones while `KQ_ONLINE` is not `1`)"),
    ("src/runtime_tq.cpp", "The last resolver (imports no other library serves)"),
    ("src/", "The runtime"),
    ("gpu/kqnet/emh/", "The session back end (`KQ_ONLINE=1` and `KQ_NET_BACKEND=emh`)"),
    ("gpu/kqnet/", "The GPU library's online libraries"),
    ("gpu/", "The GPU library"),
]
# A release: the verb that ends its action.
RELEASE = re.compile(
    r"(Term|Terminate|Close|Delete|Destroy|Free|Abort|Stop|End|Exit|Finalize|Shutdown|Unload|Release|Unregister"
    r"|Unbind|Deactivate|Disconnect)(?=[A-Z0-9]|$)"
)
# Stub macros whose rows answer a failure, not success.
FAILING_MACROS = {"GNM_STUB_FAILURE", "GNM_STUB_VALUE"}
TYPE_WORDS = {"bool", "void", "int", "s32", "u32", "s64", "u64", "u8", "s8", "u16", "s16"}
SKIPPED_DIRS = ("gpu/fsr-vulkan", "gpu/dlss_bridge", "gpu/lib")
LIST = "docs/stubs.md"


# Comments, and the literals a comment marker inside them must not start: raw strings, strings and
# characters.
LEXEME = re.compile(
    r'//[^\n]*|/\*.*?(?:\*/|\Z)|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|\'(?:\\.|[^\'\\\n])\'', re.S
)


def strip_comments(text):
    """Blanks out comments, keeping string literals and line breaks."""

    def blank(match):
        lexeme = match.group(0)
        return "\n" * lexeme.count("\n") if lexeme.startswith("/") else lexeme

    return LEXEME.sub(blank, text)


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
BRACE = re.compile(r"[{}]")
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
        depth, end = 0, len(text)
        for brace in BRACE.finditer(text, start):
            depth += 1 if brace.group(0) == "{" else -1
            if depth == 0:
                end = brace.start()
                break
        yield match.group(1), start, end


def is_export(name):
    return name.startswith(("sce", "Func_"))


def marked_stubs(files):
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


def table_rows(path, text):
    """(export, handler) of each export table row: a runtime RuntimeExport row, or a row whose entry is
    Entry<handler> or GuestEntry<handler>."""
    rows = []
    if path.startswith("src/"):
        for table in re.finditer(r"\bRuntimeExport\s+\w+\[\]\s*=\s*\{(.*?)\n\s*\};", text, re.S):
            for row in re.finditer(r"\{\s*\"(\w+)\"\s*,\s*&?([A-Za-z_][\w:]*)\s*[,}]", table.group(1)):
                rows.append((row.group(1), row.group(2)))
    for row in re.finditer(r"\{[^{}]*?\"(\w+)\"\s*,[^{}\"]*?Entry<([A-Za-z_]\w*)>", text):
        rows.append((row.group(1), row.group(2)))
    return rows


def bare_name(handler):
    return handler.split("::")[-1]


def does_nothing(body):
    """Whether a body only answers success, log lines aside."""
    body = re.sub(r"\bLOG_\w+\([^;]*\);", "", body)
    return re.fullmatch(r"\s*return\s+(0|ORBIS_OK)\s*;\s*", body) is not None


def table_stubs(files):
    """The stub rows of the export tables, and the problems of their rows."""
    bodies = {}
    for path, text in files:
        for name, start, end in functions(text):
            bodies.setdefault(name, text[start + 1 : end])
    found, problems = OrderedDict(), []
    for path, text in files:
        for export, handler in table_rows(path, text):
            name = bare_name(handler)
            if is_export(name):
                continue  # the export's own function, read with the functions
            if "stub" in name.lower():
                found.setdefault(path, [])
                if export not in found[path]:
                    found[path].append(export)
            elif "nothing_held" in name:
                if not RELEASE.search(export):
                    problems.append(f"{path}: `{export}` is given {name} but releases nothing by its name")
            elif "nothing_needed" not in name and name in bodies and does_nothing(bodies[name]):
                problems.append(
                    f"{path}: `{export}`'s handler {name} only answers 0: "
                    "name it for a stub, nothing_held or nothing_needed"
                )
    return found, problems


def unmarked_exports(files):
    """GPU library exports that only answer success and are neither marked nor releases."""
    problems = []
    for path, text in files:
        if gpu_library_of(path) is None:
            continue
        for name, start, end in functions(text):
            body = text[start + 1 : end]
            if is_export(name) and "(STUBBED)" not in body and does_nothing(body) and not RELEASE.search(name):
                problems.append(f"{path}: `{name}` only answers success and is not marked \"(STUBBED)\"")
    return problems


def gpu_library_of(path):
    if path.startswith("gpu/kqnet/emh/"):
        return None
    for prefix, library in LIBRARIES.items():
        if path.startswith(prefix):
            return library
    return None


def library_of(path, export):
    library = gpu_library_of(path)
    if library is not None:
        return library
    if path.startswith(("src/", "gpu/kqnet/emh/")):
        matches = [p for p in PREFIXES if export.startswith(p)]
        if matches:
            return PREFIXES[max(matches, key=len)]
    return None


def served(path):
    """Where a source's rows are listed from, and when they are served."""
    library = next((p for p in LIBRARIES if path.startswith(p)), None)
    words = next(w for p, w in SERVED if path.startswith(p))
    return (library if library is not None and gpu_library_of(path) else path), words


def collect(root):
    files = list(sources(root))
    marked = marked_stubs(files)
    tables, problems = table_stubs(files)
    problems += unmarked_exports(files)
    libraries = {}
    for found in (marked, tables):
        for path, names in found.items():
            where = served(path)
            for name in names:
                library = library_of(path, name)
                if library is None:
                    problems.append(f"{path}: `{name}`: no library for it in LIBRARIES or PREFIXES")
                    continue
                rows = libraries.setdefault(library, {}).setdefault(where, [])
                if name not in rows:
                    rows.append(name)
    return libraries, problems


def render(libraries):
    total = sum(len(n) for groups in libraries.values() for n in groups.values())
    out = [
        "# Exports that answer success without doing their job",
        "",
        "Written by `python3 tests/project/stub_exports_doc.py . --write` from the export tables; the",
        "`stub_exports_doc` test fails when this file differs from what the script writes. An import is served by the",
        "first library that has it: the runtime's own libraries, then the GPU library, then the last resolver; online",
        "(`KQ_ONLINE=1`) the GPU library's online libraries answer the network, NP, HTTP and SSL imports first.",
        "",
        "## Which exports count",
        "",
        RULE,
        "",
        f"{total} exports in {len(libraries)} libraries. Exports known only by their number are counted, not named.",
    ]
    for library in sorted(libraries):
        out += ["", f"## {library}", ""]
        for (source, words), names in sorted(libraries[library].items()):
            named = sorted(n for n in names if not n.startswith("Func_"))
            unnamed = len(names) - len(named)
            text = ", ".join(f"`{n}`" for n in named)
            if unnamed:
                text += (", and " if text else "") + f"{unnamed} unnamed"
            out.append(f"- {words}, `{source}`: {text}.")
    return "\n".join(out) + "\n"


def main():
    root = sys.argv[1]
    libraries, problems = collect(root)
    text = render(libraries)
    path = os.path.join(root, LIST)
    if len(sys.argv) > 2 and sys.argv[2] == "--write":
        with open(path, "w") as f:
            f.write(text)
    else:
        try:
            with open(path) as f:
                committed = f.read()
        except OSError:
            committed = None
        if committed != text:
            named = set(re.findall(r"`(\w+)`", committed or ""))
            for library, groups in sorted(libraries.items()):
                for name in sorted(n for names in groups.values() for n in names if not n.startswith("Func_")):
                    if name not in named:
                        problems.append(f"{library}: `{name}` is not named in {LIST}")
            problems.append(f"{LIST} differs from what the script writes: run it with --write and commit the list")
    with open(os.path.join(root, "README.md")) as f:
        if LIST not in f.read():
            problems.append(f"README.md does not link {LIST}")
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} problems")
        return 1
    total = sum(len(n) for groups in libraries.values() for n in groups.values())
    print(f"{total} stub exports in {len(libraries)} libraries, all in {LIST}")
    return 0


if __name__ == "__main__":
    sys.exit(main())

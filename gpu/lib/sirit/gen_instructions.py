#!/usr/bin/env python3
"""Generates the per-instruction methods of Sirit::Module from the SPIR-V JSON grammars.

Writes <out>/sirit/instructions.inc (declarations, included inside the class) and
<out>/instructions.cpp (definitions and the operand tables used for checks).
"""
import argparse
import json
import os
import re
import sys

# Instructions written by hand in module.cpp: the layout sections they belong to are sets, or they
# need more than a plain append.
HAND_WRITTEN = {
    "OpCapability", "OpExtension", "OpExtInstImport", "OpExtInst", "OpMemoryModel",
    "OpEntryPoint", "OpExecutionMode", "OpExecutionModeId", "OpName", "OpMemberName", "OpString",
    "OpDecorate", "OpMemberDecorate", "OpDecorateId", "OpDecorateString",
    "OpDecorateStringGOOGLE", "OpMemberDecorateString", "OpMemberDecorateStringGOOGLE",
    "OpTypeInt", "OpTypeFloat", "OpConstant", "OpSpecConstant", "OpSpecConstantOp", "OpVariable",
    "OpLabel", "OpFunction", "OpFunctionEnd", "OpBranchConditional",
    # A forward pointer defines its id through a later OpTypePointer, which deduplication defeats.
    "OpTypeForwardPointer",
}

# Instructions that end a block.
TERMINATORS = {
    "OpBranch", "OpSwitch", "OpKill", "OpReturn", "OpReturnValue", "OpUnreachable",
    "OpTerminateInvocation", "OpIgnoreIntersectionKHR", "OpTerminateRayKHR", "OpEmitMeshTasksEXT",
}

# Allowed both inside functions and at module scope.
ANY_SCOPE = {"OpUndef", "OpLine", "OpNoLine", "OpNop"}

DEBUG_SOURCE = {"OpSource", "OpSourceContinued", "OpSourceExtension"}
DEBUG_PROCESSED = {"OpModuleProcessed"}
ANNOTATIONS = {"OpDecorationGroup", "OpGroupDecorate", "OpGroupMemberDecorate"}

# Enumerations whose enumerants carry operands, and whether they are masks.
PARAM_ENUMS = {
    "Decoration": False,
    "ExecutionMode": False,
    "ImageOperands": True,
    "MemoryAccess": True,
    "LoopControl": True,
}

# Extended instruction sets with generated methods: import name and grammar file.
EXT_SETS = [
    ("GLSL.std.450", "extinst.glsl.std.450.grammar.json"),
    ("SPV_AMD_shader_trinary_minmax", "extinst.spv-amd-shader-trinary-minmax.grammar.json"),
    ("SPV_AMD_gcn_shader", "extinst.spv-amd-gcn-shader.grammar.json"),
    ("SPV_AMD_shader_explicit_vertex_parameter",
     "extinst.spv-amd-shader-explicit-vertex-parameter.grammar.json"),
    ("SPV_AMD_shader_ballot", "extinst.spv-amd-shader-ballot.grammar.json"),
    ("NonSemantic.DebugPrintf", "extinst.nonsemantic.debugprintf.grammar.json"),
]

CPP_KEYWORDS = {
    "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
    "case", "catch", "char", "class", "compl", "concept", "const", "consteval", "constexpr",
    "constinit", "const_cast", "continue", "co_await", "co_return", "co_yield", "decltype",
    "default", "delete", "do", "double", "dynamic_cast", "else", "enum", "explicit", "export",
    "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long", "mutable",
    "namespace", "new", "noexcept", "not", "not_eq", "nullptr", "operator", "or", "or_eq",
    "private", "protected", "public", "register", "reinterpret_cast", "requires", "return",
    "short", "signed", "sizeof", "static", "static_assert", "static_cast", "struct", "switch",
    "template", "this", "thread_local", "throw", "true", "try", "typedef", "typeid", "typename",
    "union", "unsigned", "using", "virtual", "void", "volatile", "wchar_t", "while", "xor",
    "xor_eq", "signedness",
}


def snake(text):
    text = re.sub(r"([a-z0-9])([A-Z])", r"\1_\2", text)
    text = re.sub(r"[^A-Za-z0-9]+", "_", text).strip("_").lower()
    return text


def param_name(operand, used):
    raw = operand.get("name", "")
    quoted = re.findall(r"'([^']*)'", raw)
    if len(quoted) > 1 or "..." in raw:
        name = "operands"
    else:
        name = snake(quoted[0] if quoted else raw)
    if not name:
        name = snake(operand["kind"])
    if operand.get("quantifier") == "*" and not name.endswith("s"):
        name += "s"
    if name[0].isdigit():
        name = "v_" + name
    if name in CPP_KEYWORDS:
        name += "_"
    base, n = name, 2
    while name in used:
        name = f"{base}_{n}"
        n += 1
    used.add(name)
    return name


class Param:
    def __init__(self, decl, default=None):
        self.decl = decl
        self.default = default


class Generator:
    def __init__(self, core):
        self.kinds = {k["kind"]: k for k in core["operand_kinds"]}
        self.decls = []
        self.defs = []
        self.names = set()

    def enum_type(self, kind):
        category = self.kinds[kind]["category"]
        return f"spv::{kind}Mask" if category == "BitEnum" else f"spv::{kind}"

    def has_params(self, kind):
        return kind in PARAM_ENUMS

    def method_name(self, opname):
        if opname.startswith("OpType"):
            return opname[2:]
        if opname.startswith("OpConstant") or opname.startswith("OpSpecConstant"):
            return opname[2:]
        return opname

    def section(self, opname, cls):
        if opname.startswith("OpType") or opname.startswith("OpConstant") or \
                opname.startswith("OpSpecConstant"):
            return "globals"
        if opname in ANY_SCOPE:
            return "any"
        if opname in DEBUG_SOURCE:
            return "debug_sources"
        if opname in DEBUG_PROCESSED:
            return "debug_processed"
        if opname in ANNOTATIONS:
            return "annotations"
        if opname == "OpFunctionParameter":
            return "header"
        return "block"

    def instruction(self, inst):
        opname = inst["opname"]
        operands = inst.get("operands", [])
        name = self.method_name(opname)
        if name in self.names:
            sys.exit(f"duplicate method {name}")
        self.names.add(name)

        dedup = (opname.startswith("OpType") or opname in (
            "OpConstantTrue", "OpConstantFalse", "OpConstantComposite", "OpConstantNull",
            "OpConstantSampler"))
        has_type = any(o["kind"] == "IdResultType" for o in operands)
        has_result = any(o["kind"] == "IdResult" for o in operands)
        used = {"result_type"} if has_type else set()
        params = []          # Param of the plain overload
        body = []            # statements writing the operands (W is the writer)
        template = None      # (leading decls, trailing item type, fixed enum decl or None, call)
        if has_type:
            params.append(Param("Id result_type"))
        rest = [o for o in operands if o["kind"] not in ("IdResultType", "IdResult")]
        optional_seen = False
        fixed_words = []     # operand expressions when every operand is one plain word
        plain = True
        for index, o in enumerate(rest):
            kind, quant = o["kind"], o.get("quantifier", "")
            pname = param_name(o, used)
            category = self.kinds[kind]["category"]
            is_last = index == len(rest) - 1
            if category in ("ValueEnum", "BitEnum") and self.has_params(kind):
                plain = False
                etype = self.enum_type(kind)
                oname = pname + "_operands"
                used.add(oname)
                is_mask = "true" if PARAM_ENUMS[kind] else "false"
                check = (f"Detail::CheckEnumParams(Detail::ParamEnum::{kind}, {is_mask}, "
                         f"static_cast<std::uint32_t>(VALUE), {oname}, spv::Op::{opname});")
                if quant == "?":
                    params.append(Param(f"std::optional<{etype}> {pname}", "std::nullopt"))
                    params.append(Param(f"OperandList {oname}", "{}"))
                    stmt = [f"if ({pname}) {{",
                            f"    W.Word(static_cast<std::uint32_t>(*{pname}));"]
                    if is_last:
                        stmt.append("    " + check.replace("VALUE", f"*{pname}"))
                    stmt += [f"    W.Operands({oname});",
                             f"}} else if (!{oname}.empty()) {{",
                             f"    Detail::FailOperandsWithoutEnum(spv::Op::{opname});", "}"]
                    body += stmt
                else:
                    if optional_seen:
                        sys.exit(f"{opname}: required enum after optional operand")
                    params.append(Param(f"{etype} {pname}"))
                    params.append(Param(f"OperandList {oname}", "{}"))
                    body.append(f"W.Word(static_cast<std::uint32_t>({pname}));")
                    if is_last:
                        body.append(check.replace("VALUE", pname))
                    body.append(f"W.Operands({oname});")
                lead = [p.decl for p in params[:-2]]
                template = (lead, "Operand", f"{etype} {pname}", oname)
                break  # the operand list takes everything after the enumerant
            if quant == "*":
                plain = False
                if category == "Id":
                    ptype, item, write = "Span<Id>", "Id", "W.Ids({})"
                elif kind == "LiteralInteger":
                    ptype, item, write = "Span<std::uint32_t>", "std::uint32_t", "W.Words({})"
                elif kind == "PairIdRefIdRef":
                    ptype, item, write = "Span<Id>", "Id", "W.Ids({})"
                    body.append(f"if ({pname}.size() % 2 != 0) {{ "
                                f'Detail::FailPlacement(spv::Op::{opname}, "with an odd number of '
                                f'ids in its pairs"); }}')
                else:
                    ptype, item, write = "OperandList", "Operand", "W.Operands({})"
                params.append(Param(f"{ptype} {pname}", "{}"))
                body.append(write.format(pname) + ";")
                if not optional_seen:
                    template = ([p.decl for p in params[:-1]], item, None, pname)
                if not is_last:
                    sys.exit(f"{opname}: repeated operand is not last")
                break
            if category == "Id":
                ctype, write = "Id", "W.Id({})"
            elif kind in ("LiteralInteger",):
                ctype, write = "std::uint32_t", "W.Word({})"
            elif kind == "LiteralString":
                ctype, write = "std::string_view", "W.String({})"
            elif category in ("ValueEnum", "BitEnum"):
                ctype = self.enum_type(kind)
                write = "W.Word(static_cast<std::uint32_t>({}))"
            else:
                return False  # an operand kind with no plain mapping
            if kind == "LiteralString":
                plain = False
            if quant == "?":
                plain = False
                optional_seen = True
                params.append(Param(f"std::optional<{ctype}> {pname}", "std::nullopt"))
                body.append(f"if ({pname}) {{ {write.format('*' + pname)}; }}")
            else:
                if optional_seen:
                    sys.exit(f"{opname}: required operand after optional one")
                params.append(Param(f"{ctype} {pname}"))
                body.append(write.format(pname) + ";")
                if category == "Id":
                    fixed_words.append(f"{pname}.value")
                elif ctype == "std::uint32_t":
                    fixed_words.append(pname)
                else:
                    fixed_words.append(f"static_cast<std::uint32_t>({pname})")

        ret = "Id" if has_result else "void"
        decl_params = ", ".join(p.decl + (f" = {p.default}" if p.default else "") for p in params)
        def_params = ", ".join(p.decl for p in params)
        self.decls.append(f"{ret} {name}({decl_params});")
        if template:
            lead, item, fixed, list_name = template
            lead_decls = list(lead) + ([fixed] if fixed else [])
            call_args = [d.split()[-1] for d in lead_decls]
            if item == "Id":
                constraint = "std::convertible_to<Ts, Id>"
                make = "static_cast<Id>(items)"
                span = "Span<Id>(List)"
            elif item == "std::uint32_t":
                constraint = "std::convertible_to<Ts, std::uint32_t>"
                make = "static_cast<std::uint32_t>(items)"
                span = "Span<std::uint32_t>(List)"
            else:
                constraint = "std::is_constructible_v<Operand, Ts>"
                make = "Operand(std::forward<Ts>(items))"
                span = "OperandList(List)"
            args = ", ".join(lead_decls + ["Ts&&... items"])
            call = ", ".join(call_args + [span])
            self.decls.append(
                f"template <typename... Ts>\n"
                f"    requires(sizeof...(Ts) > 0 && ({constraint} && ...))\n"
                f"{ret} {name}({args}) {{\n"
                f"    const {item} List[] = {{{make}...}};\n"
                f"    return {name}({call});\n"
                f"}}")

        section = self.section(opname, inst["class"])
        out = []
        out.append(f"{ret} Module::{name}({def_params}) {{")
        op = f"spv::Op::{opname}"
        if dedup:
            out.append(f"    auto W = impl->BeginDeclaration({op});")
            if has_type:
                out.append("    W.Id(result_type);")
            out.append("    const std::size_t ResultAt = W.Position();")
            out.append("    W.Word(0);")
            out += ["    " + s for s in body]
            out.append("    return impl->EndDeclaration(W, ResultAt);")
        else:
            target = {
                "globals": "impl->globals",
                "any": f"impl->AnyScope({op})",
                "debug_sources": "impl->debug_sources",
                "debug_processed": "impl->debug_processed",
                "annotations": "impl->annotations",
                "header": f"impl->FunctionHeader({op})",
                "block": f"impl->BlockCode({op})",
            }[section]
            if plain:
                # One out-of-line append keeps the many small methods cheap to compile.
                words = (["result_type.value"] if has_type else []) + \
                        (["Result.value"] if has_result else []) + fixed_words
                out.append(f"    auto& Out = {target};")
                if has_result:
                    out.append("    const Id Result = impl->NewResult();")
                if words:
                    out.append(f"    const std::uint32_t Words[] = {{{', '.join(words)}}};")
                    out.append(f"    Detail::Append(Out, {op}, Words, {len(words)});")
                else:
                    out.append(f"    Detail::Append(Out, {op}, nullptr, 0);")
            else:
                out.append(f"    Detail::Writer W{{{target}, {op}}};")
                if has_type:
                    out.append("    W.Id(result_type);")
                if has_result:
                    out.append("    const Id Result = impl->NewResult();")
                    out.append("    W.Id(Result);")
                out += ["    " + s for s in body]
                out.append("    W.End();")
            if opname in TERMINATORS:
                out.append("    impl->EndBlock();")
            if has_result:
                out.append("    return Result;")
        out.append("}")
        self.defs.append("\n".join(out))
        return True

    def ext_instruction(self, set_index, set_name, inst):
        name = "Op" + inst["opname"]
        if name in self.names:
            sys.exit(f"extended instruction {name} clashes with another method")
        self.names.add(name)
        used = {"result_type"}
        params = [Param("Id result_type")]
        body = []
        template = None
        for o in inst.get("operands", []):
            pname = param_name(o, used)
            quant = o.get("quantifier", "")
            if o["kind"] == "IdRef" and quant == "*":
                params.append(Param(f"Span<Id> {pname}", "{}"))
                template = ([p.decl for p in params[:-1]], pname)
                body.append(f"W.Ids({pname});")
            elif o["kind"] == "IdRef" and quant == "":
                params.append(Param(f"Id {pname}"))
                body.append(f"W.Id({pname});")
            elif o["kind"] == "LiteralInteger" and quant == "":
                params.append(Param(f"std::uint32_t {pname}"))
                body.append(f"W.Word({pname});")
            else:
                sys.exit(f"{set_name} {inst['opname']}: operand kind {o['kind']}{quant} not handled")
        decl_params = ", ".join(p.decl + (f" = {p.default}" if p.default else "") for p in params)
        self.decls.append(f"Id {name}({decl_params});")
        if template:
            lead, list_name = template
            args = ", ".join(lead + ["Ts&&... items"])
            call = ", ".join([d.split()[-1] for d in lead] + ["Span<Id>(List)"])
            self.decls.append(
                f"template <typename... Ts>\n"
                f"    requires(sizeof...(Ts) > 0 && (std::convertible_to<Ts, Id> && ...))\n"
                f"Id {name}({args}) {{\n"
                f"    const Id List[] = {{static_cast<Id>(items)...}};\n"
                f"    return {name}({call});\n"
                f"}}")
        if template is None:
            words = ["result_type.value", "Result.value", "Set.value", str(inst["opcode"])] + \
                    [p.decl.split()[-1] + (".value" if p.decl.startswith("Id ") else "") for p in params[1:]]
            self.defs.append("\n".join([
                f"Id Module::{name}({', '.join(p.decl for p in params)}) {{",
                f"    const Id Set = ImportKnownSet({set_index});",
                "    auto& Out = impl->BlockCode(spv::Op::OpExtInst);",
                "    const Id Result = impl->NewResult();",
                f"    const std::uint32_t Words[] = {{{', '.join(words)}}};",
                f"    Detail::Append(Out, spv::Op::OpExtInst, Words, {len(words)});",
                "    return Result;", "}"]))
            return
        out = [f"Id Module::{name}({', '.join(p.decl for p in params)}) {{",
               f"    const Id Set = ImportKnownSet({set_index});",
               "    Detail::Writer W{impl->BlockCode(spv::Op::OpExtInst), spv::Op::OpExtInst};",
               "    W.Id(result_type);",
               "    const Id Result = impl->NewResult();",
               "    W.Id(Result);",
               "    W.Id(Set);",
               f"    W.Word({inst['opcode']});"]
        out += ["    " + s for s in body]
        out += ["    W.End();", "    return Result;", "}"]
        self.defs.append("\n".join(out))


def param_chars(parameters):
    chars = ""
    for p in parameters:
        kind, quant = p["kind"], p.get("quantifier", "")
        if quant == "*":
            chars += "*"
        elif kind in ("IdRef", "IdScope", "IdMemorySemantics"):
            chars += "I"
        elif kind == "LiteralInteger":
            chars += "L"
        elif kind == "LiteralString":
            chars += "S"
        else:
            chars += "E"
    return chars


def enum_tables(core):
    kinds = {k["kind"]: k for k in core["operand_kinds"]}
    out = ["std::string_view EnumParams(ParamEnum kind, std::uint32_t value) {",
           "    switch (kind) {"]
    for kind in PARAM_ENUMS:
        out.append(f"    case ParamEnum::{kind}:")
        out.append("        switch (value) {")
        seen = {}
        for e in kinds[kind]["enumerants"]:
            value = e["value"] if isinstance(e["value"], int) else int(e["value"], 0)
            chars = param_chars(e.get("parameters", []))
            if not chars:
                continue
            if value in seen:
                if seen[value] != chars:
                    sys.exit(f"{kind} {value}: aliases with different parameters")
                continue
            seen[value] = chars
            out.append(f'        case {value}u: return "{chars}";')
        out.append("        default: return {};")
        out.append("        }")
    out += ["    }", "    return {};", "}"]
    return "\n".join(out)


def opcode_names(core):
    out = ["const char* OpcodeName(std::uint32_t opcode) {", "    switch (opcode) {"]
    seen = set()
    for inst in core["instructions"]:
        if inst["opcode"] in seen:
            continue
        seen.add(inst["opcode"])
        out.append(f'    case {inst["opcode"]}u: return "{inst["opname"]}";')
    out += ['    default: return "an unknown instruction";', "    }", "}"]
    return "\n".join(out)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--grammar-dir", required=True)
    parser.add_argument("--out-dir", required=True)
    args = parser.parse_args()

    with open(os.path.join(args.grammar_dir, "spirv.core.grammar.json")) as f:
        core = json.load(f)
    gen = Generator(core)
    skipped = []
    for inst in core["instructions"]:
        if inst["class"] == "@exclude" or inst["opname"] in HAND_WRITTEN:
            continue
        if "INTEL" in inst["opname"] and "Continued" in inst["opname"]:
            continue
        if not gen.instruction(inst):
            skipped.append(inst["opname"])
    if skipped:
        sys.exit("instructions with operand kinds the generator does not map: " + " ".join(skipped))
    gen.names.update({"Name", "MemberName", "String", "Decorate", "MemberDecorate", "Constant",
                      "SpecConstant", "TypeInt", "TypeFloat", "AddLabel", "OpLabel"})
    for index, (set_name, file_name) in enumerate(EXT_SETS):
        with open(os.path.join(args.grammar_dir, file_name)) as f:
            grammar = json.load(f)
        for inst in grammar["instructions"]:
            gen.ext_instruction(index, set_name, inst)

    header = ["// Generated by gen_instructions.py from the SPIR-V grammar. Do not edit.",
              "// Included inside the declaration of Sirit::Module.", ""]
    header += gen.decls
    source = ["// Generated by gen_instructions.py from the SPIR-V grammar. Do not edit.",
              "#include \"module_impl.h\"", "", "namespace Sirit::Detail {", "",
              "const std::array<std::string_view, %d> kKnownSets{%s};" % (
                  len(EXT_SETS), ", ".join(f'"{n}"' for n, _ in EXT_SETS)), "",
              opcode_names(core), "", enum_tables(core), "", "} // namespace Sirit::Detail", "",
              "namespace Sirit {", ""]
    source += [d + "\n" for d in gen.defs]
    source += ["} // namespace Sirit", ""]

    os.makedirs(os.path.join(args.out_dir, "sirit"), exist_ok=True)
    write_file(os.path.join(args.out_dir, "sirit", "instructions.inc"), "\n".join(header) + "\n")
    write_file(os.path.join(args.out_dir, "instructions.cpp"), "\n".join(source))


def write_file(path, text):
    with open(path, "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()

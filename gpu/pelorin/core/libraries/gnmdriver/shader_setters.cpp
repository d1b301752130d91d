// Shader register setters: the guest's register block of one stage as shader- and context-register
// packets.
#include <initializer_list>

#include "core/libraries/gnmdriver/embedded_shaders.h"
#include "core/libraries/gnmdriver/gnmdriver.h"
#include "core/libraries/gnmdriver/pm4_writer.h"
#include "shim/common/log.h"

namespace Libraries::GnmDriver {

namespace {

/// Error texts of one setter family (they differ only in the final full stop).
struct Messages {
    // Logged by Accept when the guest passes no register block.
    const char* null_block;
    // Logged when the modifier sets a bit outside those its rule allows.
    const char* modifier;
    // Logged when word 1 of the block, the high half of the program address, is not zero.
    const char* address;
};
constexpr Messages ComputeMessages{"Null pointer in shader registers.", "Invalid modifier mask.",
                                   "Invalid shader address."};
constexpr Messages StageMessages{"Null pointer passed as argument", "Invalid modifier mask", "Invalid shader address"};
// The pixel setters treat a null block as a valid request and take no modifier, so this address
// text is the only one they need.
constexpr const char* PixelAddressMessage = "Invalid shader address.";

/// Which bits of the first resource word a shader modifier may replace.
enum class ModifierRule {
    None,    // the setter takes no modifier
    Compute, // bits 6 to 9
    Stage,   // bits 6 to 9, 24 and 25 (both cleared whenever a modifier is given)
    Local,   // as Stage, but keeps bits 24 and 25 when the modifier leaves them alone
};

// A set bit here is one the modifier must not carry, and also one kept from the block's own word.
// The zero bits are 6 to 9, the field a modifier replaces.
constexpr u32 ComputeModifierMask = 0xFFFFFC3F;
// The same mask with bits 24 and 25 cleared as well, so a modifier may carry them and the block's
// own values are dropped.
constexpr u32 StageModifierMask = 0xFCFFFC3F;

// Tests only for bits outside the rule's field. For example 0x01000040 fails under Compute,
// because bit 24 is in ComputeModifierMask, but passes under Stage and Local.
constexpr bool ModifierValid(ModifierRule rule, u32 modifier) {
    switch (rule) {
    case ModifierRule::None:
        return true;
    case ModifierRule::Compute:
        return (modifier & ComputeModifierMask) == 0;
    default:
        return (modifier & StageModifierMask) == 0;
    }
}

// Expects a modifier that ModifierValid accepted, since its bits are merged in unmasked. With word
// 0x030002C0 and modifier 0x40, Stage gives 0x00000040, while Local gives 0x03000040 because the
// modifier leaves bits 24 and 25 clear.
constexpr u32 ApplyModifier(ModifierRule rule, u32 word, u32 modifier) {
    // Zero means "no modifier", not "clear the field": the word from the block passes through with
    // bits 6 to 9 intact.
    if (modifier == 0 || rule == ModifierRule::None) {
        return word;
    }
    const bool keep_24_25 =
        rule == ModifierRule::Compute || (rule == ModifierRule::Local && (modifier & ComputeModifierMask) == 0);
    return (word & (keep_24_25 ? ComputeModifierMask : StageModifierMask)) | modifier;
}

/// The checks shared by the setters that take a guest block, in the console's order.
bool Accept(const u32* cmdbuf, u32 size, u32 min_size, const u32* regs, const Messages& messages,
            ModifierRule rule = ModifierRule::None, u32 modifier = 0) {
    // A missing or short buffer is refused without a log line, and before the register block is
    // looked at.
    if (cmdbuf == nullptr || size < min_size) {
        return false;
    }
    // This must come before the address check, which reads regs[1].
    if (regs == nullptr) {
        LOG_ERROR(Lib_GnmDriver, "{}", messages.null_block);
        return false;
    }
    if (!ModifierValid(rule, modifier)) {
        LOG_ERROR(Lib_GnmDriver, "{}", messages.modifier);
        return false;
    }
    // The setters write a literal 0 as the high address word, so a block with a nonzero one would
    // otherwise point the stage at a different address.
    if (regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", messages.address);
        return false;
    }
    return true;
}

/// Writes register packets one after the other; the caller checked the room for the layout.
class PacketWriter {
public:
    /// `as_nop`: context writes take the form the reader skips (the `Update` setters).
    PacketWriter(u32* cmdbuf, bool as_nop = false) : start{cmdbuf}, p{cmdbuf}, context_as_nop{as_nop} {}

    // Takes values.size() + 2 dwords: header, register offset, values. The payload count is one
    // more than the values because it includes the offset. Values go to consecutive registers
    // starting at `reg`.
    void Sh(u32 reg, std::initializer_list<u32> values) {
        *p++ = Pm4Header(Op::SetShReg, static_cast<u32>(values.size()) + 1);
        *p++ = reg - ShRegBase;
        Values(values);
    }
    void Context(u32 reg, std::initializer_list<u32> values) { Context(reg, values, context_as_nop); }
    // Both forms have the same length, so a Set and its Update counterpart share one layout. In
    // the skipped form the offset word also carries NopContextWrite, which marks the Nop as a
    // disguised context write.
    void Context(u32 reg, std::initializer_list<u32> values, bool as_nop) {
        const u32 payload = static_cast<u32>(values.size()) + 1;
        *p++ = as_nop ? Pm4Header(Op::Nop, payload) : Pm4Header(Op::SetContextReg, payload);
        *p++ = (as_nop ? NopContextWrite : 0u) | (reg - ContextRegBase);
        Values(values);
    }
    /// Covers the rest of a `total`-dword layout with a filler.
    s32 FillTo(u32 total) {
        // The packets written so far must not exceed `total`: the subtraction is unsigned and
        // would wrap to a huge filler.
        WriteFiller(p, total - static_cast<u32>(p - start));
        return ORBIS_OK;
    }

private:
    // Advances `p` only; nothing here compares it with the end of the buffer.
    void Values(std::initializer_list<u32> values) {
        for (const u32 v : values) {
            *p++ = v;
        }
    }
    // Stays at the first dword so that FillTo can tell how much of the layout is used.
    u32* const start;
    u32* p;
    const bool context_as_nop;
};

// These sizes are both the room a setter demands and the length it fills. Each full layout ends in
// 12 filler dwords: compute writes 4 + 4 + 5 = 13 of its 25, hull 18 of its 30. A packet added to
// a writer shrinks the filler by its own length.
constexpr u32 ComputeDwords = 25;
constexpr u32 VertexDwords = 29;
constexpr u32 PixelDwords = 40;
constexpr u32 ExportDwords = 20;
constexpr u32 GeometryDwords = 29;
constexpr u32 HullDwords = 30;
constexpr u32 LocalDwords = 23;

// `resource1` stands in for r[2], so that the caller can merge a modifier without changing the
// guest's block.
s32 WriteCompute(u32* cmdbuf, const u32* r, u32 resource1) {
    PacketWriter w{cmdbuf};
    w.Sh(0x2E0C, {r[0], 0});
    w.Sh(0x2E12, {resource1, r[3]});
    w.Sh(0x2E07, {r[4], r[5], r[6]});
    return w.FillTo(ComputeDwords);
}

// The high address and first resource word are parameters because the guest path passes 0 and a
// modified word, while the embedded shader passes both straight from its block.
s32 WriteVertex(u32* cmdbuf, const u32* r, u32 address_hi, u32 resource1, bool as_nop) {
    PacketWriter w{cmdbuf, as_nop};
    w.Sh(0x2C48, {r[0], address_hi});
    w.Sh(0x2C4A, {resource1, r[3]});
    w.Context(0xA207, {r[6]});
    w.Context(0xA1B1, {r[4]});
    w.Context(0xA1C3, {r[5]});
    return w.FillTo(VertexDwords);
}

// Reads words 0 and 2 to 11 of the block; word 1 reaches the packet only through `address_hi`. It
// uses 28 dwords before the filler.
s32 WritePixel(u32* cmdbuf, const u32* r, u32 address_hi, bool as_nop) {
    PacketWriter w{cmdbuf, as_nop};
    w.Sh(0x2C08, {r[0], address_hi});
    w.Sh(0x2C0A, {r[2], r[3]});
    w.Context(0xA1C4, {r[4], r[5]});
    w.Context(0xA1B3, {r[6], r[7]});
    w.Context(0xA1B6, {r[8]});
    w.Context(0xA1B8, {r[9]});
    w.Context(0xA203, {r[10]});
    w.Context(0xA08F, {r[11]});
    return w.FillTo(PixelDwords);
}

/// No pixel program; the 350 forms also open every colour channel of the shader mask.
s32 WriteNullPixel(u32* cmdbuf, bool as_nop, bool form350) {
    PacketWriter w{cmdbuf, as_nop};
    w.Sh(0x2C08, {0, 0});
    w.Context(0xA203, {0});
    // The explicit `false` overrides the writer's mode, so this mask is a real context write even
    // in the Update form. The plain forms leave the register alone.
    if (form350) {
        w.Context(0xA08F, {0xF}, false);
    }
    return w.FillTo(PixelDwords);
}

// `form350` matters only for a null block; with a real block both forms produce the same packets.
s32 SetPixel(u32* cmdbuf, u32 size, const u32* ps_regs, bool as_nop, bool form350) {
    if (cmdbuf == nullptr || size < PixelDwords) {
        return Refused;
    }
    // A null block is a request to unbind the pixel program, not an error, so Accept with its null
    // check cannot be used here.
    if (ps_regs == nullptr) {
        return WriteNullPixel(cmdbuf, as_nop, form350);
    }
    if (ps_regs[1] != 0) {
        LOG_ERROR(Lib_GnmDriver, "{}", PixelAddressMessage);
        return Refused;
    }
    return WritePixel(cmdbuf, ps_regs, 0, as_nop);
}

s32 SetCompute(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    if (!Accept(cmdbuf, size, ComputeDwords, cs_regs, ComputeMessages, ModifierRule::Compute, modifier)) {
        return Refused;
    }
    // The modifier was validated above, which ApplyModifier relies on.
    return WriteCompute(cmdbuf, cs_regs, ApplyModifier(ModifierRule::Compute, cs_regs[2], modifier));
}

s32 SetVertex(u32* cmdbuf, u32 size, const u32* vs_regs, u32 modifier, bool as_nop) {
    if (!Accept(cmdbuf, size, VertexDwords, vs_regs, StageMessages, ModifierRule::Stage, modifier)) {
        return Refused;
    }
    return WriteVertex(cmdbuf, vs_regs, 0, ApplyModifier(ModifierRule::Stage, vs_regs[2], modifier), as_nop);
}

s32 SetGeometry(u32* cmdbuf, u32 size, const u32* r, bool as_nop) {
    if (!Accept(cmdbuf, size, GeometryDwords, r, StageMessages)) {
        return Refused;
    }
    // `as_nop` changes only the context writes; the program address and resource words are real
    // register writes in both forms.
    PacketWriter w{cmdbuf, as_nop};
    w.Sh(0x2C88, {r[0], 0});
    w.Sh(0x2C8A, {r[2], r[3]});
    w.Context(0xA2E5, {r[4]});
    w.Context(0xA29B, {r[5]});
    w.Context(0xA2E4, {r[6]});
    return w.FillTo(GeometryDwords);
}

// Both forms demand the room of the whole 30-dword layout: a 29-dword reservation would get a
// filler reaching one dword past it.
s32 SetHull(u32* cmdbuf, u32 size, const u32* r, u32 ls_hs_config, bool as_nop) {
    if (!Accept(cmdbuf, size, HullDwords, r, StageMessages)) {
        return Refused;
    }
    PacketWriter w{cmdbuf, as_nop};
    w.Sh(0x2D08, {r[0], 0});
    w.Sh(0x2D0A, {r[2], r[3]});
    w.Context(0xA286, {r[5], r[6]});
    w.Context(0xA2DB, {r[4]});
    // This value comes from the caller's argument, while the other registers are taken from the
    // block.
    w.Context(0xA2D6, {ls_hs_config});
    return w.FillTo(HullDwords);
}

} // namespace

s32 sceGnmSetCsShader(u32* cmdbuf, u32 size, const u32* cs_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetCompute(cmdbuf, size, cs_regs, 0);
}

s32 sceGnmSetCsShaderWithModifier(u32* cmdbuf, u32 size, const u32* cs_regs, u32 modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetCompute(cmdbuf, size, cs_regs, modifier);
}

s32 sceGnmSetVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetVertex(cmdbuf, size, vs_regs, shader_modifier, false);
}

// Same checks and same 29 dwords as the Set form, with the three context writes turned into
// skipped Nops.
s32 sceGnmUpdateVsShader(u32* cmdbuf, u32 size, const u32* vs_regs, u32 shader_modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetVertex(cmdbuf, size, vs_regs, shader_modifier, true);
}

s32 sceGnmSetPsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetPixel(cmdbuf, size, ps_regs, false, false);
}

s32 sceGnmSetPsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetPixel(cmdbuf, size, ps_regs, false, true);
}

s32 sceGnmUpdatePsShader(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetPixel(cmdbuf, size, ps_regs, true, false);
}

s32 sceGnmUpdatePsShader350(u32* cmdbuf, u32 size, const u32* ps_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetPixel(cmdbuf, size, ps_regs, true, true);
}

s32 sceGnmSetEsShader(u32* cmdbuf, u32 size, const u32* es_regs, u32 shader_modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (!Accept(cmdbuf, size, ExportDwords, es_regs, StageMessages, ModifierRule::Stage, shader_modifier)) {
        return Refused;
    }
    // This stage has no context registers here, so 8 dwords are packets and the other 12 are
    // filler.
    PacketWriter w{cmdbuf};
    w.Sh(0x2CC8, {es_regs[0], 0});
    w.Sh(0x2CCA, {ApplyModifier(ModifierRule::Stage, es_regs[2], shader_modifier), es_regs[3]});
    return w.FillTo(ExportDwords);
}

s32 sceGnmSetGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetGeometry(cmdbuf, size, gs_regs, false);
}

s32 sceGnmUpdateGsShader(u32* cmdbuf, u32 size, const u32* gs_regs) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetGeometry(cmdbuf, size, gs_regs, true);
}

s32 sceGnmSetHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetHull(cmdbuf, size, hs_regs, ls_hs_config, false);
}

s32 sceGnmUpdateHsShader(u32* cmdbuf, u32 size, const u32* hs_regs, u32 ls_hs_config) {
    LOG_TRACE(Lib_GnmDriver, "called");
    return SetHull(cmdbuf, size, hs_regs, ls_hs_config, true);
}

s32 sceGnmSetLsShader(u32* cmdbuf, u32 size, const u32* ls_regs, u32 shader_modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (!Accept(cmdbuf, size, LocalDwords, ls_regs, StageMessages, ModifierRule::Local, shader_modifier)) {
        return Refused;
    }
    PacketWriter w{cmdbuf};
    w.Sh(0x2D48, {ls_regs[0], 0});
    // Register 0x2D4B is written here alone and again as the second value of the next packet, both
    // times with ls_regs[3]. The layout counts both: 4 + 3 + 4 = 11 dwords, then 12 of filler.
    w.Sh(0x2D4B, {ls_regs[3]});
    w.Sh(0x2D4A, {ApplyModifier(ModifierRule::Local, ls_regs[2], shader_modifier), ls_regs[3]});
    return w.FillTo(LocalDwords);
}

s32 sceGnmSetEmbeddedPsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (shader_id >= 2) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_FAILURE;
    }
    const auto& block = shader_id == 0 ? EmbeddedShaders::Get().ps0_regs : EmbeddedShaders::Get().ps1_regs;
    // The high address word comes from the block, unlike in the guest setters, which demand that
    // it be zero.
    return WritePixel(cmdbuf, block.data(), block[1], false);
}

s32 sceGnmSetEmbeddedVsShader(u32* cmdbuf, u32 size, u32 shader_id, u32 shader_modifier) {
    LOG_TRACE(Lib_GnmDriver, "called");
    if (shader_id != 0) {
        LOG_ERROR(Lib_GnmDriver, "Unknown shader id {}", shader_id);
        return ORBIS_GNM_ERROR_FAILURE;
    }
    const auto& block = EmbeddedShaders::Get().vs_regs;
    // The first resource word is taken from the block as it is; no modifier is merged in.
    return WriteVertex(cmdbuf, block.data(), block[1], block[2], false);
}

} // namespace Libraries::GnmDriver

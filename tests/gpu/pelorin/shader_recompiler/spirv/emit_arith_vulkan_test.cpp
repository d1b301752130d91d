// The arithmetic, conversion, packing, composite and select emitters run on lavapipe: every opcode
// of a family is one case of one compute module, validated by spirv-val, whose invocations apply
// it to a table of inputs; the results are compared with the host's own computation (libm, F16C
// for halves, plain integer code).
#include <gtest/gtest.h>

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <functional>
#include <numbers>
#include <cmath>
#include <limits>
#include <tuple>

#include "op_program.h"
#include "spirv_tools.h"
#include "vulkan_profile.h"
#include "vulkan_runner.h"

namespace Shader::Backend::SPIRV::Test {
namespace emit_arith_vulkan_test {

using SiritTest::VulkanRunner;
using Op = IR::Opcode;
using F = float;
using D = double;
using S = s32;
template <size_t N>
using FV = std::array<float, N>;
template <size_t N>
using UV = std::array<u32, N>;

// Quiet NaNs and infinity as inputs. FloatClose accepts any NaN where a NaN is expected, so the
// payload a device returns doesn't matter.
constexpr F NaN = std::numeric_limits<F>::quiet_NaN();
constexpr D NaN64 = std::numeric_limits<D>::quiet_NaN();
constexpr F Inf = std::numeric_limits<F>::infinity();

using WordList = std::vector<u32>;

void Put(WordList& w, u32 v) {
    w.push_back(v);
}
// The conversion to unsigned is modular and keeps the two's complement bits: -1 becomes
// 0xFFFFFFFF.
void Put(WordList& w, s32 v) {
    w.push_back(static_cast<u32>(v));
}
// A bool takes a whole word holding 0 or 1, both as an operand and as an expected result, so bool
// results compare as integers.
void Put(WordList& w, bool v) {
    w.push_back(v ? 1u : 0u);
}
// Stores the bit pattern and not the converted value: 1.5f becomes 0x3FC00000, and the sign of
// -0.0f survives.
void Put(WordList& w, float v) {
    w.push_back(std::bit_cast<u32>(v));
}
// Low word first: 0x123456789 becomes 0x23456789 followed by 1. The F64 branch of WordsMatch joins
// two words in the same order, so both must change together.
void Put(WordList& w, u64 v) {
    w.push_back(static_cast<u32>(v));
    w.push_back(static_cast<u32>(v >> 32));
}
// Goes through the u64 overload so that doubles share its word order.
void Put(WordList& w, double v) {
    Put(w, std::bit_cast<u64>(v));
}
// Elements follow each other without padding, so a three-component vector takes three words and
// the next operand starts at the fourth.
template <typename T, size_t N>
void Put(WordList& w, const std::array<T, N>& v) {
    for (const T& e : v) {
        Put(w, e);
    }
}

// One opcode with its inputs and the results the host computed for them. Everything is already
// flattened to words, so cases with different operand and result types fit in one vector.
struct Case {
    OpUse use;
    // Both vectors are indexed by row and have equal length: expected[r] is the answer for
    // rows[r]. One row may hold at most as many words as fit before ResultWord in a slot.
    std::vector<WordList> rows;
    std::vector<WordList> expected;
    /// Relative tolerance of float results; 0 compares bits (any NaN matches any NaN).
    double tolerance = 0;
};

/// A case of `op` over `rows`, the expected results computed by `fn` on the host.
template <typename R, typename... A, typename Fn>
Case Make(Op op, Fn fn, std::vector<std::tuple<A...>> rows, double tolerance = 0, OpUse use = {}) {
    // A default-constructed `use` means that every operand comes from the row. Cases with
    // immediate operands pass their own OpUse, which then replaces `op` entirely, so both must
    // name the same opcode.
    Case c{use.op == Op{} ? OpUse{op} : use, {}, {}, tolerance};
    for (const auto& row : rows) {
        WordList in;
        // The comma fold runs left to right, so the words land in operand order. A row {1.5f, 3}
        // gives 0x3FC00000, 3.
        std::apply([&](const auto&... a) { (Put(in, a), ...); }, row);
        WordList out;
        // `fn` is called here and never stored, which is why callers may pass lambdas that capture
        // their locals by reference. The cast to R picks the right Put overload: a lambda
        // returning s32 for a u32 opcode is stored as its bits.
        Put(out, static_cast<R>(std::apply(fn, row)));
        c.rows.push_back(in);
        c.expected.push_back(out);
    }
    return c;
}

// Takes doubles so that one function serves both widths; widening a float is exact, so a zero
// tolerance is still an exact test for F32.
bool FloatClose(double got, double want, double tolerance) {
    // Needs its own branch because NaN compares unequal to everything, itself included. A NaN in
    // `got` alone fails the comparisons further down.
    if (std::isnan(want)) {
        return std::isnan(got);
    }
    if (tolerance == 0) {
        // -0.0 == 0.0 holds in C++, so the sign is compared separately; otherwise a rounding that
        // loses the sign of -0.5 would pass.
        return got == want && std::signbit(got) == std::signbit(want);
    }
    // Relative for magnitudes above 1 and absolute below: with 1e-3, a result near 1000 may be off
    // by 1 and one near 0.01 by 0.001. Infinite expectations belong in cases with tolerance 0,
    // since the difference of two infinities is NaN and fails here.
    return std::abs(got - want) <= tolerance * std::max(1.0, std::abs(want));
}

/// Whether result word `i` of the opcode's result type matches.
bool WordsMatch(IR::Type type, const u32* got, const WordList& want, double tolerance) {
    using enum IR::Type;
    // The opcode's IR result type picks the comparison, not the C++ type given to Make. Float
    // types go through FloatClose and the remaining ones compare words.
    switch (type) {
    case F32:
    case F32x2:
    case F32x3:
    case F32x4:
        // The length comes from the expected words, so the same loop handles one to four
        // components.
        for (size_t i = 0; i < want.size(); ++i) {
            if (!FloatClose(std::bit_cast<float>(got[i]), std::bit_cast<float>(want[i]), tolerance)) {
                return false;
            }
        }
        return true;
    case F64:
        // The shift binds tighter than the bitwise or, and the braces widen the high word first;
        // shifting a 32-bit value by 32 would be undefined.
        return FloatClose(std::bit_cast<double>(got[0] | u64{got[1]} << 32),
                          std::bit_cast<double>(want[0] | u64{want[1]} << 32), tolerance);
    default:
        // Reads only as many result words as are expected, so whatever follows a short result in
        // its slot is ignored.
        return std::equal(want.begin(), want.end(), got);
    }
}

/// Emits every case into one module, validates it, runs it and compares every row.
void RunCases(VulkanRunner& vk, const Profile& profile, const std::vector<Case>& cases) {
    // Works in four steps: emit all opcodes into one module, validate it, place the inputs in a
    // storage buffer, then run once and read the results from the same buffer. The position of a
    // case in `cases` ties its code to its data, so the order in `uses` must match.
    StageFixture s = OpStage(profile);
    std::vector<OpUse> uses;
    for (const Case& c : cases) {
        // A case with more rows than this would write into the slots of the next case, or past the
        // buffer for the last one. ASSERT leaves only this function, which is enough since the
        // callers do nothing after it.
        ASSERT_LE(c.rows.size(), RowsPerCase);
        uses.push_back(c.use);
    }
    const Words code = EmitOps(s, uses);
    ASSERT_TRUE(SiritTest::Validates(code)) << SiritTest::Disassemble(code);

    // Every case gets a full block of RowsPerCase slots, whether it fills them or not. The vector
    // starts zeroed, so slots without a row hold zero operands.
    std::vector<u32> data(cases.size() * RowsPerCase * SlotWords);
    for (size_t k = 0; k < cases.size(); ++k) {
        for (size_t r = 0; r < cases[k].rows.size(); ++r) {
            // Row r of case k starts at slot k * RowsPerCase + r. If a case had 8 rows, row 2 of
            // case 1 would be slot 10. The read-back below uses the same formula.
            std::copy(cases[k].rows[r].begin(), cases[k].rows[r].end(),
                      data.begin() + (k * RowsPerCase + r) * SlotWords);
        }
    }
    // The size is in bytes, so four per word.
    auto& buffer = vk.CreateBuffer(data.size() * 4);
    std::copy(data.begin(), data.end(), buffer.As<u32>());
    const std::array<VulkanRunner::Binding, 1> bindings{{{0, &buffer}}};
    // Stops on failure because the buffer would then still hold the inputs, and each comparison
    // below would report a meaningless mismatch.
    ASSERT_TRUE(vk.RunCompute(code, bindings, 1));
    const u32* out = buffer.As<u32>();
    for (size_t k = 0; k < cases.size(); ++k) {
        const Case& c = cases[k];
        for (size_t r = 0; r < c.rows.size(); ++r) {
            // The shader writes its result into the slot that held the operands, ResultWord words
            // in, so one offset finds both.
            const u32* got = out + (k * RowsPerCase + r) * SlotWords + ResultWord;
            // EXPECT and not ASSERT, so that a single run reports every opcode and row that
            // differs. The message prints four result words whatever the type; only the leading
            // ones belong to a narrower result.
            EXPECT_TRUE(WordsMatch(IR::TypeOf(c.use.op), got, c.expected[r], c.tolerance))
                << IR::NameOf(c.use.op) << " row " << r << ": got " << std::hex << got[0] << " " << got[1] << " "
                << got[2] << " " << got[3] << ", want " << c.expected[r][0]
                << (c.expected[r].size() > 1 ? " " + std::to_string(c.expected[r][1]) : "");
        }
    }
}

// googletest creates a new fixture object for each test, so every test has its own runner and its
// own copy of the profile, and a change to the profile stays within that test.
class EmitArithVulkan : public testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp makes googletest skip the test body, so no test runs without a
        // usable device. The profile is derived from the runner and therefore has to come second.
        ASSERT_TRUE(vk.Ready());
        profile = ProfileOf(vk);
    }
    VulkanRunner vk;
    Profile profile;
};

// ---- Float ----

template <typename T>
std::vector<Case> CompareCases(const std::array<Op, 12>& ops, T nan) {
    // The first three rows cover less, greater and equal; the last two put a NaN on either side.
    // For {nan, 1} each ordered comparison must give false and each unordered one true, whatever
    // the relation.
    const std::vector<std::tuple<T, T>> rows{{1, 2}, {2, 1}, {2, 2}, {nan, 1}, {1, nan}};
    const auto lt = [](T a, T b) { return a < b; };
    const auto gt = [](T a, T b) { return a > b; };
    const auto le = [](T a, T b) { return a <= b; };
    const auto ge = [](T a, T b) { return a >= b; };
    const auto eq = [](T a, T b) { return a == b; };
    // The unordered condition is spelled out because C++ relations are false on NaN, except for
    // !=. That is why the unordered not-equal case below needs nothing more than a != b, while the
    // ordered one has to exclude NaN.
    const auto unord = [](T a, T b) { return std::isnan(a) || std::isnan(b); };
    // Entries depend on the position in `ops`: equal, not equal, less, greater, less or equal,
    // greater or equal, each as ordered then unordered. A caller that lists its opcodes in another
    // order gets wrong expectations, not a compile error.
    return {
        Make<bool, T, T>(ops[0], eq, rows),
        Make<bool, T, T>(ops[1], [&](T a, T b) { return unord(a, b) || a == b; }, rows),
        Make<bool, T, T>(ops[2], [&](T a, T b) { return !unord(a, b) && a != b; }, rows),
        Make<bool, T, T>(ops[3], [](T a, T b) { return a != b; }, rows),
        Make<bool, T, T>(ops[4], lt, rows),
        Make<bool, T, T>(ops[5], [&](T a, T b) { return unord(a, b) || a < b; }, rows),
        Make<bool, T, T>(ops[6], gt, rows),
        Make<bool, T, T>(ops[7], [&](T a, T b) { return unord(a, b) || a > b; }, rows),
        Make<bool, T, T>(ops[8], le, rows),
        Make<bool, T, T>(ops[9], [&](T a, T b) { return unord(a, b) || a <= b; }, rows),
        Make<bool, T, T>(ops[10], ge, rows),
        Make<bool, T, T>(ops[11], [&](T a, T b) { return unord(a, b) || a >= b; }, rows),
    };
}

// fmin returns the other operand when one is NaN, so nesting two calls gives the minimum of
// whichever operands are numbers: NaN, 2, 5 gives 2.
F MinNum(F a, F b) {
    return std::fmin(a, b);
}
// The same NaN rule for the maximum: 3, NaN, 1 gives 3.
F MaxNum(F a, F b) {
    return std::fmax(a, b);
}

// Covers the 32-bit float opcodes in one module. Cases without a tolerance must match exactly,
// including the sign of zero; those with one are operations such as division, square root and the
// transcendentals, where devices are allowed some error.
TEST_F(EmitArithVulkan, Float32AgainstLibm) {
    // Negative zero is here for FPAbs32 and FPNeg32: both must turn it into +0, and a negation
    // written as 0 - x fails on +0 rather than here.
    const std::vector<std::tuple<F>> signs{{-2.5f}, {3.0f}, {-0.0f}};
    // The last pair reaches the extremes: its sum cancels to 0 and its product overflows to
    // -infinity, which the exact comparison still accepts.
    const std::vector<std::tuple<F, F>> pairs{{1.5f, 2.25f}, {-3.0f, 0.5f}, {1e30f, -1e30f}};
    // Three of the rows put a NaN in the first, second and third operand in turn, since a nested
    // min or max treats its positions differently.
    const std::vector<std::tuple<F, F, F>> triples{
        {1.0f, 5.0f, 3.0f}, {NaN, 2.0f, 5.0f}, {7.0f, -1.0f, 0.0f}, {3.0f, NaN, 1.0f}, {2.0f, 9.0f, NaN}};
    // 2.5 and 3.5 are ties that round to the even values 2 and 4, and -0.5 rounds to -0, whose
    // sign the zero tolerance checks.
    const std::vector<std::tuple<F>> rounding{{2.5f}, {3.5f}, {-1.25f}, {-0.5f}, {0.75f}};
    std::vector<Case> cases{
        Make<F, F>(Op::FPAbs32, [](F a) { return std::fabs(a); }, signs),
        Make<F, F>(Op::FPNeg32, [](F a) { return -a; }, signs),
        Make<F, F, F>(Op::FPAdd32, [](F a, F b) { return a + b; }, pairs),
        Make<F, F, F>(Op::FPSub32, [](F a, F b) { return a - b; }, pairs),
        Make<F, F, F>(Op::FPMul32, [](F a, F b) { return a * b; }, pairs),
        Make<F, F, F>(Op::FPDiv32, [](F a, F b) { return a / b; }, {{7.0f, 2.0f}, {1.0f, 3.0f}}, 1e-6),
        Make<F, F, F, F>(Op::FPFma32, [](F a, F b, F c) { return std::fma(a, b, c); }, {{2.0f, 3.0f, 1.0f}}),
        Make<F, F, F>(Op::FPMax32, MaxNum, pairs),
        Make<F, F, F>(Op::FPMin32, MinNum, pairs),
        Make<F, F, F, F>(Op::FPMinTri32, [](F a, F b, F c) { return MinNum(a, MinNum(b, c)); }, triples),
        Make<F, F, F, F>(Op::FPMaxTri32, [](F a, F b, F c) { return MaxNum(a, MaxNum(b, c)); }, triples),
        Make<F, F, F, F>(
            Op::FPMedTri32,
            [](F a, F b, F c) {
                // With a NaN operand the expected median is the minimum of the remaining numbers:
                // 2, 9, NaN gives 2.
                if (std::isnan(a) || std::isnan(b) || std::isnan(c)) {
                    return MinNum(a, MinNum(b, c));
                }
                // The median of three from pairwise min and max. For 1, 5, 3 it is max(1, min(5,
                // 3)) = 3; for 7, -1, 0 it is max(-1, min(7, 0)) = 0.
                return std::max(std::min(a, b), std::min(std::max(a, b), c));
            },
            triples),
        Make<F, F>(Op::FPRecip32, [](F a) { return 1.0f / a; }, {{4.0f}, {-0.5f}, {3.0f}}, 1e-6),
        Make<F, F>(Op::FPRecipSqrt32, [](F a) { return 1.0f / std::sqrt(a); }, {{4.0f}, {2.0f}}, 1e-5),
        Make<F, F>(Op::FPSqrt, [](F a) { return std::sqrt(a); }, {{9.0f}, {2.0f}}, 1e-6),
        // Operands in revolutions.
        Make<F, F>(Op::FPSin, [](F a) { return std::sin(a * 2 * std::numbers::pi_v<F>); },
                   {{0.25f}, {0.0f}, {-0.125f}}, 1e-3),
        Make<F, F>(Op::FPCos, [](F a) { return std::cos(a * 2 * std::numbers::pi_v<F>); },
                   {{0.5f}, {0.0f}, {0.125f}}, 1e-3),
        Make<F, F>(Op::FPExp2, [](F a) { return std::exp2(a); }, {{3.0f}, {-1.0f}, {0.5f}}, 1e-5),
        Make<F, F>(Op::FPLog2, [](F a) { return std::log2(a); }, {{8.0f}, {0.5f}, {10.0f}}, 1e-5),
        Make<F, F, F>(Op::FPPow, [](F a, F b) { return std::pow(a, b); }, {{2.0f, 10.0f}, {9.0f, 0.5f}}, 1e-4),
        Make<F, F, S>(Op::FPLdexp, [](F a, S e) { return std::ldexp(a, e); }, {{1.5f, 3}, {1.0f, -1}}),
        Make<F, F>(Op::FPSaturate32, [](F a) { return std::isnan(a) ? 0.0f : std::clamp(a, 0.0f, 1.0f); },
                   {{1.5f}, {-0.5f}, {NaN}, {0.25f}}),
        Make<F, F, F, F>(Op::FPClamp32, [](F v, F lo, F hi) { return std::clamp(v, lo, hi); },
                         {{5.0f, 0.0f, 2.0f}, {-1.0f, 0.0f, 2.0f}, {1.0f, 0.0f, 2.0f}}),
        Make<F, F>(Op::FPRoundEven32, [](F a) { return std::nearbyint(a); }, rounding),
        Make<F, F>(Op::FPFloor32, [](F a) { return std::floor(a); }, rounding),
        Make<F, F>(Op::FPCeil32, [](F a) { return std::ceil(a); }, rounding),
        Make<F, F>(Op::FPTrunc32, [](F a) { return std::trunc(a); }, rounding),
        Make<F, F>(Op::FPFract32, [](F a) { return a - std::floor(a); }, rounding),
        Make<F, F>(Op::FPFrexpSig32, [](F a) { int e; return std::frexp(a, &e); }, {{8.0f}, {3.0f}, {-0.375f}}),
        Make<u32, F>(Op::FPFrexpExp32, [](F a) { int e; std::frexp(a, &e); return static_cast<u32>(e); },
                     {{8.0f}, {3.0f}, {0.375f}}),
        Make<bool, F>(Op::FPIsNan32, [](F a) { return std::isnan(a); }, {{NaN}, {Inf}, {1.0f}}),
        Make<bool, F>(Op::FPIsInf32, [](F a) { return std::isinf(a); }, {{NaN}, {-Inf}, {1.0f}}),
    };
    // The order of this list is fixed by the indices in CompareCases: each relation as an ordered
    // and unordered pair.
    const auto compares = CompareCases<F>(
        {Op::FPOrdEqual32, Op::FPUnordEqual32, Op::FPOrdNotEqual32, Op::FPUnordNotEqual32, Op::FPOrdLessThan32,
         Op::FPUnordLessThan32, Op::FPOrdGreaterThan32, Op::FPUnordGreaterThan32, Op::FPOrdLessThanEqual32,
         Op::FPUnordLessThanEqual32, Op::FPOrdGreaterThanEqual32, Op::FPUnordGreaterThanEqual32},
        NaN);
    cases.insert(cases.end(), compares.begin(), compares.end());
    // Comparisons join the same vector as the arithmetic, so the whole family is emitted,
    // validated and run as one module.
    RunCases(vk, profile, cases);
}

TEST_F(EmitArithVulkan, Float64AgainstTheHost) {
    const std::vector<std::tuple<D>> signs{{-2.5}, {3.0}, {-0.0}};
    // The second pair has an operand of 1e-300, which would become zero if any step went through
    // 32-bit floats. 0.1 and 0.2 have no exact sum or product, so they test the final rounding
    // bit.
    const std::vector<std::tuple<D, D>> pairs{{1.5, 2.25}, {-3.0, 1e-300}, {0.1, 0.2}};
    // Ties either side of zero and of an even whole, zeros and sub-half values whose sign must stay, and
    // the last doubles that have a fraction (2^52 - 0.5, 2^51 + 0.5 and 1.5) next to the first that do not.
    constexpr D Two52 = 4503599627370496.0;
    // 0.49999999999999994 catches rounding by adding 0.5 and flooring, as that sum becomes 1.0
    // while the answer is 0. Two52 - 0.5 is a tie that goes up to the even 2^52, and 2^51 + 0.5
    // one that goes down to 2^51. For -infinity the host's a - floor(a) is NaN, so FPFract64 must
    // give NaN too.
    const std::vector<std::tuple<D>> rounding{
        {2.5},          {3.5},          {-1.25},         {-0.5},        {0.75},        {0.5},
        {1.5},          {-2.5},         {-3.5},          {-0.4},        {0.49999999999999994},
        {-0.0},         {Two52 - 0.5},  {Two52 / 2 + 0.5}, {Two52 / 2 + 1.5}, {-(Two52 - 1.5)},
        {Two52},        {Two52 + 1.0},  {-HUGE_VAL},     {1e300},       {NaN64}};
    // Here even division and reciprocal are compared exactly; the reciprocal square root alone has
    // a tolerance. In FPSaturate64 a NaN must become 0, which the lambda tests first because
    // std::clamp would return the NaN.
    std::vector<Case> cases{
        Make<D, D>(Op::FPAbs64, [](D a) { return std::fabs(a); }, signs),
        Make<D, D>(Op::FPNeg64, [](D a) { return -a; }, signs),
        Make<D, D, D>(Op::FPAdd64, [](D a, D b) { return a + b; }, pairs),
        Make<D, D, D>(Op::FPMul64, [](D a, D b) { return a * b; }, pairs),
        Make<D, D, D>(Op::FPDiv64, [](D a, D b) { return a / b; }, {{7.0, 2.0}, {1.0, 3.0}}),
        Make<D, D, D, D>(Op::FPFma64, [](D a, D b, D c) { return std::fma(a, b, c); }, {{2.0, 3.0, 1.0}}),
        Make<D, D, D>(Op::FPMax64, [](D a, D b) { return std::fmax(a, b); }, pairs),
        Make<D, D, D>(Op::FPMin64, [](D a, D b) { return std::fmin(a, b); }, pairs),
        Make<D, D>(Op::FPRecip64, [](D a) { return 1.0 / a; }, {{4.0}, {3.0}}),
        Make<D, D>(Op::FPRecipSqrt64, [](D a) { return 1.0 / std::sqrt(a); }, {{4.0}, {2.0}}, 1e-12),
        Make<D, D>(Op::FPSaturate64, [](D a) { return std::isnan(a) ? 0.0 : std::clamp(a, 0.0, 1.0); },
                   {{1.5}, {-0.5}, {NaN64}, {0.25}}),
        Make<D, D, D, D>(Op::FPClamp64, [](D v, D lo, D hi) { return std::clamp(v, lo, hi); },
                         {{5.0, 0.0, 2.0}, {-1.0, 0.0, 2.0}}),
        Make<D, D>(Op::FPRoundEven64, [](D a) { return std::nearbyint(a); }, rounding),
        Make<D, D>(Op::FPFloor64, [](D a) { return std::floor(a); }, rounding),
        Make<D, D>(Op::FPCeil64, [](D a) { return std::ceil(a); }, rounding),
        Make<D, D>(Op::FPTrunc64, [](D a) { return std::trunc(a); }, rounding),
        Make<D, D>(Op::FPFract64, [](D a) { return a - std::floor(a); }, rounding),
        Make<D, D>(Op::FPFrexpSig64, [](D a) { int e; return std::frexp(a, &e); }, {{8.0}, {1e300}}),
        Make<u32, D>(Op::FPFrexpExp64, [](D a) { int e; std::frexp(a, &e); return static_cast<u32>(e); },
                     {{8.0}, {1e300}, {1e-300}}),
        Make<bool, D>(Op::FPIsNan64, [](D a) { return std::isnan(a); }, {{NaN64}, {1.0}}),
        Make<bool, D>(Op::FPIsInf64, [](D a) { return std::isinf(a); }, {{-HUGE_VAL}, {1e308}}),
    };
    // The same relation order as in the 32-bit test, with a 64-bit NaN for the unordered rows.
    const auto compares = CompareCases<D>(
        {Op::FPOrdEqual64, Op::FPUnordEqual64, Op::FPOrdNotEqual64, Op::FPUnordNotEqual64, Op::FPOrdLessThan64,
         Op::FPUnordLessThan64, Op::FPOrdGreaterThan64, Op::FPUnordGreaterThan64, Op::FPOrdLessThanEqual64,
         Op::FPUnordLessThanEqual64, Op::FPOrdGreaterThanEqual64, Op::FPUnordGreaterThanEqual64},
        NaN64);
    cases.insert(cases.end(), compares.begin(), compares.end());
    RunCases(vk, profile, cases);
}

// ---- Integer ----

std::vector<Case> TriCases() {
    // 0xFFFFFFFF and 0x80000000 separate the signed from the unsigned forms: for the second row
    // the signed minimum is -1 and the unsigned one is 1, and the medians are 1 and 2. The third
    // row repeats a value, so the median equals the maximum in signed order.
    const std::vector<std::tuple<u32, u32, u32>> rows{
        {5, 1, 3}, {0xFFFFFFFFu, 1, 2}, {7, 0x80000000u, 7}, {2, 9, 4}};
    // Operands travel as u32 and are reinterpreted only inside the signed lambdas; Make converts
    // the s32 result back to the same bits.
    const auto s = [](u32 v) { return static_cast<s32>(v); };
    return {
        Make<u32, u32, u32, u32>(Op::SMinTri32, [&](u32 a, u32 b, u32 c) { return std::min({s(a), s(b), s(c)}); },
                                 rows),
        Make<u32, u32, u32, u32>(Op::UMinTri32, [](u32 a, u32 b, u32 c) { return std::min({a, b, c}); }, rows),
        Make<u32, u32, u32, u32>(Op::SMaxTri32, [&](u32 a, u32 b, u32 c) { return std::max({s(a), s(b), s(c)}); },
                                 rows),
        Make<u32, u32, u32, u32>(Op::UMaxTri32, [](u32 a, u32 b, u32 c) { return std::max({a, b, c}); }, rows),
        Make<u32, u32, u32, u32>(Op::SMedTri32,
                                 [&](u32 a, u32 b, u32 c) {
                                     // The min and max construction of the float median, on signed
                                     // values: -1, 1, 2 gives max(-1, min(1, 2)) = 1.
                                     return std::max(std::min(s(a), s(b)), std::min(std::max(s(a), s(b)), s(c)));
                                 },
                                 rows),
        Make<u32, u32, u32, u32>(
            Op::UMedTri32, [](u32 a, u32 b, u32 c) { return std::max(std::min(a, b), std::min(std::max(a, b), c)); },
            rows),
    };
}

// Shared by the general integer test and the workaround test. The extra row has its lower bound
// above its upper one, for which the extended clamp instructions leave the result undefined, so it
// must be requested only where the emitter is known to use another sequence.
std::vector<Case> ClampCases(bool min_above_max) {
    // The bits of -5 distinguish the two forms: signed they clamp up to 0, but unsigned they are
    // 0xFFFFFFFB and clamp down to 10.
    std::vector<std::tuple<u32, u32, u32>> rows{{static_cast<u32>(-5), 0, 10}, {4, 0, 10}, {11, 0, 10}};
    if (min_above_max) {
        // Here the order of the two steps shows: limiting 5 to the upper bound 0 and then raising
        // it to the lower bound 10 gives 10, while the reverse order would give 0.
        rows.push_back({5, 10, 0});
    }
    return {
        Make<u32, u32, u32, u32>(
            Op::SClamp32,
            [](u32 v, u32 lo, u32 hi) {
                // The upper bound is applied first and the lower one last, so the lower bound wins
                // if they cross. With ordered bounds either order gives the same value.
                return std::max(std::min(static_cast<s32>(v), static_cast<s32>(hi)), static_cast<s32>(lo));
            },
            rows),
        Make<u32, u32, u32, u32>(
            Op::UClamp32, [](u32 v, u32 lo, u32 hi) { return std::max(std::min(v, hi), lo); }, rows),
    };
}

TEST_F(EmitArithVulkan, Integer32AgainstTheHost) {
    const auto s = [](u32 v) { return static_cast<s32>(v); };
    // No second operand is zero, because the same pairs feed the divisions. 0xFFFFFFF9 is -7 when
    // signed, so dividing by 3 gives -2, but 1431655763 unsigned. 0x10000 times itself is 2^32,
    // whose low word is 0.
    const std::vector<std::tuple<u32, u32>> pairs{{7, 2}, {0xFFFFFFF9u, 3}, {0x80000000u, 2}, {0x10000, 0x10000}};
    // Zero and all ones are the special inputs of the bit searches; 0x80000000 and 1 place a
    // single bit at either end.
    const std::vector<std::tuple<u32>> singles{{0}, {1}, {12}, {0x80000000u}, {0xFFFFFFFFu}, {0x00F0F000u}};
    // Counts stay below 32, since a shift by the full width or more is undefined in both C++ and
    // SPIR-V. 0xF0000000 >> 4 gives 0x0F000000 logically and 0xFF000000 arithmetically.
    const std::vector<std::tuple<u32, u32>> shifts{{0x80000001u, 1}, {0xF0000000u, 4}, {5, 31}};
    // Bit index counted from the least significant end, with all ones for zero: 12 has 28 leading
    // zeros, so the answer is 3. The FindSMsb32 case reuses it after inverting negative inputs.
    const auto msb = [](u32 v) { return v == 0 ? 0xFFFFFFFFu : 31u - std::countl_zero(v); };
    // Results are compared bit for bit. The high-word multiplications widen before multiplying:
    // 0xFFFFFFFF times 1 has the high word 0xFFFFFFFF when signed and 0 when unsigned. Negation is
    // written as 0u - a and IAbs32 goes through s64, which avoids signed overflow on the host.
    std::vector<Case> cases{
        Make<u32, u32, u32>(Op::IAdd32, [](u32 a, u32 b) { return a + b; }, pairs),
        Make<u32, u32, u32>(Op::ISub32, [](u32 a, u32 b) { return a - b; }, pairs),
        Make<u32, u32, u32>(Op::IMul32, [](u32 a, u32 b) { return a * b; }, pairs),
        Make<u32, u32, u32>(Op::SMulHi, [&](u32 a, u32 b) { return static_cast<u32>((s64{s(a)} * s(b)) >> 32); },
                            {{0xFFFFFFFFu, 1}, {0x10000, 0x10000}, {0x80000000u, 2}, {0x80000000u, 0x80000000u}}),
        Make<u32, u32, u32>(Op::UMulHi, [](u32 a, u32 b) { return static_cast<u32>((u64{a} * b) >> 32); },
                            {{0xFFFFFFFFu, 1}, {0x10000, 0x10000}, {0x80000000u, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu}}),
        Make<u32, u32, u32>(Op::SDiv32, [&](u32 a, u32 b) { return s(a) / s(b); }, pairs),
        Make<u32, u32, u32>(Op::UDiv32, [](u32 a, u32 b) { return a / b; }, pairs),
        // Vulkan leaves the remainder of negative operands undefined.
        Make<u32, u32, u32>(Op::SMod32, [&](u32 a, u32 b) { return s(a) % s(b); }, {{7, 3}, {9, 4}, {2, 5}}),
        Make<u32, u32, u32>(Op::UMod32, [](u32 a, u32 b) { return a % b; }, pairs),
        Make<u32, u32>(Op::INeg32, [](u32 a) { return 0u - a; }, singles),
        Make<u32, u32>(Op::IAbs32, [&](u32 a) { return static_cast<u32>(std::abs(s64{s(a)})); },
                       {{static_cast<u32>(-5)}, {5}, {0}}),
        Make<u32, u32, u32>(Op::ShiftLeftLogical32, [](u32 a, u32 b) { return a << b; }, shifts),
        Make<u32, u32, u32>(Op::ShiftRightLogical32, [](u32 a, u32 b) { return a >> b; }, shifts),
        Make<u32, u32, u32>(Op::ShiftRightArithmetic32, [&](u32 a, u32 b) { return s(a) >> b; }, shifts),
        Make<u32, u32, u32>(Op::BitwiseAnd32, [](u32 a, u32 b) { return a & b; }, pairs),
        Make<u32, u32, u32>(Op::BitwiseOr32, [](u32 a, u32 b) { return a | b; }, pairs),
        Make<u32, u32, u32>(Op::BitwiseXor32, [](u32 a, u32 b) { return a ^ b; }, pairs),
        Make<u32, u32>(Op::BitwiseNot32, [](u32 a) { return ~a; }, singles),
        Make<u32, u32, u32, u32, u32>(
            Op::BitFieldInsert32,
            [](u32 base, u32 insert, u32 offset, u32 count) {
                // A count of 32 is handled apart because 1u << 32 is undefined. Offset 4 and count
                // 8 give the mask 0xFF0, so inserting 0 into all ones leaves 0xFFFFF00F.
                const u32 mask = (count == 32 ? ~0u : (1u << count) - 1) << offset;
                // The mask is applied after the shift, which drops insert bits beyond `count`. For
                // the last row, 0xABCD goes into bits 8 to 23 of 0x12345678 and gives 0x12ABCD78.
                return (base & ~mask) | ((insert << offset) & mask);
            },
            {{0xFFFFFFFFu, 0, 4, 8}, {0, 0x1F, 28, 4}, {0x12345678u, 0xABCD, 8, 16}}),
        Make<u32, u32, u32, u32>(
            Op::BitFieldSExtract,
            [&](u32 base, u32 offset, u32 count) { return s(base << (32 - offset - count)) >> (32 - count); },
            {{0x00000F00u, 8, 4}, {0x00000700u, 8, 4}, {0x80000000u, 31, 1}}),
        Make<u32, u32, u32, u32>(
            Op::BitFieldUExtract, [](u32 base, u32 offset, u32 count) { return (base >> offset) & ((1u << count) - 1); },
            {{0x00000F00u, 8, 4}, {0xDEADBEEFu, 16, 16}}),
        Make<u32, u32>(Op::BitReverse32, [](u32 a) {
            u32 r = 0;
            for (int i = 0; i < 32; ++i) {
                // Moves bit i to position 31 - i: 12 has bits 2 and 3 set, which become 29 and 28,
                // so the result is 0x30000000.
                r |= ((a >> i) & 1) << (31 - i);
            }
            return r;
        }, singles),
        Make<u32, u32>(Op::BitCount32, [](u32 a) { return static_cast<u32>(std::popcount(a)); }, singles),
        // The most significant bit that differs from the sign; -1 for 0 and -1.
        Make<u32, u32>(Op::FindSMsb32, [&](u32 a) { return msb(s(a) < 0 ? ~a : a); }, singles),
        Make<u32, u32>(Op::FindUMsb32, msb, singles),
        Make<u32, u32>(Op::FindILsb32, [](u32 a) { return a == 0 ? 0xFFFFFFFFu : std::countr_zero(a); }, singles),
        Make<u32, u32, u32>(Op::SMin32, [&](u32 a, u32 b) { return std::min(s(a), s(b)); }, pairs),
        Make<u32, u32, u32>(Op::UMin32, [](u32 a, u32 b) { return std::min(a, b); }, pairs),
        Make<u32, u32, u32>(Op::SMax32, [&](u32 a, u32 b) { return std::max(s(a), s(b)); }, pairs),
        Make<u32, u32, u32>(Op::UMax32, [](u32 a, u32 b) { return std::max(a, b); }, pairs),
    };
    // The equal pair separates strict from inclusive relations. In the last row 0xFFFFFFFF is -1
    // when signed and thus less than 1, but the largest value when unsigned.
    const std::vector<std::tuple<u32, u32>> order{{1, 2}, {2, 1}, {2, 2}, {0xFFFFFFFFu, 1}};
    // Each lambda has a type of its own, so std::function is needed to hold them in one table.
    // Those capturing `s` by reference are valid as long as this test body runs.
    const std::pair<Op, std::function<bool(u32, u32)>> compares[] = {
        {Op::SLessThan32, [&](u32 a, u32 b) { return s(a) < s(b); }},
        {Op::ULessThan32, [](u32 a, u32 b) { return a < b; }},
        {Op::SLessThanEqual32, [&](u32 a, u32 b) { return s(a) <= s(b); }},
        {Op::ULessThanEqual32, [](u32 a, u32 b) { return a <= b; }},
        {Op::SGreaterThan32, [&](u32 a, u32 b) { return s(a) > s(b); }},
        {Op::UGreaterThan32, [](u32 a, u32 b) { return a > b; }},
        {Op::SGreaterThanEqual32, [&](u32 a, u32 b) { return s(a) >= s(b); }},
        {Op::UGreaterThanEqual32, [](u32 a, u32 b) { return a >= b; }},
        {Op::IEqual32, [](u32 a, u32 b) { return a == b; }},
        {Op::INotEqual32, [](u32 a, u32 b) { return a != b; }},
    };
    // Make evaluates the function for every row at once, so the cases don't depend on the table
    // afterwards.
    for (const auto& [op, fn] : compares) {
        cases.push_back(Make<bool, u32, u32>(op, fn, order));
    }
    const auto tri = TriCases();
    cases.insert(cases.end(), tri.begin(), tri.end());
    // Without the row whose bounds cross, because the profile here is the device's own and may
    // lead to the extended clamp instructions.
    const auto clamps = ClampCases(false);
    cases.insert(cases.end(), clamps.begin(), clamps.end());
    RunCases(vk, profile, cases);
}

TEST_F(EmitArithVulkan, ClampWorkaroundAppliesTheMaximumFirst) {
    // Has to be set before RunCases, where the module is emitted. With the flag on, the row {5,
    // 10, 0} must give 10 in both the signed and the unsigned form.
    profile.has_broken_spirv_clamp = true;
    RunCases(vk, profile, ClampCases(true));
}

TEST_F(EmitArithVulkan, Integer64AgainstTheHost) {
    // Values that need both words: all ones plus 1 carries through to 0, and 0x123456789 times
    // 2^32 keeps only its low 64 bits, 0x2345678900000000.
    const std::vector<std::tuple<u64, u64>> pairs{
        {u64{1} << 40, 3}, {0xFFFFFFFFFFFFFFFFull, 1}, {0x123456789ull, 0x100000000ull}};
    // 2^40 has its only bit in the high word, so both bit searches must return 40; 5 and 12 have
    // bits in the low word alone. Code that looks at one word only fails on one kind or the other.
    const std::vector<std::tuple<u64>> singles{{0}, {u64{1} << 40}, {5}, {12}, {0xFFFFFFFFFFFFFFFFull},
                                               {0x8000000000000000ull}};
    // The count is a 32-bit operand although the value has 64 bits. A shift of 36 goes further
    // than one word: 0xF000000000000000 becomes 0xF000000 logically and 0xFFFFFFFFFF000000
    // arithmetically.
    const std::vector<std::tuple<u64, u32>> shifts{{0x8000000000000001ull, 1}, {0xF000000000000000ull, 36}};
    const auto s = [](u64 v) { return static_cast<s64>(v); };
    std::vector<Case> cases{
        Make<u64, u64, u64>(Op::IAdd64, [](u64 a, u64 b) { return a + b; }, pairs),
        Make<u64, u64, u64>(Op::ISub64, [](u64 a, u64 b) { return a - b; }, pairs),
        Make<u64, u64, u64>(Op::IMul64, [](u64 a, u64 b) { return a * b; }, pairs),
        Make<u64, u64>(Op::INeg64, [](u64 a) { return 0 - a; }, singles),
        Make<u64, u64, u32>(Op::ShiftLeftLogical64, [](u64 a, u32 b) { return a << b; }, shifts),
        Make<u64, u64, u32>(Op::ShiftRightLogical64, [](u64 a, u32 b) { return a >> b; }, shifts),
        Make<u64, u64, u32>(Op::ShiftRightArithmetic64, [&](u64 a, u32 b) { return s(a) >> b; }, shifts),
        Make<u64, u64, u64>(Op::BitwiseAnd64, [](u64 a, u64 b) { return a & b; }, pairs),
        Make<u64, u64, u64>(Op::BitwiseOr64, [](u64 a, u64 b) { return a | b; }, pairs),
        Make<u64, u64, u64>(Op::BitwiseXor64, [](u64 a, u64 b) { return a ^ b; }, pairs),
        Make<u64, u64>(Op::BitwiseNot64, [](u64 a) { return ~a; }, singles),
        Make<u64, u64, u64, u32, u32>(
            Op::BitFieldInsert64,
            [](u64 base, u64 insert, u32 offset, u32 count) {
                // As in the 32-bit case the full width needs its own branch, and the row with
                // count 64 takes it, replacing the base by 5. A count of 0 gives an empty mask and
                // leaves 0x1234 unchanged. Offset 28 with count 8 straddles the word boundary,
                // giving 0xFFFFFFF00FFFFFFF.
                const u64 mask = (count == 64 ? ~u64{0} : (u64{1} << count) - 1) << offset;
                return (base & ~mask) | ((insert << offset) & mask);
            },
            {{0xFFFFFFFFFFFFFFFFull, 0, 28, 8}, {0, 0x3F, 60, 4}, {0x1234, 0xABCDEF012ull, 16, 40},
             {0x1234, 5, 0, 64}, {0x1234, 5, 3, 0}}),
        Make<u32, u64>(Op::BitCount64, [](u64 a) { return static_cast<u32>(std::popcount(a)); }, singles),
        Make<u32, u64>(Op::FindUMsb64, [](u64 a) { return a == 0 ? 0xFFFFFFFFu : 63u - std::countl_zero(a); },
                       singles),
        Make<u32, u64>(Op::FindILsb64, [](u64 a) { return a == 0 ? 0xFFFFFFFFu : std::countr_zero(a); },
                       singles),
        Make<u64, u32>(Op::ConvertU64U32, [](u32 a) { return u64{a}; }, {{0xFFFFFFFFu}, {7}}),
    };
    // The last row catches a comparison of low words only: 2^32 has the low word 0, which would
    // look smaller than 1.
    const std::vector<std::tuple<u64, u64>> order{{1, 2}, {2, 1}, {2, 2}, {0xFFFFFFFFFFFFFFFFull, 1},
                                                  {0x100000000ull, 1}};
    // Pairs of signed and unsigned relations; equality needs one form, as it doesn't depend on the
    // sign.
    const std::pair<Op, std::function<bool(u64, u64)>> compares[] = {
        {Op::SLessThan64, [&](u64 a, u64 b) { return s(a) < s(b); }},
        {Op::ULessThan64, [](u64 a, u64 b) { return a < b; }},
        {Op::SLessThanEqual64, [&](u64 a, u64 b) { return s(a) <= s(b); }},
        {Op::ULessThanEqual64, [](u64 a, u64 b) { return a <= b; }},
        {Op::SGreaterThan64, [&](u64 a, u64 b) { return s(a) > s(b); }},
        {Op::UGreaterThan64, [](u64 a, u64 b) { return a > b; }},
        {Op::SGreaterThanEqual64, [&](u64 a, u64 b) { return s(a) >= s(b); }},
        {Op::UGreaterThanEqual64, [](u64 a, u64 b) { return a >= b; }},
        {Op::IEqual64, [](u64 a, u64 b) { return a == b; }},
        {Op::INotEqual64, [](u64 a, u64 b) { return a != b; }},
    };
    // Results are bool, stored as a single word, although the operands take two words each.
    for (const auto& [op, fn] : compares) {
        cases.push_back(Make<bool, u64, u64>(op, fn, order));
    }
    RunCases(vk, profile, cases);
}

TEST_F(EmitArithVulkan, LogicalAndSelect) {
    // All four combinations, so the three binary operators are tested completely.
    const std::vector<std::tuple<bool, bool>> truth{{false, false}, {false, true}, {true, false}, {true, true}};
    // The condition is the first operand of a select and the value for true the second. Each
    // select runs with both conditions on otherwise equal operands; the 64-bit values 2^40 and 3
    // differ in both words, so a half taken from the wrong side shows.
    RunCases(vk, profile,
             {
                 Make<bool, bool, bool>(Op::LogicalOr, [](bool a, bool b) { return a || b; }, truth),
                 Make<bool, bool, bool>(Op::LogicalAnd, [](bool a, bool b) { return a && b; }, truth),
                 Make<bool, bool, bool>(Op::LogicalXor, [](bool a, bool b) { return a != b; }, truth),
                 Make<bool, bool>(Op::LogicalNot, [](bool a) { return !a; }, {{false}, {true}}),
                 Make<bool, bool, bool, bool>(Op::SelectU1, [](bool c, bool a, bool b) { return c ? a : b; },
                                              {{true, true, false}, {false, true, false}}),
                 Make<u32, bool, u32, u32>(Op::SelectU32, [](bool c, u32 a, u32 b) { return c ? a : b; },
                                           {{true, 5, 9}, {false, 5, 9}}),
                 Make<F, bool, F, F>(Op::SelectF32, [](bool c, F a, F b) { return c ? a : b; },
                                     {{true, 1.5f, -2.0f}, {false, 1.5f, -2.0f}}),
                 Make<u64, bool, u64, u64>(Op::SelectU64, [](bool c, u64 a, u64 b) { return c ? a : b; },
                                           {{true, u64{1} << 40, 3}, {false, u64{1} << 40, 3}}),
             });
}

// ---- Conversions, packing and composites ----

__attribute__((target("f16c"))) u32 HalfBits(float v) {
    // Converts with F16C, rounding to nearest even: 1/3 becomes 0x3555 and 65504, the largest
    // finite half, 0x7BFF. The target attribute enables the instruction for this function alone,
    // so the file builds without a global flag, but the CPU running the test must have it.
    return _cvtss_sh(v, _MM_FROUND_TO_NEAREST_INT);
}
// The reverse conversion, exact for finite values because every half fits in a float.
__attribute__((target("f16c"))) float HalfValue(u32 bits) {
    // The cast keeps the low 16 bits, so callers may pass a whole packed word to get its first
    // half.
    return _cvtsh_ss(static_cast<u16>(bits));
}

TEST_F(EmitArithVulkan, ConversionsAndSmallWidths) {
    // -3.7 and 3.7 show truncation towards zero when converted to integers, and 65504 is the
    // largest value that stays finite as a half.
    const std::vector<std::tuple<F>> floats{{-3.7f}, {3.7f}, {0.0f}, {65504.0f}, {1.0f / 3.0f}};
    const std::vector<std::tuple<D>> doubles{{-3.7}, {3.7}, {1e9}};
    // Picked for the 8 and 16-bit boundaries. 0x12345 must lose its upper bits, giving 0x2345 or
    // 0x45; 0x80 sign-extends to -128 from 8 bits but stays 128 from 16; 0x8000 is negative only
    // for 16 bits.
    const std::vector<std::tuple<u32>> words{{0x8000}, {0x12345}, {0xFF}, {0x80}, {0x7F}, {0xFFFFFFFFu}};
    // Inputs of the float to integer cases stay inside the target range, since the host cast is
    // undefined outside it: 4e9 fits u32 but not s32, so it appears only for the former. 16777217
    // is 2^24 + 1, which rounds to 16777216 as a float and is exact as a double.
    RunCases(vk, profile,
             {
                 Make<u32, F>(Op::ConvertS32F32, [](F a) { return static_cast<s32>(a); }, {{-3.7f}, {3.7f}}),
                 Make<u32, D>(Op::ConvertS32F64, [](D a) { return static_cast<s32>(a); }, doubles),
                 Make<u32, F>(Op::ConvertU32F32, [](F a) { return static_cast<u32>(a); }, {{3.7f}, {4e9f}}),
                 Make<u32, F>(Op::ConvertF16F32, HalfBits, floats),
                 Make<F, u32>(Op::ConvertF32F16, HalfValue, {{0x3C00}, {0xC000}, {0x3555}, {0x7BFF}}),
                 Make<F, D>(Op::ConvertF32F64, [](D a) { return static_cast<F>(a); }, doubles),
                 Make<D, F>(Op::ConvertF64F32, [](F a) { return static_cast<D>(a); }, floats),
                 Make<F, S>(Op::ConvertF32S32, [](S a) { return static_cast<F>(a); }, {{-7}, {16777217}}),
                 Make<F, u32>(Op::ConvertF32U32, [](u32 a) { return static_cast<F>(a); }, {{0xFFFFFFFFu}, {7}}),
                 Make<D, S>(Op::ConvertF64S32, [](S a) { return static_cast<D>(a); }, {{-7}, {16777217}}),
                 Make<D, u32>(Op::ConvertF64U32, [](u32 a) { return static_cast<D>(a); }, {{0xFFFFFFFFu}}),
                 Make<F, u32>(Op::ConvertF32U16, [](u32 a) { return static_cast<F>(a & 0xFFFF); }, words),
                 Make<u32, u32>(Op::ConvertU16U32, [](u32 a) { return a & 0xFFFF; }, words),
                 Make<u32, u32>(Op::ConvertU32U16, [](u32 a) { return a & 0xFFFF; }, words),
                 Make<u32, u32>(Op::ConvertU8U32, [](u32 a) { return a & 0xFF; }, words),
                 Make<u32, u32>(Op::ConvertU32U8, [](u32 a) { return a & 0xFF; }, words),
                 Make<u32, u32>(Op::ConvertS32S8, [](u32 a) { return static_cast<s32>(static_cast<s8>(a)); }, words),
                 Make<u32, u32>(Op::ConvertS32S16, [](u32 a) { return static_cast<s32>(static_cast<s16>(a)); },
                                words),
                 Make<u32, u32>(Op::BitCastU16F16, [](u32 a) { return a & 0xFFFF; }, {{0x3C00}, {0xFC00}}),
                 Make<u32, u32>(Op::BitCastF16U16, [](u32 a) { return a & 0xFFFF; }, {{0x3C00}, {0x8001}}),
             });
}

u32 Unorm(float v, float scale) {
    // Clamps before scaling, so -1 gives 0 and 2 gives the full scale. lround takes ties away from
    // zero; 0.25 * 65535 = 16383.75 becomes 16384.
    return static_cast<u32>(std::lround(std::clamp(v, 0.0f, 1.0f) * scale));
}
u32 Snorm(float v, float scale, u32 bits) {
    // The mask cuts the two's complement value to its field so it can be or-ed with its
    // neighbours: -1 at scale 32767 is -32767, stored as 0x8001. `bits` must be below 32 for the
    // mask's shift.
    return static_cast<u32>(std::lround(std::clamp(v, -1.0f, 1.0f) * scale)) & ((1u << bits) - 1);
}
s32 SignExtend(u32 v, u32 bits) {
    // Pushes the field's sign bit up to bit 31 and shifts back arithmetically: 0x80 with 8 bits
    // becomes 0x80000000 and then -128. Bits above the field fall out on the way. `bits` must be 1
    // to 32.
    return static_cast<s32>(v << (32 - bits)) >> (32 - bits);
}
/// Unsigned small float of a positive normal value exactly representable with `mantissa` bits.
u32 SmallFloat(float v, u32 mantissa) {
    // Zero has a biased exponent of 0, for which the rebasing below would wrap around.
    if (v == 0.0f) {
        return 0;
    }
    const u32 bits = std::bit_cast<u32>(v);
    // Changes the exponent bias from 127 to 15. The sign bit would end up in this value too, hence
    // the limit to positive inputs.
    const u32 exponent = (bits >> 23) - 127 + 15;
    // Drops the low mantissa bits without rounding. 1.0 with 6 mantissa bits is 15 << 6 = 0x3C0;
    // 3.25 is 1.625 * 2, so exponent 16 and fraction 40 give 0x428.
    return exponent << mantissa | (bits & 0x7FFFFF) >> (23 - mantissa);
}
// Inverse of SmallFloat that also handles denormals. An exponent field of 31 gets no special
// treatment, so inputs must not encode infinity or NaN.
float SmallFloatValue(u32 v, u32 mantissa) {
    const u32 exponent = v >> mantissa;
    const u32 fraction = v & ((1u << mantissa) - 1);
    if (exponent == 0) {
        // Denormals have no implicit leading one and a fixed exponent of -14: a fraction of 1 with
        // 5 mantissa bits is 2^-19.
        return std::ldexp(static_cast<float>(fraction), -14 - static_cast<int>(mantissa));
    }
    // Restores the bias of 127 and moves the fraction to the top of the 23-bit mantissa; 0x200
    // with 5 bits has exponent 16 and fraction 0, which is 2.0.
    return std::bit_cast<float>((exponent - 15 + 127) << 23 | fraction << (23 - mantissa));
}

TEST_F(EmitArithVulkan, PackingAgainstTheHost) {
    // In every packed format component 0 occupies the lowest bits. For the 8 and 16-bit normalised
    // packs, no input scales to an exact half, so the host's lround and a device that rounds ties
    // to even agree.
    RunCases(
        vk, profile,
        {
            Make<u32, FV<2>>(Op::PackUnorm2x16, [](FV<2> v) { return Unorm(v[0], 65535) | Unorm(v[1], 65535) << 16; },
                             {{{0.25f, 1.0f}}, {{-1.0f, 2.0f}}}),
            Make<u32, FV<2>>(Op::PackSnorm2x16,
                             [](FV<2> v) { return Snorm(v[0], 32767, 16) | Snorm(v[1], 32767, 16) << 16; },
                             {{{-1.0f, 0.25f}}, {{2.0f, -0.1f}}}),
            Make<u32, FV<2>>(Op::PackHalf2x16, [](FV<2> v) { return HalfBits(v[0]) | HalfBits(v[1]) << 16; },
                             {{{1.0f, -2.0f}}, {{0.1f, 65504.0f}}}),
            Make<FV<2>, u32>(Op::UnpackUnorm2x16,
                             [](u32 w) { return FV<2>{(w & 0xFFFF) / 65535.0f, (w >> 16) / 65535.0f}; },
                             {{0xFFFF0000u}, {0x40008000u}}, 1e-6),
            Make<FV<2>, u32>(Op::UnpackSnorm2x16,
                             [](u32 w) {
                                 // The lowest code, -32768, divides to slightly less than -1, so
                                 // the result is limited to -1; 0x8001 reaches -1 exactly.
                                 return FV<2>{std::max(SignExtend(w & 0xFFFF, 16) / 32767.0f, -1.0f),
                                              std::max(SignExtend(w >> 16, 16) / 32767.0f, -1.0f)};
                             },
                             {{0x80017FFFu}, {0x80000001u}}, 1e-6),
            Make<FV<2>, u32>(Op::UnpackHalf2x16, [](u32 w) { return FV<2>{HalfValue(w), HalfValue(w >> 16)}; },
                             {{0xC0003C00u}, {0x7BFF0001u}}),
            Make<u32, FV<4>>(Op::PackUnorm4x8,
                             [](FV<4> v) {
                                 // 1.4f / 255 scales back to 1.4 and must round to 1, while 1/3
                                 // gives 85. The row with -1 and 2 checks clamping at both ends.
                                 return Unorm(v[0], 255) | Unorm(v[1], 255) << 8 | Unorm(v[2], 255) << 16 |
                                        Unorm(v[3], 255) << 24;
                             },
                             {{{0.0f, 1.0f, 0.2f, 0.6f}}, {{-1.0f, 2.0f, 1.4f / 255, 1.0f / 3}}}),
            Make<u32, FV<4>>(Op::PackSnorm4x8,
                             [](FV<4> v) {
                                 // Snorm has already masked each field to 8 bits, so a negative
                                 // component can't spill into the ones above: -0.6 scales to -76.2
                                 // and is stored as 0xB4.
                                 return Snorm(v[0], 127, 8) | Snorm(v[1], 127, 8) << 8 | Snorm(v[2], 127, 8) << 16 |
                                        Snorm(v[3], 127, 8) << 24;
                             },
                             {{{-1.0f, 1.0f, 0.2f, -0.6f}}}),
            Make<FV<4>, u32>(Op::UnpackUnorm4x8,
                             [](u32 w) {
                                 // The shift binds tighter than the mask, so `w >> 8 & 0xFF` takes
                                 // the second byte. The components of 0x80FF0102 are 2, 1, 255 and
                                 // 128, each over 255.
                                 return FV<4>{(w & 0xFF) / 255.0f, (w >> 8 & 0xFF) / 255.0f,
                                              (w >> 16 & 0xFF) / 255.0f, (w >> 24) / 255.0f};
                             },
                             {{0x80FF0102u}}, 1e-6),
            Make<FV<4>, u32>(Op::UnpackSnorm4x8,
                             [](u32 w) {
                                 FV<4> out;
                                 for (u32 i = 0; i < 4; ++i) {
                                     // For 0x80FF017F the fields are 127, 1, -1 and -128; the last
                                     // would give -128/127 and is limited to -1.
                                     out[i] = std::max(SignExtend(w >> (8 * i) & 0xFF, 8) / 127.0f, -1.0f);
                                 }
                                 return out;
                             },
                             {{0x80FF017Fu}}, 1e-6),
            // Integer vectors travel as F32 vectors holding integer bits.
            Make<u32, UV<2>>(Op::PackUint2x16, [](UV<2> v) { return (v[0] & 0xFFFF) | v[1] << 16; },
                             {{{0x12345u, 0xFFFF0002u}}}),
            Make<u32, UV<2>>(Op::PackSint2x16, [](UV<2> v) { return (v[0] & 0xFFFF) | v[1] << 16; },
                             {{{0xFFFFFFFFu, 1u}}}),
            Make<UV<2>, u32>(Op::UnpackUint2x16, [](u32 w) { return UV<2>{w & 0xFFFF, w >> 16}; }, {{0xFFFF0001u}}),
            Make<UV<2>, u32>(Op::UnpackSint2x16,
                             [](u32 w) {
                                 // 0xFFFF0001 gives 1 and 0xFFFFFFFF, where the unsigned variant
                                 // above gives 1 and 0xFFFF.
                                 return UV<2>{static_cast<u32>(SignExtend(w & 0xFFFF, 16)),
                                              static_cast<u32>(SignExtend(w >> 16, 16))};
                             },
                             {{0xFFFF0001u}, {0x80007FFFu}}),
            Make<u32, UV<4>>(Op::PackUint4x8,
                             [](UV<4> v) { return (v[0] & 0xFF) | (v[1] & 0xFF) << 8 | (v[2] & 0xFF) << 16 | v[3] << 24; },
                             {{{0x102u, 1u, 0xFFu, 0x80u}}}),
            Make<u32, UV<4>>(Op::PackSint4x8,
                             [](UV<4> v) { return (v[0] & 0xFF) | (v[1] & 0xFF) << 8 | (v[2] & 0xFF) << 16 | v[3] << 24; },
                             {{{0xFFFFFFFFu, 0xFFFFFF80u, 1u, 2u}}}),
            Make<UV<4>, u32>(Op::UnpackUint4x8,
                             [](u32 w) { return UV<4>{w & 0xFF, w >> 8 & 0xFF, w >> 16 & 0xFF, w >> 24}; },
                             {{0x80FF0102u}}),
            Make<UV<4>, u32>(Op::UnpackSint4x8,
                             [](u32 w) {
                                 UV<4> out;
                                 for (u32 i = 0; i < 4; ++i) {
                                     // Takes byte i and extends its sign over the word: 0x80FF0102
                                     // gives 2, 1, 0xFFFFFFFF and 0xFFFFFF80.
                                     out[i] = static_cast<u32>(SignExtend(w >> (8 * i) & 0xFF, 8));
                                 }
                                 return out;
                             },
                             {{0x80FF0102u}}),
            Make<u32, UV<4>>(Op::PackUint2_10_10_10,
                             [](UV<4> v) { return (v[0] & 0x3FF) | (v[1] & 0x3FF) << 10 | (v[2] & 0x3FF) << 20 | v[3] << 30; },
                             {{{1u, 2u, 3u, 3u}}, {{0x7FFu, 0x3FFu, 0u, 1u}}}),
            Make<u32, UV<4>>(Op::PackSint2_10_10_10,
                             [](UV<4> v) { return (v[0] & 0x3FF) | (v[1] & 0x3FF) << 10 | (v[2] & 0x3FF) << 20 | v[3] << 30; },
                             {{{0xFFFFFE01u, 0xFFFFFFFFu, 1u, 0xFFFFFFFFu}}}),
            Make<UV<4>, u32>(Op::UnpackUint2_10_10_10,
                             [](u32 w) { return UV<4>{w & 0x3FF, w >> 10 & 0x3FF, w >> 20 & 0x3FF, w >> 30}; },
                             {{0xC0300801u}, {0xFFFFFFFFu}}),
            Make<UV<4>, u32>(Op::UnpackSint2_10_10_10,
                             [](u32 w) {
                                 // Three 10-bit fields and a 2-bit one on top. 0xC0300801 holds 1,
                                 // 2, 3 and 3, and the last becomes -1 in two signed bits;
                                 // 0x80000200 holds the lowest codes, -512 and -2, in its first
                                 // and last fields.
                                 return UV<4>{static_cast<u32>(SignExtend(w & 0x3FF, 10)),
                                              static_cast<u32>(SignExtend(w >> 10 & 0x3FF, 10)),
                                              static_cast<u32>(SignExtend(w >> 20 & 0x3FF, 10)),
                                              static_cast<u32>(SignExtend(w >> 30, 2))};
                             },
                             {{0xC0300801u}, {0x80000200u}}),
            Make<u32, FV<3>>(Op::PackUfloat10_11_11,
                             [](FV<3> v) {
                                 // Two 11-bit fields with 6 mantissa bits and a 10-bit field with
                                 // 5. 1, 0.5 and 2 pack to 0x3C0, 0x380 and 0x200, the same fields
                                 // that the first unpack row below takes apart.
                                 return SmallFloat(v[0], 6) | SmallFloat(v[1], 6) << 11 | SmallFloat(v[2], 5) << 22;
                             },
                             {{{1.0f, 0.5f, 2.0f}}, {{0.0f, 3.25f, 0.75f}}}),
            Make<FV<3>, u32>(Op::UnpackUfloat10_11_11,
                             [](u32 w) {
                                 // The second row adds 0x3FF, which is 1.984375, an all-zero
                                 // middle field, and the smallest denormal of the 10-bit format,
                                 // 2^-19.
                                 return FV<3>{SmallFloatValue(w & 0x7FF, 6), SmallFloatValue(w >> 11 & 0x7FF, 6),
                                              SmallFloatValue(w >> 22, 5)};
                             },
                             {{0x3C0u | 0x380u << 11 | 0x200u << 22}, {0x3FFu | 0x1u << 22}}),
            // Ties round to even: 0.5 scales to 511.5 and becomes 512.
            Make<u32, FV<4>>(Op::PackUnorm2_10_10_10,
                             [](FV<4> v) {
                                 u32 out = 0;
                                 for (u32 i = 0; i < 4; ++i) {
                                     // The top component has only two bits, so its full scale is 3
                                     // and not 1023; 0.5 then scales to 1.5 and rounds to the even
                                     // 2.
                                     const float scale = i == 3 ? 3.0f : 1023.0f;
                                     // nearbyint follows the current rounding mode, by default
                                     // nearest even, unlike the lround in Unorm.
                                     out |= static_cast<u32>(std::nearbyint(std::clamp(v[i], 0.0f, 1.0f) * scale))
                                            << (10 * i);
                                 }
                                 return out;
                             },
                             {{{0.5f, 1.0f, 0.0f, 1.0f}}, {{2.0f, -1.0f, 0.25f, 0.5f}}}),
            Make<u32, FV<4>>(Op::PackSnorm2_10_10_10,
                             [](FV<4> v) {
                                 u32 out = 0;
                                 for (u32 i = 0; i < 4; ++i) {
                                     // A signed 2-bit field holds -2 to 1, so its scale is 1,
                                     // against 511 for the 10-bit ones.
                                     const float scale = i == 3 ? 1.0f : 511.0f;
                                     // Goes through a signed integer because converting a negative
                                     // float directly to an unsigned type is undefined. 0.5 and
                                     // -0.5 scale to ties at 255.5 and become 256 and -256.
                                     const s32 n =
                                         static_cast<s32>(std::nearbyint(std::clamp(v[i], -1.0f, 1.0f) * scale));
                                     // Without the mask the sign bits of a negative component
                                     // would overwrite all fields above it. -1 becomes -511,
                                     // stored as 0x201, and the 2-bit -1 becomes 3.
                                     out |= (static_cast<u32>(n) & (i == 3 ? 3u : 0x3FFu)) << (10 * i);
                                 }
                                 return out;
                             },
                             {{{-1.0f, 0.0f, 0.0f, 0.0f}}, {{2.0f, 0.5f, -0.5f, -1.0f}}}),
            Make<FV<4>, u32>(Op::UnpackUnorm2_10_10_10,
                             [](u32 w) {
                                 // 0x7FFFFFFF has its three 10-bit fields full and 1 in the top
                                 // field, so it must give 1, 1, 1 and 1/3.
                                 return FV<4>{(w & 0x3FF) / 1023.0f, (w >> 10 & 0x3FF) / 1023.0f,
                                              (w >> 20 & 0x3FF) / 1023.0f, (w >> 30) / 3.0f};
                             },
                             {{0xC0300801u}, {0x7FFFFFFFu}}, 1e-6),
            // Not clamped: a first field of -512 gives -512/511.
            Make<FV<4>, u32>(Op::UnpackSnorm2_10_10_10,
                             [](u32 w) {
                                 // The 2-bit field is converted without a division, its scale
                                 // being 1, so it can give -2, -1, 0 or 1.
                                 return FV<4>{SignExtend(w & 0x3FF, 10) / 511.0f, SignExtend(w >> 10 & 0x3FF, 10) / 511.0f,
                                              SignExtend(w >> 20 & 0x3FF, 10) / 511.0f,
                                              static_cast<float>(SignExtend(w >> 30, 2))};
                             },
                             {{0x00000200u}, {0xC0300801u}}, 1e-6),
            Make<u64, UV<2>>(Op::PackUint2x32, [](UV<2> v) { return v[0] | u64{v[1]} << 32; }, {{{1u, 2u}}}),
            Make<UV<2>, u64>(Op::UnpackUint2x32, [](u64 v) { return UV<2>{static_cast<u32>(v), static_cast<u32>(v >> 32)}; },
                             {{0x123456789ull}}),
            Make<D, UV<2>>(Op::PackDouble2x32, [](UV<2> v) { return std::bit_cast<D>(v[0] | u64{v[1]} << 32); },
                           {{{0u, 0x3FF00000u}}}),
            Make<UV<2>, D>(Op::UnpackDouble2x32,
                           [](D v) {
                               // -2.5 is 0xC004000000000000, so the low word 0 comes first and
                               // 0xC0040000 second, the same order that PackDouble2x32 takes.
                               const u64 b = std::bit_cast<u64>(v);
                               return UV<2>{static_cast<u32>(b), static_cast<u32>(b >> 32)};
                           },
                           {{-2.5}}),
        });
}

// Indices of inserts, extracts and shuffles are literals in SPIR-V, so they are given as
// immediates in the OpUse, and only the vectors and scalars vary by row. Each lambda repeats those
// indices by hand and must be changed along with them.
TEST_F(EmitArithVulkan, CompositeInsertExtractShuffleAndPairs) {
    // `first` is the operand position at which the immediates begin; the operands before it come
    // from the row. An insert has a vector and a scalar and therefore passes 2, while an extract
    // has just the vector and passes 1.
    const auto use = [](Op op, std::vector<IR::Value> immediates, size_t first) {
        return OpUse{op, std::move(immediates), first};
    };
    // Named by the index they hold. In a shuffle of two N-component vectors, indices from N
    // upwards select from the second one: for three components 5 is b[2], for four components it
    // is b[1].
    const IR::Value i0{0u}, i1{1u}, i2{2u}, i3{3u}, i5{5u}, i7{7u};
    // Make takes the tolerance before the OpUse, hence the explicit 0 in the cases with
    // immediates. Source components all have different values, so a wrong index changes the
    // result. The two 2x2 constructs at the end need no immediates and leave both arguments out.
    RunCases(
        vk, profile,
        {
            Make<FV<4>, FV<4>, F>(Op::CompositeInsertF32x4,
                                  [](FV<4> v, F x) { v[3] = x; return v; }, {{{1, 2, 3, 4}, 9.0f}}, 0,
                                  use(Op::CompositeInsertF32x4, {i3}, 2)),
            Make<UV<2>, UV<2>, u32>(Op::CompositeInsertU32x2, [](UV<2> v, u32 x) { v[0] = x; return v; },
                                    {{{1, 2}, 7u}}, 0, use(Op::CompositeInsertU32x2, {i0}, 2)),
            Make<UV<3>, UV<3>, u32>(Op::CompositeInsertU32x3, [](UV<3> v, u32 x) { v[1] = x; return v; },
                                    {{{1, 2, 3}, 7u}}, 0, use(Op::CompositeInsertU32x3, {i1}, 2)),
            Make<FV<3>, FV<3>, F>(Op::CompositeInsertF32x3, [](FV<3> v, F x) { v[2] = x; return v; },
                                  {{{1, 2, 3}, -1.0f}}, 0, use(Op::CompositeInsertF32x3, {i2}, 2)),
            Make<F, FV<3>>(Op::CompositeExtractF32x3, [](FV<3> v) { return v[2]; }, {{{1, 2, 3}}}, 0,
                           use(Op::CompositeExtractF32x3, {i2}, 1)),
            // Indices select from the concatenation of both vectors.
            Make<FV<2>, FV<2>, FV<2>>(Op::CompositeShuffleF32x2,
                                      [](FV<2> a, FV<2> b) { return FV<2>{a[1], b[0]}; }, {{{1, 2}, {3, 4}}}, 0,
                                      use(Op::CompositeShuffleF32x2, {i1, i2}, 2)),
            Make<UV<3>, UV<3>, UV<3>>(Op::CompositeShuffleU32x3,
                                      [](UV<3> a, UV<3> b) { return UV<3>{b[2], a[0], b[1]}; },
                                      {{{1, 2, 3}, {4, 5, 6}}}, 0, use(Op::CompositeShuffleU32x3, {i5, i0, IR::Value{4u}}, 2)),
            Make<UV<4>, UV<4>, UV<4>>(Op::CompositeShuffleU32x4,
                                      [](UV<4> a, UV<4> b) { return UV<4>{b[3], a[3], a[0], b[0]}; },
                                      {{{1, 2, 3, 4}, {5, 6, 7, 8}}}, 0,
                                      use(Op::CompositeShuffleU32x4, {i7, i3, i0, IR::Value{4u}}, 2)),
            Make<FV<4>, FV<4>, FV<4>>(Op::CompositeShuffleF32x4,
                                      [](FV<4> a, FV<4> b) { return FV<4>{a[0], b[1], a[2], b[3]}; },
                                      {{{1, 2, 3, 4}, {5, 6, 7, 8}}}, 0,
                                      use(Op::CompositeShuffleF32x4, {i0, i5, i2, i7}, 2)),
            Make<UV<4>, UV<2>, UV<2>>(Op::CompositeConstructU32x2x2,
                                      [](UV<2> a, UV<2> b) { return UV<4>{a[0], a[1], b[0], b[1]}; },
                                      {{{1, 2}, {3, 4}}}),
            Make<FV<4>, FV<2>, FV<2>>(Op::CompositeConstructF32x2x2,
                                      [](FV<2> a, FV<2> b) { return FV<4>{a[0], a[1], b[0], b[1]}; },
                                      {{{1, 2}, {3, 4}}}),
        });
}

} // namespace emit_arith_vulkan_test
} // namespace Shader::Backend::SPIRV::Test

// Export tables of the guest libraries (libSceHttp, libSceHttp2, libSceSsl, libSceNpCommon): one row
// per export with its name, its NID (computed from the name at compile time) and the address the
// guest calls, which is always the shared guest-call adapter of the export's function; and the
// logged stubs that stand for the exports these libraries do not provide.
//
// Stubs run on any guest thread, take no lock, read no state and write nothing through their
// arguments; the only effect is one error-level log line naming the export.
#pragma once

#include <array>
#include <concepts>
#include <type_traits>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/libraries/network/guest_copy.h"
#include "runtime_gpu_services.h"
#include "shim/common/log.h"
#include "shim/core/guest_entry.h"

namespace Core::Loader {
class SymbolsResolver;
}

namespace Libraries::GuestExports {

struct ExportRow {
    std::string_view name;
    std::array<char, kq::kNidLength + 1> nid;
    std::uint64_t address;
};

/// The row of function `F` exported as `Name`; the NID is computed while compiling.
template <auto F, kq::NameLiteral Name>
ExportRow Row() {
    static constexpr auto kNid = kq::ExportNid(Name.view());
    return ExportRow{Name.view(), kNid, reinterpret_cast<std::uint64_t>(&Core::Loader::GuestEntry<F>::Call)};
}

/// Export `F` behind a check of its text arguments: every `const char*` it is given must be null or
/// zero-terminated text the guest can read (measured through GuestCopy, at most kMaxGuestText bytes), else
/// the call answers `Refusal` with one error line and `F` does not run. For exports whose every
/// `const char*` argument is such text (not a block with a length of its own).
inline constexpr std::size_t kMaxGuestText = std::size_t{256} << 20;

template <auto F, kq::NameLiteral Class, kq::NameLiteral Name, std::int32_t Refusal>
struct CheckedText;

template <typename... Args, int (*F)(Args...), kq::NameLiteral Class, kq::NameLiteral Name, std::int32_t Refusal>
struct CheckedText<F, Class, Name, Refusal> {
    static int Call(Args... args) {
        int position = 0;
        int unreadable = 0;
        const auto check = [&](const auto& arg) {
            ++position;
            if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, const char*>) {
                if (unreadable == 0 && arg != nullptr && !GuestCopy::GuestStringLength(arg, kMaxGuestText)) {
                    unreadable = position;
                }
            }
        };
        (check(args), ...);
        if (unreadable != 0) {
            Common::Log::Write(Class.view(), Common::Log::Level::err, __FILE__, __LINE__, Name.text,
                               fmt::format("text argument {} is not readable", unreadable));
            return Refusal;
        }
        return F(args...);
    }
};

/// The row of `F` behind CheckedText, logging in class `Class`.
template <auto F, kq::NameLiteral Class, kq::NameLiteral Name, std::int32_t Refusal>
ExportRow TextRow() {
    static constexpr auto kNid = kq::ExportNid(Name.view());
    using Checked = CheckedText<F, Class, Name, Refusal>;
    return ExportRow{Name.view(), kNid, reinterpret_cast<std::uint64_t>(&Core::Loader::GuestEntry<&Checked::Call>::Call)};
}

/// Enters every row, in order, as a function of `library` in the module of the same name.
void RegisterRows(Core::Loader::SymbolsResolver* sym, std::span<const ExportRow> rows, std::string_view library);
/// As above, in module `module` (a library that a module exports under a second name).
void RegisterRows(Core::Loader::SymbolsResolver* sym, std::span<const ExportRow> rows, std::string_view library,
                  std::string_view module);

// How a stub shows its arguments: text as text ("(null)" when absent, "(unreadable or over 4096
// bytes)" otherwise), every other pointer
// (output buffers included) as an address, numbers in decimal. A `char*` argument is an output
// buffer: it may hold anything, so it is never read.
inline std::string Show(const char* text) {
    if (text == nullptr) {
        return "(null)";
    }
    return GuestCopy::ReadGuestString(text, 4096).value_or("(unreadable or over 4096 bytes)");
}
template <typename T>
const void* Show(T* pointer) {
    return pointer;
}
template <typename T>
    requires std::integral<T>
T Show(T value) {
    return value;
}

/// Stub of export `Name` in log class `Class`: one error-level line "(STUBBED) called" followed by
/// its arguments as `Format` places them, then 0.
template <kq::NameLiteral Class, kq::NameLiteral Name, kq::NameLiteral Format, typename... Args>
int Stub(Args... args) {
    if (Common::Log::ShouldLog(Common::Log::Level::err)) {
        std::string line{"(STUBBED) called"};
        if constexpr (sizeof...(Args) > 0) {
            line += ' ';
            line += fmt::format(fmt::runtime(Format.view()), Show(args)...);
        }
        Common::Log::Write(Class.view(), Common::Log::Level::err, __FILE__, __LINE__, Name.text, std::move(line));
    }
    return 0;
}

} // namespace Libraries::GuestExports

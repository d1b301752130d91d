// A shader record over a fake program, with helpers to describe descriptor fetches.
#pragma once

#include <array>
#include <cstring>
#include <initializer_list>

#include "shader_recompiler/info.h"

namespace Shader::TestSupport {

/// Owns the user data and code an Info points at.
struct ProgramFixture {
    std::array<u32, ShaderParams::NumShaderUserData> user_data{};
    std::array<u32, 4> code{};
    Info info{HwStage::Compute, SwStage::Compute, ShaderParams{user_data, code, 0x1234}};

    /// Sets the record's own flat buffer: the user data, then `tail` from dword 16 on.
    void SetFlat(std::initializer_list<u32> tail) {
        info.flattened_ud_buf.assign(user_data.begin(), user_data.end());
        info.flattened_ud_buf.insert(info.flattened_ud_buf.end(), tail);
    }
};

template <typename T>
SharpFetch<T> SingleLoad(u16 start) {
    SharpFetch<T> fetch{};
    fetch.summary = SharpSummary::SingleLoad;
    fetch.offsets[0] = start;
    return fetch;
}

template <typename T>
SharpFetch<T> Immediates(std::initializer_list<u32> dwords) {
    SharpFetch<T> fetch{};
    fetch.summary = SharpSummary::MultiLoad;
    u32 i = 0;
    for (u32 dw : dwords) {
        fetch.immediates[i++] = dw;
    }
    return fetch;
}

template <typename T>
SharpFetch<T> InvalidFetch() {
    SharpFetch<T> fetch{};
    fetch.summary = SharpSummary::Invalid;
    return fetch;
}

template <typename T, size_t N>
std::array<u32, N> Dwords(const T& value) {
    static_assert(sizeof(T) == N * 4);
    std::array<u32, N> dw;
    std::memcpy(dw.data(), static_cast<const void*>(&value), sizeof(T));
    return dw;
}

} // namespace Shader::TestSupport

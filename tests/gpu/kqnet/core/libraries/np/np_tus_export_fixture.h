// The TUS exports as the game calls them: bound through the rows RegisterLib enters, on a handler
// signed in to a scripted game server as "alice", each call on a request of its own.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/libraries/np/np_tus/np_tus.h"
#include "np_handler_fixture.h"
#include "np_tus_storage.h"
#include "shim/core/symbols_resolver.h"

namespace NpTusExportTest {

using namespace Libraries::Np::NpTus;

constexpr u64 kAlice = 0x5005; // the scripted server's account of "alice"
constexpr u64 kBob = 0x5003;

/// The address the game's import of `name` binds to, typed as the export `F`.
template <auto F>
decltype(F) Bound(const char* name) {
    static const bool registered = [] {
        Core::Loader::SymbolsResolver sym;
        RegisterLib(&sym);
        return true;
    }();
    (void)registered;
    const u64 address = Core::Loader::SymbolsResolver{}.Lookup(kq::ExportNid(name).data());
    EXPECT_NE(address, 0u) << name;
    return reinterpret_cast<decltype(F)>(address);
}
#define BOUND(name) NpTusExportTest::Bound<&name>(#name)

inline bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

inline OrbisNpTusVirtualUserId VirtualUserOf(const std::string& name) {
    OrbisNpTusVirtualUserId id{};
    std::memcpy(id.data, name.data(), std::min(name.size(), sizeof(id.data)));
    return id;
}

/// A page the game may not read.
inline const void* Unreadable() {
    static void* page = ::mmap(nullptr, 65536, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return page;
}

class TusExportFixture : public NpHandlerTest::HandlerTest {
protected:
    void SetUp() override {
        HandlerTest::SetUp();
        SetHandlerForTesting(handler_.get());
        storage_.AddAccount("bob", kBob);
        AddAccounts();
        server_.SetAnswer(storage_.For("alice", kAlice));
        ASSERT_TRUE(handler_->ConnectUser(1, "127.0.0.1", server_.port(), "alice", "pw-secret", ""));
        ctx_ = sceNpTusCreateNpTitleCtxA(0, 1);
        ASSERT_GT(ctx_, 0);
        req_ = sceNpTusCreateRequest(ctx_);
        ASSERT_GT(req_, 0);
    }
    void TearDown() override {
        sceNpTusDeleteNpTitleCtx(ctx_);
        SetHandlerForTesting(nullptr);
        HandlerTest::TearDown();
    }
    /// Accounts the server knows besides "alice" and "bob".
    virtual void AddAccounts() {}
    /// Whether an accepted call's answer is as it should be.
    virtual bool AnswerOk(s32 result) const {
        return result >= 0;
    }

    /// Runs `call` on a fresh request, capturing the log: a refused call leaves the request
    /// without an operation; an accepted one is waited for.
    void Expect(const std::string& what, s32 code, const std::string& line, const std::function<s32(s32)>& call) {
        SCOPED_TRACE(what);
        const s32 req = sceNpTusCreateRequest(ctx_);
        ASSERT_GT(req, 0);
        testing::internal::CaptureStderr();
        const s32 got = call(req);
        const std::string log = testing::internal::GetCapturedStderr();
        EXPECT_EQ(static_cast<u32>(got), static_cast<u32>(code)) << log;
        if (!line.empty()) {
            EXPECT_TRUE(Has(log, line)) << line << "\n" << log;
        }
        s32 result = 0x77;
        if (code < 0) {
            EXPECT_EQ(sceNpTusPollAsync(req, &result), 1);
            EXPECT_EQ(result, 0x77);
        } else {
            EXPECT_EQ(sceNpTusWaitAsync(req, &result), 0);
            EXPECT_TRUE(AnswerOk(result)) << result;
        }
        EXPECT_EQ(sceNpTusDeleteRequest(req), 0);
    }
    /// The messages of `command` the server received, in order.
    std::vector<std::string> Messages(std::uint16_t command) {
        std::vector<std::string> out;
        for (const NpHandlerTest::RawFrame& f : server_.Requests()) {
            if (f.command == command) {
                out.push_back(f.payload.substr(16, NpHandlerTest::ReadLe(f.payload, 12, 4)));
            }
        }
        return out;
    }

    NpHandlerTest::TusStorage storage_;
    NpHandlerTest::GameServer server_;
    s32 ctx_ = 0;
    s32 req_ = 0;
};

} // namespace NpTusExportTest

#pragma once
// The handlers of export table rows that answer 0 and do nothing, named for why a row may do
// nothing. docs/stubs.md lists the rows of the first; tests/project/stub_exports_doc.py reads the
// names.

#include <cstdint>

// Answers 0 and does nothing. Inline, so units built alone (the fuzzers) need no other object for it.
inline int32_t runtime_answer_zero() {
    return 0;
}

// The export does not do its job.
constexpr auto runtime_stub_ok = &runtime_answer_zero;
// A release whose library never made what it releases.
constexpr auto runtime_nothing_held = &runtime_answer_zero;
// A set-up the runtime does not need.
constexpr auto runtime_nothing_needed = &runtime_answer_zero;

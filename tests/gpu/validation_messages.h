// The messages of the Vulkan validation layers a run of the real executable printed on its standard
// error, of every kind, for the tests that run it with the layers on.
#pragma once

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace KqTest {

/// The lines of `err` that carry a message of the validation layers, of any kind: errors and
/// warnings ("Validation Error", "Validation Warning"), valid-usage ids ("VUID-"), hazards
/// ("SYNC-HAZARD") and the layers' other checks, threading included ("UNASSIGNED-").
inline std::vector<std::string> ValidationMessages(const std::string& err) {
    static constexpr const char* Marks[] = {"Validation Error", "Validation Warning", "VUID-", "SYNC-HAZARD",
                                            "UNASSIGNED-"};
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (std::any_of(std::begin(Marks), std::end(Marks),
                        [&](const char* mark) { return line.find(mark) != std::string::npos; })) {
            found.push_back(line);
        }
    }
    return found;
}

/// Success when `err` holds no validation message; otherwise the messages.
inline ::testing::AssertionResult NoValidationMessages(const std::string& err) {
    const std::vector<std::string> messages = ValidationMessages(err);
    if (messages.empty()) {
        return ::testing::AssertionSuccess();
    }
    ::testing::AssertionResult result = ::testing::AssertionFailure();
    result << messages.size() << " validation messages:";
    for (const std::string& message : messages) {
        result << "\n" << message;
    }
    return result;
}

} // namespace KqTest

// The messages of the Vulkan validation layers a run of the real executable printed on its standard
// error, of every kind, for the tests that run it with the layers on.
#pragma once

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace KqTest {

/// The environment that turns on the validation layers of a run of the real executable, with their
/// synchronisation checks.
inline const std::vector<std::pair<std::string, std::string>>& ValidationEnv() {
    static const std::vector<std::pair<std::string, std::string>> env = {
        {"KQ_VK_VALIDATION", "1"},
        {"KQ_VK_VALIDATION_SYNC", "1"},
        {"VK_LAYER_ENABLES", "VK_VALIDATION_FEATURE_ENABLE_SYNCHRONIZATION_VALIDATION_EXT"},
    };
    return env;
}

/// The lines of `err` that carry a message of the validation layers, of any kind: errors and
/// warnings ("Validation Error", "Validation Warning"), valid-usage ids ("VUID-"), hazards
/// ("SYNC-HAZARD"), performance advice ("Validation Performance Warning") and the layers' other
/// checks, threading included ("UNASSIGNED-"). Not counted: the layers' information (their own
/// start-up notice at the debug log level) and their notice that they do not cover an extension the
/// device enables; neither says anything of the program's use of Vulkan.
inline std::vector<std::string> ValidationMessages(const std::string& err) {
    static constexpr const char* Marks[] = {"Validation Error", "Validation Warning", "VUID-", "SYNC-HAZARD",
                                            "UNASSIGNED-"};
    static constexpr const char* NotMessages[] = {"Validation Information:", "is not supported by this layer."};
    const auto has = [](const std::string& line, const char* part) { return line.find(part) != std::string::npos; };
    std::vector<std::string> found;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
        if (std::any_of(std::begin(Marks), std::end(Marks), [&](const char* mark) { return has(line, mark); }) &&
            std::none_of(std::begin(NotMessages), std::end(NotMessages),
                         [&](const char* part) { return has(line, part); })) {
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

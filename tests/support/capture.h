// Captures what the code under test writes to standard output (events).
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testing_support {

struct CaptureStdout {
    int saved = -1;
    int file = -1;
    CaptureStdout();
    ~CaptureStdout();
    // Stops capturing (if still on) and returns everything written.
    std::string text();
    std::vector<nlohmann::ordered_json> events();
};

}  // namespace testing_support

// Helpers of the engine's end-to-end tests (request_test.cpp, posix_test.cpp,
// windows/).
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

namespace fs = std::filesystem;
using namespace testing_support;

inline std::string error_of(const EngineRun& run) {
    EXPECT_EQ(run.status, 1);
    if (run.events.empty() || run.last()["type"] != "error") return "<no error event>";
    return run.last()["message"].get<std::string>();
}

inline Json request_for(const std::vector<fs::path>& files, Json extra = Json::object()) {
    Json request = Json::object();
    request["files"] = Json::array();
    for (const auto& f : files) request["files"].push_back(f.string());
    for (auto& [k, v] : extra.items()) request[k] = v;
    return request;
}

inline std::vector<std::string> workspaces_in(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& name : entries(folder)) {
        if (name.rfind(".ravik-", 0) == 0) found.push_back(name);
    }
    return found;
}

inline bool workspace_left(const fs::path& folder) { return !workspaces_in(folder).empty(); }

// A source whose conversion to webm takes a good while.
inline fs::path slow_source(const TempDir& dir) {
    return make_media(dir / "long.mkv",
                      {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=30:duration=40", "-f", "lavfi", "-i",
                       "sine=duration=40"},
                      {"-shortest", "-c:v", "libx264", "-preset", "ultrafast"});
}

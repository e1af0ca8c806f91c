// Small helpers for the end-to-end runs of the media actions.
#pragma once

#include <string>

#include "support/support.h"

namespace media_jobs {

using testing_support::EngineRun;
using testing_support::Json;
namespace fs = std::filesystem;

// The message of the run's closing "error" event, or "" when it succeeded.
inline std::string error_of(const EngineRun& run) {
    if (run.events.empty() || run.last()["type"] != "error") return "";
    return run.last()["message"].get<std::string>();
}

// The single published file of a successful run.
inline fs::path output_of(const EngineRun& run) {
    auto saved = run.of_type("saved");
    if (saved.size() != 1 || saved[0]["outputs"].size() != 1) {
        ADD_FAILURE() << "expected one saved file in: " << run.out;
        return {};
    }
    return saved[0]["outputs"][0].get<std::string>();
}

inline bool saw_progress(const EngineRun& run, const std::string& message) {
    for (const auto& e : run.of_type("progress")) {
        if (e["message"] == message) return true;
    }
    return false;
}

inline double stream_duration(const fs::path& file, const std::string& kind) {
    Json stream = testing_support::stream_of(file, kind);
    if (stream.is_null() || !stream.contains("duration")) return -1;
    return std::stod(stream["duration"].get<std::string>());
}

// A busy picture: a test pattern under moving noise, so that the encoder
// needs every bit it is given.
inline fs::path make_noisy_clip(const fs::path& out, double seconds, const std::string& size, bool sound = true) {
    std::vector<std::string> inputs{"-f", "lavfi", "-i",
                                    "testsrc=size=" + size + ":rate=25:duration=" + std::to_string(seconds)};
    std::vector<std::string> options{"-vf", "noise=alls=30:allf=t", "-pix_fmt", "yuv420p", "-c:v", "libx264",
                                     "-preset", "ultrafast", "-crf", "18"};
    if (sound) {
        inputs.insert(inputs.end(), {"-f", "lavfi", "-i", "sine=frequency=440:duration=" + std::to_string(seconds)});
        options.insert(options.end(), {"-c:a", "aac", "-shortest"});
    }
    return testing_support::make_media(out, inputs, options);
}

}  // namespace media_jobs

#include "support/markers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "support/support.h"

namespace testing_support {

namespace {

double stream_start(const fs::path& path, const std::string& kind) {
    Json stream = stream_of(path, kind);
    if (stream.is_null() || !stream.contains("start_time")) return 0;
    return std::stod(stream["start_time"].get<std::string>());
}

}  // namespace

fs::path make_marker_clip(const fs::path& out, double seconds, double marker, const std::string& size, int rate) {
    return make_marker_clip(out, seconds, std::vector<double>{marker}, size, rate);
}

fs::path make_marker_clip(const fs::path& out, double seconds, const std::vector<double>& markers,
                          const std::string& size, int rate) {
    std::ostringstream flash, beep;
    for (size_t i = 0; i < markers.size(); ++i) {
        const char* plus = i ? "+" : "";
        flash << plus << "between(t," << markers[i] << "," << markers[i] + 1.5 / rate << ")";
        beep << plus << "between(t," << markers[i] << "," << markers[i] + 0.08 << ")";
    }
    std::ostringstream video, sound;
    video << "color=c=black:s=" << size << ":r=" << rate << ":d=" << seconds
          << ",drawbox=c=white:t=fill:enable='" << flash.str() << "'";
    sound << "aevalsrc='if(" << beep.str() << ",0.8*sin(2*PI*1000*t),0)':s=48000:d=" << seconds;
    return make_media(out, {"-f", "lavfi", "-i", video.str(), "-f", "lavfi", "-i", sound.str()},
                      {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

std::vector<short> decoded_samples(const fs::path& path) {
    std::string raw = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-vn", "-ac", "1", "-ar",
                                "48000", "-f", "s16le", "-"});
    std::vector<short> samples(raw.size() / 2);
    std::memcpy(samples.data(), raw.data(), samples.size() * 2);
    return samples;
}

std::vector<double> beep_onsets(const fs::path& path) {
    std::vector<short> samples = decoded_samples(path);
    double start = stream_start(path, "audio");
    std::vector<double> onsets;
    long long last_loud = -1000000;
    for (size_t i = 0; i < samples.size(); ++i) {
        if (std::abs(samples[i]) < 8000) continue;
        long long at = static_cast<long long>(i);
        if (at - last_loud > 4800) onsets.push_back(start + static_cast<double>(i) / 48000.0);
        last_loud = at;
    }
    return onsets;
}

std::vector<double> flash_onsets(const fs::path& path) {
    std::string text = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-an", "-vf",
                                 "signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-f", "null", "-"});
    std::vector<double> onsets;
    std::istringstream lines(text);
    std::string line;
    double time = 0;
    bool bright = false;
    while (std::getline(lines, line)) {
        auto at = line.find("pts_time:");
        if (at != std::string::npos) time = std::atof(line.c_str() + at + 9);
        auto value = line.find("YAVG=");
        if (value != std::string::npos) {
            bool now = std::atof(line.c_str() + value + 5) > 100;
            if (now && !bright) onsets.push_back(time);
            bright = now;
        }
    }
    return onsets;
}

double decoded_audio_end(const fs::path& path) {
    return stream_start(path, "audio") + static_cast<double>(decoded_samples(path).size()) / 48000.0;
}

double stream_end(const fs::path& path, const std::string& kind) {
    Json stream = stream_of(path, kind);
    EXPECT_TRUE(stream.contains("duration")) << stream.dump();
    return stream_start(path, kind) + std::stod(stream.value("duration", "0"));
}

void expect_in_sync(const fs::path& path, double frame, size_t markers) {
    double video_end = stream_end(path, "video");
    EXPECT_NEAR(stream_end(path, "audio"), video_end, 2 * frame);
    EXPECT_NEAR(decoded_audio_end(path), video_end, 2 * frame);
    std::vector<double> beeps = beep_onsets(path);
    std::vector<double> flashes = flash_onsets(path);
    ASSERT_EQ(beeps.size(), markers);
    ASSERT_EQ(flashes.size(), markers);
    for (size_t i = 0; i < markers; ++i) EXPECT_NEAR(beeps[i], flashes[i], frame / 2) << "marker " << i;
}

}  // namespace testing_support

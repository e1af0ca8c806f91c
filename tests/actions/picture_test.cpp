// The picture as the source has it: a screen recording's frames at their own
// times, and a 10-bit HDR10 picture's depth, colour tags and metadata, through
// convert and compress.
#include <algorithm>
#include <cmath>

#include "actions/media_jobs.h"

namespace {

using namespace testing_support;
using namespace media_jobs;

// A screen recording as screen recorders write one: 60 frames a second while
// something moves, one every quarter of a second while the screen is still,
// each a few milliseconds off the 60 Hz beat (the recorder stamps frames as
// they are captured), on a millisecond clock.
fs::path make_screen_recording(const fs::path& out, bool busy = false) {
    std::string picture = "select='lt(mod(t,2),0.6)+not(mod(n,15))',settb=1/1000,setpts='PTS+mod(N,3)*4'";
    if (busy) picture = "noise=alls=30:allf=t," + picture;
    return make_media(out,
                      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=60:duration=4", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=4"},
                      {"-vf", picture, "-fps_mode", "vfr", "-enc_time_base", "1:1000", "-c:v", "libx264", "-preset",
                       "ultrafast", "-crf", "18", "-pix_fmt", "yuv420p", "-c:a", "aac"});
}

// The times of the first video stream's frames, in order, from the first.
std::vector<double> frame_times(const fs::path& file) {
    std::string text = run_tool({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                                 "packet=pts_time", "-of", "csv=p=0", file.string()});
    std::vector<double> times;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty()) times.push_back(std::stod(line));
    }
    std::sort(times.begin(), times.end());
    for (size_t i = times.size(); i-- > 0;) times[i] -= times.front();
    return times;
}

Json convert_request(const fs::path& file, const std::string& format) {
    return Json{{"files", {file.string()}}, {"format", format}};
}

// Every frame is there once: none repeated up to a constant rate. Where the
// output keeps the source's clock, each is where it was, to the millisecond;
// WebM counts in 60 Hz periods, so a frame may move to the next one. AVI
// has one frame period and no start time of its own: only its frames count.
TEST(ScreenRecording, ConvertKeepsEveryFrameAtItsOwnTime) {
    TempDir dir;
    const fs::path source = make_screen_recording(dir / "screen.mkv");
    const std::vector<double> times = frame_times(source);
    ASSERT_GT(times.size(), 60u);
    ASSERT_LT(times.size(), 120u);  // about half of 60 a second for 4 s
    const std::pair<std::string, double> cases[] = {
        {"mp4", 0.0011}, {"mov", 0.0011}, {"mkv", 0.0011}, {"webm", 1.0 / 60 + 0.0011}, {"avi", -1}};
    for (const auto& [format, tolerance] : cases) {
        SCOPED_TRACE(format);
        EngineRun run = run_request(convert_request(source, format), dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        const std::vector<double> out = frame_times(output_of(run));
        ASSERT_EQ(out.size(), times.size());
        if (tolerance < 0) continue;
        double worst = 0;
        for (size_t i = 0; i < out.size(); ++i) worst = std::max(worst, std::abs(out[i] - times[i]));
        EXPECT_LE(worst, tolerance);
    }
}

// Compressing to a size spends the budget on the frames the recording has,
// not on copies of them, and reaches the target.
TEST(ScreenRecording, CompressReachesTheTargetWithTheSourcesFrames) {
    TempDir dir;
    const fs::path source = make_screen_recording(dir / "screen.mkv", true);
    const size_t frames = frame_times(source).size();
    for (const std::string format : {"mp4", "mkv"}) {
        SCOPED_TRACE(format);
        Json request{{"action", "compress"}, {"files", {source.string()}}, {"format", format}, {"size_percent", 30},
                     {"compression_source_bytes", 600000}};
        EngineRun run = run_request(request, dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        const fs::path out = output_of(run);
        const double bytes = static_cast<double>(fs::file_size(out));
        EXPECT_LE(bytes, 180000 * 1.12);
        EXPECT_GT(bytes, 180000 * 0.5);
        EXPECT_EQ(frame_times(out).size(), frames);
    }
}

// HDR10 as a camera or a grading tool writes it: 10-bit HEVC tagged BT.2020
// with the PQ transfer, its mastering display and content light level in
// the picture's own SEI messages (the container states none of it).
const char* const MASTERING = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";

fs::path make_hdr10_clip(const fs::path& out) {
    return make_media(out,
                      {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=1", "-f", "lavfi", "-i",
                       "sine=frequency=440:duration=1"},
                      {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
                       std::string("log-level=error:hdr10=1:master-display=") + MASTERING +
                           ":max-cll=1000,400:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc",
                       "-color_primaries", "bt2020", "-color_trc", "smpte2084", "-colorspace", "bt2020nc", "-c:a",
                       "aac", "-shortest"});
}

// Whether the H.264 picture of `file` carries both HDR10 SEI messages with
// the source's values: the mastering display (payload type 137, 24 bytes:
// G, B, R and white point in 1/50000, then 10,000,000 and 1 in 1/10000
// cd/m²) and the content light level (type 144, 4 bytes: 1000 and 400).
bool carries_hdr10_sei(const fs::path& file) {
    const std::string stream = run_tool({"ffmpeg", "-nostdin", "-v", "error", "-i", file.string(), "-map", "0:v:0",
                                         "-c", "copy", "-bsf:v", "h264_mp4toannexb", "-f", "h264", "-"});
    // Up to the first bytes of the luminance: its zeros further on take
    // emulation prevention bytes.
    const std::string mastering("\x89\x18\x33\xc2\x86\xc4\x1d\x4c\x0b\xb8\x84\xd0\x3e\x80\x3d\x13\x40\x42\x00\x98\x96\x80",
                                22);
    const std::string light("\x90\x04\x03\xe8\x01\x90", 6);
    return stream.find(mastering) != std::string::npos && stream.find(light) != std::string::npos;
}

struct DepthCase {
    std::string name;
    Json request;  // without "files"
    std::string result;  // file name of the published result
    std::string codec;
    std::string profile;
    std::string pix_fmt;
    bool tags;  // BT.2020 and PQ kept
    bool sei;   // HDR10 metadata in the H.264 picture
};

TEST(HighBitDepth, Hdr10StaysTenBitWhereTheFormatHoldsIt) {
    TempDir dir;
    const fs::path source = make_hdr10_clip(dir / "hdr10.mp4");
    ASSERT_EQ(stream_of(source, "video")["pix_fmt"], "yuv420p10le");
    const Json compress{{"action", "compress"}, {"size_percent", 50}, {"compression_source_bytes", 200000}};
    const DepthCase cases[] = {
        {"convert to mp4", {{"format", "mp4"}}, "result.mp4", "h264", "High 10", "yuv420p10le", true, true},
        {"convert to mov", {{"format", "mov"}}, "result.mov", "h264", "High 10", "yuv420p10le", true, true},
        {"convert to mkv", {{"format", "mkv"}}, "result.mkv", "h264", "High 10", "yuv420p10le", true, true},
        {"convert to webm", {{"format", "webm"}}, "result.webm", "vp9", "Profile 2", "yuv420p10le", true, false},
        {"lossless intermediate", {{"format", "mkv"}, {"intermediate", true}}, "result.mkv", "ffv1", "", "yuv420p10le",
         true, false},
        // MPEG-4 Part 2 has 8 bits only.
        {"convert to avi", {{"format", "avi"}}, "result.avi", "mpeg4", "Simple Profile", "yuv420p", false, false},
        {"trim to mp4", {{"action", "edit"}, {"mode", "trim"}, {"start", 0.2}, {"end", 0.8}, {"format", "mp4"}},
         "result.mp4", "h264", "High 10", "yuv420p10le", true, true},
        {"compress to mp4", [&] { Json r = compress; r["format"] = "mp4"; return r; }(), "result.mp4", "h264",
         "High 10", "yuv420p10le", true, true},
        {"compress to webm", [&] { Json r = compress; r["format"] = "webm"; return r; }(), "result.webm", "vp9",
         "Profile 2", "yuv420p10le", true, false},
    };
    for (const DepthCase& c : cases) {
        SCOPED_TRACE(c.name);
        Json request = c.request;
        request["files"] = {source.string()};
        EngineRun run = run_request(request, dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        const fs::path out = output_of(run);
        EXPECT_EQ(out.filename(), c.result);
        const Json video = stream_of(out, "video");
        EXPECT_EQ(video["codec_name"], c.codec);
        if (!c.profile.empty()) {
            EXPECT_EQ(video["profile"], c.profile);
        }
        EXPECT_EQ(video["pix_fmt"], c.pix_fmt);
        if (c.tags) {
            EXPECT_EQ(video["color_primaries"], "bt2020");
            EXPECT_EQ(video["color_transfer"], "smpte2084");
            EXPECT_EQ(video["color_space"], "bt2020nc");
        }
        if (c.codec == "h264") {
            EXPECT_EQ(carries_hdr10_sei(out), c.sei);
        }
    }
}

// An 8-bit source stays 8-bit 4:2:0, in every encoder's format.
TEST(HighBitDepth, EightBitSourcesStayEightBit) {
    TempDir dir;
    const fs::path source = make_clip(dir / "clip.mp4", 1);
    for (const std::string format : {"mp4", "webm", "avi"}) {
        EngineRun run = run_request(convert_request(source, format), dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(stream_of(output_of(run), "video")["pix_fmt"], "yuv420p") << format;
    }
}

}  // namespace

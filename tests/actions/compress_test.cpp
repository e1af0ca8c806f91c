// The compress action as the desktop application uses it.
#include "actions/media_jobs.h"

namespace {

using namespace testing_support;
using namespace media_jobs;

Json compress_request(const fs::path& file, const std::string& format) {
    return Json{{"action", "compress"}, {"files", {file.string()}}, {"format", format}};
}

// The reference is set so that a small busy clip has a reachable target
// of 30 % of it. The Matroska source's picture starts a little after zero,
// behind the sound's encoder delay, as in many real files.
void expect_inside_window(const std::string& format, double seconds, const std::string& size, double reference,
                          const std::string& video_codec, const std::string& audio_codec) {
    TempDir dir;
    fs::path source = make_noisy_clip(dir / "busy.mkv", seconds, size);
    Json request = compress_request(source, format);
    request["size_percent"] = 30;
    request["compression_source_bytes"] = reference;
    EngineRun run = run_request(request, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    fs::path out = output_of(run);
    EXPECT_EQ(out.filename(), "result." + format);
    double bytes = static_cast<double>(fs::file_size(out));
    double target = reference * 30 / 100;
    EXPECT_LT(bytes, reference * 0.9);
    EXPECT_LE(bytes, target * 1.12);
    // A target that is met by ignoring it would pass the window too.
    EXPECT_GT(bytes, target * 0.5);
    EXPECT_EQ(stream_of(out, "video")["codec_name"], video_codec);
    EXPECT_EQ(stream_of(out, "audio")["codec_name"], audio_codec);
    EXPECT_TRUE(saw_progress(run, "Analyzing video (1 of 2)"));
    EXPECT_TRUE(saw_progress(run, "Compressing video (2 of 2)"));
}

TEST(CompressAction, TwoPassMp4LiesInsideTheSizeWindow) {
    expect_inside_window("mp4", 3, "320x240", 1000000, "h264", "aac");
}

TEST(CompressAction, TwoPassWebmLiesInsideTheSizeWindow) {
    expect_inside_window("webm", 2, "240x180", 600000, "vp9", "opus");
}

TEST(CompressAction, OddFrameSizeComesOutEven) {
    TempDir dir;
    // 4:4:4 lets the source itself have an odd size.
    fs::path source = make_media(dir / "odd.mkv", {"-f", "lavfi", "-i", "testsrc=size=321x241:rate=25:duration=2"},
                                 {"-pix_fmt", "yuv444p", "-c:v", "libx264", "-preset", "ultrafast"});
    ASSERT_EQ(stream_of(source, "video")["width"], 321);
    Json request = compress_request(source, "mp4");
    request["compression_source_bytes"] = 1000000;
    EngineRun run = run_request(request, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    Json video = stream_of(output_of(run), "video");
    EXPECT_EQ(video["width"], 320);
    EXPECT_EQ(video["height"], 240);
    EXPECT_TRUE(stream_of(output_of(run), "audio").is_null());
}

TEST(CompressAction, AudioFormatTakesThePlainPathWithoutReadingTheNumbers) {
    TempDir dir;
    fs::path source = make_clip(dir / "talk.mp4", 3);
    Json request = compress_request(source, "m4a");
    request["size_percent"] = 95;
    request["compression_source_bytes"] = "not a number";
    EngineRun run = run_request(request, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    fs::path out = output_of(run);
    Json audio = stream_of(out, "audio");
    EXPECT_EQ(audio["codec_name"], "aac");
    double rate = std::stod(audio["bit_rate"].get<std::string>());
    EXPECT_NEAR(rate, 96000, 16000);
    EXPECT_TRUE(stream_of(out, "video").is_null());
    EXPECT_TRUE(saw_progress(run, "Saving copy"));
    EXPECT_FALSE(saw_progress(run, "Analyzing video (1 of 2)"));
}

TEST(CompressAction, Refusals) {
    TempDir dir;
    fs::path video = make_clip(dir / "clip.mp4", 1);
    fs::path tone = make_tone(dir / "tone.wav", 1);
    fs::path silent = make_clip(dir / "silent.mp4", 1, "160x120", false);
    const std::string lossless = "Choose MP3, M4A, Opus or a video format to reduce file size.";
    struct Case {
        fs::path file;
        std::string format;
        Json keys;
        std::string message;
    };
    const Case cases[] = {
        {video, "flac", Json::object(), lossless},
        {tone, "flac", Json::object(), lossless},
        {video, "wav", Json::object(), lossless},
        {tone, "aiff", {{"size_percent", 5}}, lossless},
        {tone, "mp4", Json::object(), "Choose an audio format for an audio-only file."},
        {silent, "mp3", Json::object(), "This file has no audio track."},
        {video, "mp4", {{"size_percent", 5}}, "size_percent must be between 10 and 80."},
        {video, "mp4", {{"size_percent", "lots"}, {"compression_source_bytes", 0}}, "Enter a valid size_percent."},
        {video, "mkv", {{"compression_source_bytes", 0}},
         "compression_source_bytes must be between 1 and 1000000000000000."},
        {video, "mov", {{"compression_source_bytes", nullptr}}, "Enter a valid compression_source_bytes."},
        // 1,000 bytes over a second leaves no budget for any picture.
        {video, "mp4", {{"compression_source_bytes", 1000}},
         "This file is already too small for this compression target. Try converting instead."},
    };
    for (const auto& c : cases) {
        Json request = compress_request(c.file, c.format);
        for (const auto& [key, value] : c.keys.items()) request[key] = value;
        EngineRun run = run_request(request, dir.path);
        EXPECT_EQ(run.status, 1) << c.file << " to " << c.format;
        EXPECT_EQ(error_of(run), c.message) << c.file << " to " << c.format;
        // Every refusal comes before FFmpeg is asked to write anything.
        EXPECT_FALSE(saw_progress(run, "Analyzing video (1 of 2)")) << c.message;
        EXPECT_TRUE(run.of_type("saved").empty());
    }
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"clip.mp4", "job.json", "silent.mp4", "tone.wav"}));
}

TEST(CompressAction, AResultThatSavesTooLittleIsNotPublished) {
    TempDir dir;
    fs::path source = make_clip(dir / "clip.mp4", 2, "160x120", false);
    Json request = compress_request(source, "mp4");
    request["size_percent"] = 80;
    request["compression_source_bytes"] = 5000;
    EngineRun run = run_request(request, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "Could not reach a useful smaller size for this file. The original has been kept.");
    EXPECT_TRUE(saw_progress(run, "Compressing video (2 of 2)"));
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"clip.mp4", "job.json"}));
}

}  // namespace

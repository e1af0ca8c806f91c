// The audio action: extract, mute and replace the sound of a file.
#include <fstream>

#include "actions/media_jobs.h"

namespace {

using namespace testing_support;
using namespace media_jobs;

Json audio_request(const fs::path& file, const std::string& format, const Json& mode) {
    Json request{{"action", "audio"}, {"files", {file.string()}}, {"format", format}};
    if (!mode.is_null()) request["mode"] = mode;
    return request;
}

TEST(AudioAction, ExtractTakesTheSoundAlone) {
    TempDir dir;
    fs::path source = make_clip(dir / "clip.mp4", 2);
    // "extract" is the mode when the key is absent.
    EngineRun run = run_request(audio_request(source, "mp3", nullptr), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    fs::path out = output_of(run);
    EXPECT_EQ(stream_of(out, "audio")["codec_name"], "mp3");
    EXPECT_TRUE(stream_of(out, "video").is_null());
    EXPECT_NEAR(duration_of(out), 2.0, 0.1);
}

TEST(AudioAction, MuteLeavesThePictureOnly) {
    TempDir dir;
    fs::path source = make_clip(dir / "clip.mp4", 2, "160x120");
    EngineRun run = run_request(audio_request(source, "mkv", "mute"), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    fs::path out = output_of(run);
    EXPECT_EQ(stream_of(out, "video")["codec_name"], "h264");
    EXPECT_TRUE(stream_of(out, "audio").is_null());
}

// The replacement follows the picture: a short one runs on in silence and
// a long one is cut at the picture's end.
TEST(AudioAction, ReplacementIsPaddedOrCutToThePicture) {
    for (double seconds : {1.5, 6.0}) {
        TempDir dir;
        fs::path source = make_clip(dir / "clip.mp4", 4, "160x120");
        fs::path tone = make_tone(dir / "voice.m4a", seconds, 1000);
        Json request = audio_request(source, "mp4", "replace");
        request["replacement"] = tone.string();
        EngineRun run = run_request(request, dir.path);
        ASSERT_EQ(run.status, 0) << run.out;
        fs::path out = output_of(run);
        EXPECT_NEAR(stream_duration(out, "audio"), 4.0, 0.1) << seconds;
        EXPECT_NEAR(stream_duration(out, "video"), 4.0, 0.1) << seconds;
        EXPECT_NEAR(duration_of(out), 4.0, 0.1) << seconds;
        EXPECT_EQ(stream_of(out, "audio")["codec_name"], "aac");
        EXPECT_TRUE(saw_progress(run, "Saving copy"));
    }
}

TEST(AudioAction, ReplacementIsTakenFromTheSecondFileAndRelativeToTheWorkingFolder) {
    TempDir dir;
    fs::path source = make_clip(dir / "clip.mp4", 2, "160x120", false);
    fs::create_directory(dir / "sounds");
    make_tone(dir / "sounds" / "voice.wav", 2, 1000);
    Json request = audio_request(source, "mp4", "replace");
    request["replacement"] = "sounds/voice.wav";
    EngineRun run = run_engine({"--request", write_request(request, dir.path).string()}, {}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(stream_of(output_of(run), "audio")["codec_name"], "aac");
}

TEST(AudioAction, Refusals) {
    TempDir dir;
    fs::path video = make_clip(dir / "clip.mp4", 1, "160x120");
    fs::path tone = make_tone(dir / "tone.wav", 1);
    fs::path silent = make_clip(dir / "silent.mp4", 1, "160x120", false);
    const std::string no_replacement = "Choose a replacement audio file.";
    struct Case {
        fs::path file;
        std::string format;
        Json mode;
        Json replacement;  // null: key absent
        std::string message;
    };
    const Case cases[] = {
        {video, "mp4", "extract", nullptr, "Choose an audio format for extraction."},
        {silent, "mp3", "extract", nullptr, "This file has no audio track."},
        {tone, "mp4", "mute", nullptr, "Choose a video file and video output."},
        {video, "wav", "mute", nullptr, "Choose a video file and video output."},
        {video, "mp4", "merge", nullptr, "Choose an audio action."},
        {video, "mp4", Json(), nullptr, "Choose an audio action."},
        {video, "mp4", 3, nullptr, "Choose an audio action."},
        {video, "mp4", "replace", nullptr, no_replacement},
        {video, "mp4", "replace", "", no_replacement},
        {video, "mp4", "replace", (dir / "missing.wav").string(), no_replacement},
        {video, "mp4", "replace", dir.path.string(), no_replacement},
        {video, "mp4", "replace", silent.string(), no_replacement},
        {video, "mp4", "replace", 7, no_replacement},
        // The replacement is probed before the source's streams are looked at.
        {tone, "mp4", "replace", (dir / "missing.wav").string(), no_replacement},
        {tone, "mp4", "replace", tone.string(), "Choose a video output for replacement audio."},
        {video, "m4a", "replace", tone.string(), "Choose a video output for replacement audio."},
    };
    for (const auto& c : cases) {
        Json request{{"action", "audio"}, {"files", {c.file.string()}}, {"format", c.format}, {"mode", c.mode}};
        if (!c.replacement.is_null()) request["replacement"] = c.replacement;
        EngineRun run = run_request(request, dir.path);
        EXPECT_EQ(run.status, 1) << c.mode << " " << c.format;
        EXPECT_EQ(error_of(run), c.message) << c.mode << " " << c.format << " " << c.replacement;
        EXPECT_FALSE(saw_progress(run, "Saving copy")) << c.message;
    }
}

TEST(AudioAction, ReplacementFailsWithTheProbesOwnError) {
    TempDir dir;
    fs::path video = make_clip(dir / "clip.mp4", 1, "160x120");
    std::ofstream(dir / "broken.wav") << "this is not a sound file";
    Json request = audio_request(video, "mp4", "replace");
    request["replacement"] = (dir / "broken.wav").string();
    EngineRun run = run_request(request, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(error_of(run), "");
    EXPECT_NE(error_of(run), "Choose a replacement audio file.");
}

TEST(AudioAction, TildeInTheReplacementIsNotTheHomeFolder) {
    TempDir dir;
    fs::path video = make_clip(dir / "clip.mp4", 1, "160x120");
    make_tone(dir / "voice.wav", 1);
    Json request = audio_request(video, "mp4", "replace");
    request["replacement"] = "~/voice.wav";
    EngineRun run = run_engine({"--request", write_request(request, dir.path).string()},
                               {{"HOME", dir.path.string()}}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "Choose a replacement audio file.");
}

}  // namespace

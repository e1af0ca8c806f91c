// Joining, rendering and merging clips, called straight from the library.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "media/clips.h"
#include "support/markers.h"
#include "support/support.h"

using namespace testing_support;
using ravik::Args;
using ravik::Region;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<Json> progress_lines(const std::string& out) {
    std::vector<Json> events;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("{\"type\": \"progress\"", 0) == 0) events.push_back(Json::parse(line));
    }
    return events;
}

// Index of `needle` in `args`, or -1.
long find(const Args& args, const std::string& needle, size_t from = 0) {
    for (size_t i = from; i < args.size(); ++i) {
        if (args[i] == needle) return static_cast<long>(i);
    }
    return -1;
}

}  // namespace

TEST(Clips, NamesAndListFile) {
    struct Case {
        size_t index;
        std::string fmt;
        std::string name;
    };
    for (const Case& c : std::vector<Case>{{0, "mp4", "clip-00000.mp4"},
                                           {7, "mp3", "clip-00007.mp3"},
                                           {123456, "wav", "clip-123456.wav"}}) {
        EXPECT_EQ(ravik::clip_name(c.index, c.fmt), c.name);
    }
    EXPECT_EQ(ravik::join_list({"/w/clip-00000.mp4", "/w/clip-00001.mp4"}),
              "file 'clip-00000.mp4'\nfile 'clip-00001.mp4'\n");
}

TEST(Clips, RegionCutsWriteAStartAtZeroAsTheDigitZero) {
    struct Case {
        Region region;
        Args args;
    };
    for (const Case& c : std::vector<Case>{{{0, 1.5, true}, {"-ss", "0", "-t", "1.5"}},
                                           {{0, 2, false}, {"-ss", "0.0", "-t", "2.0"}},
                                           {{12.48, 13.0, false}, {"-ss", "12.48", "-t", "0.5199999999999996"}}}) {
        EXPECT_EQ(ravik::segment_arguments(c.region), c.args);
    }
}

TEST(Clips, JoinCopiesThePictureAndLaysTheSoundOnTheTimeline) {
    Args mp4 = ravik::join_arguments("/w/join.txt", "mp4");
    Args head{"-protocol_whitelist", "file,pipe", "-f", "concat", "-safe", "1", "-i", "/w/join.txt"};
    EXPECT_EQ(Args(mp4.begin(), mp4.begin() + 8), head);
    EXPECT_EQ(Args(mp4.begin() + 8, mp4.end()),
              (Args{"-af", ravik::JOIN_AUDIO_FILTER, "-c:v", "copy", "-c:a", "aac", "-b:a", "192k", "-movflags",
                    "+faststart"}));
    Args mp3 = ravik::join_arguments("/w/join.txt", "mp3");
    EXPECT_EQ(Args(mp3.begin() + 8, mp3.end()),
              (Args{"-c:a", "libmp3lame", "-b:a", "256k"}));
}

TEST(Clips, MergeClipOfASilentVideoGetsGeneratedSilence) {
    Args silent = ravik::merge_clip_arguments("/in/screen.mp4", {3.5, false, true}, "mp4");
    Args expected{"-protocol_whitelist", "file,pipe", "-i", "/in/screen.mp4", "-f", "lavfi", "-i",
                  "anullsrc=r=48000:cl=stereo", "-map", "0:v:0", "-map", "1:a:0", "-t", "3.5", "-vf",
                  ravik::MERGE_VIDEO_FILTER, "-pix_fmt", "yuv420p", "-ar", "48000", "-ac", "2", "-c:v", "libx264",
                  "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};
    EXPECT_EQ(silent, expected);

    Args sound = ravik::merge_clip_arguments("/in/cam.mov", {2.0, true, true}, "webm");
    EXPECT_EQ(find(sound, "anullsrc=r=48000:cl=stereo"), -1);
    EXPECT_EQ(sound[find(sound, "-map") + 1], "0:v:0");
    EXPECT_EQ(sound[find(sound, "-map", find(sound, "-map") + 1) + 1], "0:a:0");
    EXPECT_EQ(sound[find(sound, "-t") + 1], "2.0");

    Args audio = ravik::merge_clip_arguments("/in/cam.mov", {2.0, true, true}, "mp3");
    EXPECT_EQ(Args(audio.begin() + 4, audio.begin() + 8), (Args{"-ar", "48000", "-ac", "2"}));

    try {
        ravik::merge_clip_arguments("/in/song.mp3", {2.0, true, false}, "mp4");
        FAIL() << "an audio-only input was accepted";
    } catch (const ravik::Failure& e) {
        EXPECT_STREQ(e.what(), "All inputs must be videos when merging to video.");
    }
}

TEST(Clips, OneRegionIsStillJoinedThroughTheList) {
    TempDir dir;
    fs::create_directory(dir / "work");
    fs::path source = make_clip(dir / "in.mp4", 2, "160x120");
    ravik::MediaInfo info = ravik::probe(source);
    testing::internal::CaptureStdout();
    ravik::render_segments(source, {{0, 1.2, true}}, info, "mp4", dir / "out.mp4", dir / "work");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(dir / "work" / "join.txt"), "file 'clip-00000.mp4'\n");
    EXPECT_NEAR(duration_of(dir / "out.mp4"), 1.2, 0.1);
    std::vector<std::string> messages;
    for (const Json& e : progress_lines(out)) {
        if (e["fraction"].is_null()) messages.push_back(e["message"]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Saving copy", "Joining clips"}));
}

// Eight regions of one source, each with a length that is no whole number of
// video or audio frames: joined, the sound must still end with the picture
// and the beep of the last region must still sound with its flash.
TEST(Clips, RenderedRegionsKeepSoundOnPicture) {
    TempDir dir;
    fs::create_directory(dir / "work");
    // Frames every 0.04 s; the flash and beep start at 7.6 s, inside the last region.
    fs::path source = make_marker_clip(dir / "talk.mp4", 8, 7.6);
    ravik::MediaInfo info = ravik::probe(source);
    std::vector<Region> regions{{0, 0.93, true}, {1.0, 1.87, false}, {2.04, 2.91, false}, {3.08, 3.95, false},
                                {4.12, 4.77, false}, {5.0, 5.71, false}, {6.08, 6.83, false}, {7.0, 7.93, false}};
    testing::internal::CaptureStdout();
    ravik::render_segments(source, regions, info, "mp4", dir / "out.mp4", dir / "work");
    std::string out = testing::internal::GetCapturedStdout();

    std::vector<std::pair<std::string, double>> counts;
    for (const Json& e : progress_lines(out)) {
        std::string message = e["message"];
        if (message.rfind("Shortening pauses", 0) == 0) counts.emplace_back(message, e["fraction"].get<double>());
    }
    ASSERT_EQ(counts.size(), 8u);
    EXPECT_EQ(counts[2].first, "Shortening pauses \u00B7 3/8");
    EXPECT_DOUBLE_EQ(counts[2].second, 3.0 / 8.0);
    EXPECT_EQ(counts[7].first, "Shortening pauses \u00B7 8/8");
    EXPECT_DOUBLE_EQ(counts[7].second, 1.0);

    fs::path joined = dir / "out.mp4";
    expect_in_sync(joined, 0.04);
}

TEST(Clips, ARegionInAnAudioFormatNeedsSound) {
    TempDir dir;
    fs::create_directory(dir / "work");
    fs::path source = make_clip(dir / "mute.mp4", 1, "160x120", false);
    try {
        ravik::render_segments(source, {{0, 0.5, true}}, ravik::probe(source), "wav", dir / "out.wav", dir / "work");
        FAIL() << "rendered sound from a silent video";
    } catch (const ravik::Failure& e) {
        EXPECT_STREQ(e.what(), "This file has no audio track.");
    }
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

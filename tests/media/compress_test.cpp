// The bit budget, the size window and the two pass command lines.
#include <optional>

#include "media/media.h"
#include "support/support.h"

using namespace ravik;
using testing_support::system_path;

namespace {

struct BudgetCase {
    double reference;
    double percent;
    double duration;
    bool audio;
    long long video;
    long long audio_rate;
};

TEST(CompressRates, FollowTheBudgetInItsStatedOrder) {
    const BudgetCase cases[] = {
        // 9,000,000 bytes over 240 s: 288,000 bit/s, 18 % of it for sound.
        {30000000, 30, 240.0, true, 236160, 51840},
        // The budget evaluates to 639,999.9999999999: the sound is clamped
        // to 96000 and the picture truncated to 543999, not 544000.
        {100000000, 50, 600.0, true, 543999, 96000},
        {100000000, 50, 600.0, false, 639999, 0},
        // Low budgets keep the sound floor of 32000.
        {5000000, 10, 30.0, true, 96000, 32000},
        // Exactly 12000 bit/s for the picture is enough without sound.
        {18750, 10, 1.0, false, 14400, 0},
        {15625, 10, 1.0, false, 12000, 0},
    };
    for (const auto& c : cases) {
        Rates rates = compress_rates(c.reference, c.percent, c.duration, c.audio);
        EXPECT_EQ(rates.video, c.video) << c.reference << " at " << c.percent << " % over " << c.duration;
        EXPECT_EQ(rates.audio, c.audio_rate) << c.reference << " at " << c.percent << " % over " << c.duration;
    }
}

TEST(CompressRates, FailWhenTooSmallForAnyPicture) {
    const char* message = "This file is already too small for this compression target. Try converting instead.";
    struct Case {
        double reference, percent, duration;
        bool audio;
    };
    const Case cases[] = {
        // 12,800 bit/s: the sound floor leaves a negative picture rate.
        {5000000, 10, 300.0, true},
        // Under 44,000 bit/s with sound always fails.
        {17187400, 10, 300.0, true},
        // 11,999.99 bit/s without sound truncates below 12000.
        {15624.99, 10, 1.0, false},
    };
    for (const auto& c : cases) {
        try {
            compress_rates(c.reference, c.percent, c.duration, c.audio);
            ADD_FAILURE() << "no failure for " << c.reference << " over " << c.duration;
        } catch (const Failure& failure) {
            EXPECT_STREQ(failure.what(), message);
        }
    }
}

TEST(CompressWindow, KeepsTenPercentSavedAndTwelvePercentOver) {
    struct Case {
        double size, reference, target;
        bool inside;
    };
    const Case cases[] = {
        {26999999, 30000000, 9000000, false},  // far over the target
        {10080000, 30000000, 9000000, true},   // exactly 1.12 x target
        {10080001, 30000000, 9000000, false},
        {1000, 30000000, 9000000, true},       // undershooting is fine
        {27000000, 30000000, 27000000, false},  // exactly 0.9 x reference
        {26999999, 30000000, 27000000, true},
        {0.9 * 3333333, 3333333, 3000000, false},
        {56000000, 100000000, 50000000, true},  // 1.12 x 50e6 lies just above
    };
    for (const auto& c : cases) {
        EXPECT_EQ(size_in_window(c.size, c.reference, c.target), c.inside)
            << c.size << " against " << c.reference << " / " << c.target;
    }
}

TEST(CompressPasses, SecondPassOfAnMp4WithSound) {
    MediaInfo info{240.0, true, true};
    Rates rates{236160, 51840};
    Args command = ff_command(compress_pass_arguments(2, "/in/talk.mov", info, "mp4", system_path("/job/work"), rates),
                              "/job/out.mp4");
    Args expected{executable("ffmpeg"), "-hide_banner", "-nostdin", "-n", "-loglevel", "error",
                  "-protocol_whitelist", "file,pipe", "-i", "/in/talk.mov", "-map", "0:v:0", "-map", "0:a:0?",
                  "-c:v", "libx264", "-preset", "medium", "-b:v", "236160", "-pix_fmt", "yuv420p",
                  "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-passlogfile", system_path("/job/work/video-pass"),
                  "-fps_mode", "vfr", "-enc_time_base", "-1",
                  "-pass", "2", "-c:a", "aac", "-b:a", "51840", "-movflags", "+faststart",
                  "-map_metadata", "-1", "-progress", "pipe:1", "-nostats", "/job/out.mp4"};
    EXPECT_EQ(command, expected);
}

TEST(CompressPasses, FirstPassReadsOnlyThePicture) {
    MediaInfo info{240.0, true, true};
    Rates rates{236160, 51840};
    Args expected{"-protocol_whitelist", "file,pipe", "-i", "/in/talk.mov", "-map", "0:v:0",
                  "-c:v", "libx264", "-preset", "medium", "-b:v", "236160", "-pix_fmt", "yuv420p",
                  "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-passlogfile", system_path("/job/work/video-pass"),
                  "-fps_mode", "vfr", "-enc_time_base", "-1", "-pass", "1", "-an", "-f", "null"};
    EXPECT_EQ(compress_pass_arguments(1, "/in/talk.mov", info, "mp4", system_path("/job/work"), rates), expected);
}

// Both passes see the same frames, each at its own time: none repeated up to
// a constant rate. H.264 keeps the source's clock; VP9 and MPEG-4 count in
// frame periods.
TEST(CompressPasses, BothPassesKeepEachFrameAtItsOwnTime) {
    const std::pair<std::string, Args> cases[] = {
        {"mp4", {"-fps_mode", "vfr", "-enc_time_base", "-1"}}, {"mov", {"-fps_mode", "vfr", "-enc_time_base", "-1"}},
        {"mkv", {"-fps_mode", "vfr", "-enc_time_base", "-1"}}, {"webm", {"-fps_mode", "vfr"}},
        {"avi", {"-fps_mode", "vfr"}}};
    for (const auto& [fmt, timing] : cases) {
        for (int pass : {1, 2}) {
            Args args = compress_pass_arguments(pass, "/in/a.mp4", MediaInfo{10.0, true, true}, fmt, "/w",
                                                Rates{50000, 32000});
            auto at = std::find(args.begin(), args.end(), "-fps_mode");
            ASSERT_NE(at, args.end()) << fmt;
            EXPECT_EQ(Args(at, at + static_cast<long>(timing.size())), timing) << fmt << " pass " << pass;
            EXPECT_EQ(*(at + static_cast<long>(timing.size())), "-pass") << fmt << " pass " << pass;
        }
    }
}

// A 10-bit source keeps its depth in each encoder that takes it, and x264
// writes its HDR10 metadata into the picture.
TEST(CompressPasses, TenBitSourceKeepsItsDepth) {
    MediaInfo info{10.0, true, true};
    info.picture_bits = 10;
    info.mastering_display = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";
    info.content_light = "1000,400";
    const std::pair<std::string, Args> cases[] = {
        {"mp4", {"-pix_fmt", "yuv420p10le", "-x264-params",
                 "mastering-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):cll=1000,400"}},
        {"webm", {"-pix_fmt", "yuv420p10le"}},
        {"avi", {"-pix_fmt", "yuv420p"}}};
    for (const auto& [fmt, pixels] : cases) {
        for (int pass : {1, 2}) {
            Args args = compress_pass_arguments(pass, "/in/a.mp4", info, fmt, "/w", Rates{50000, 32000});
            auto at = std::find(args.begin(), args.end(), "-pix_fmt");
            ASSERT_NE(at, args.end()) << fmt;
            EXPECT_EQ(Args(at, at + static_cast<long>(pixels.size())), pixels) << fmt << " pass " << pass;
            EXPECT_EQ(*(at + static_cast<long>(pixels.size())), "-vf") << fmt << " pass " << pass;
        }
    }
}

TEST(CompressPasses, EncoderTablePerFormat) {
    struct Case {
        std::string fmt;
        bool audio;
        Args video;
        Args tail;  // from "-pass", "2" on
    };
    const Case cases[] = {
        {"webm", true, {"-c:v", "libvpx-vp9", "-deadline", "good", "-cpu-used", "2", "-row-mt", "1"},
         {"-pass", "2", "-c:a", "libopus", "-b:a", "32000"}},
        {"avi", true, {"-c:v", "mpeg4"}, {"-pass", "2", "-c:a", "libmp3lame", "-b:a", "32000"}},
        {"mov", true, {"-c:v", "libx264", "-preset", "medium"},
         {"-pass", "2", "-c:a", "aac", "-b:a", "32000", "-movflags", "+faststart"}},
        {"mkv", true, {"-c:v", "libx264", "-preset", "medium"}, {"-pass", "2", "-c:a", "aac", "-b:a", "32000"}},
        {"mp4", false, {"-c:v", "libx264", "-preset", "medium"}, {"-pass", "2", "-an", "-movflags", "+faststart"}},
        {"webm", false, {"-c:v", "libvpx-vp9", "-deadline", "good", "-cpu-used", "2", "-row-mt", "1"}, {"-pass", "2", "-an"}},
    };
    for (const auto& c : cases) {
        MediaInfo info{10.0, c.audio, true};
        Rates rates{50000, c.audio ? 32000 : 0};
        Args expected{"-protocol_whitelist", "file,pipe", "-i", "/in/a.mp4", "-map", "0:v:0", "-map", "0:a:0?"};
        expected.insert(expected.end(), c.video.begin(), c.video.end());
        expected.insert(expected.end(), {"-b:v", "50000", "-pix_fmt", "yuv420p", "-vf", EVEN_SCALE, "-passlogfile",
                                         system_path("/w/video-pass"), "-fps_mode", "vfr"});
        if (c.video[1] == "libx264") expected.insert(expected.end(), {"-enc_time_base", "-1"});
        expected.insert(expected.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(compress_pass_arguments(2, "/in/a.mp4", info, c.fmt, system_path("/w"), rates), expected) << c.fmt;
    }
}

TEST(CompressPasses, LosslessIntermediateLeavesTheOwnSettings) {
    LOSSLESS_INTERMEDIATE = true;
    Args args = compress_pass_arguments(2, "/in/a.mp4", MediaInfo{10.0, true, true}, "mkv", "/w", Rates{50000, 32000});
    LOSSLESS_INTERMEDIATE = false;
    EXPECT_EQ(std::find(args.begin(), args.end(), "ffv1"), args.end());
    EXPECT_NE(std::find(args.begin(), args.end(), "libx264"), args.end());
}

// The whole step on real media: both passes, the pass log in the work
// folder, and a budget the encoder cannot meet.
TEST(CompressVideo, WritesTheResultAndKeepsThePassLogInTheWorkFolder) {
    testing_support::TempDir dir;
    fs::path source = testing_support::make_clip(dir / "in.mkv", 2, "160x120");
    fs::create_directory(dir / "work");
    MediaInfo info = probe(source);
    compress_video(source, dir / "out.mp4", info, "mp4", dir / "work", 50, 4000000.0);
    EXPECT_TRUE(fs::exists(dir / "out.mp4"));
    bool log = false;
    for (const auto& e : fs::directory_iterator(dir / "work")) {
        log = log || e.path().filename().string().rfind("video-pass", 0) == 0;
    }
    EXPECT_TRUE(log);
}

TEST(CompressVideo, RejectsAResultThatSavesTooLittle) {
    testing_support::TempDir dir;
    fs::path source = testing_support::make_clip(dir / "in.mkv", 2, "160x120", false);
    fs::create_directory(dir / "work");
    MediaInfo info = probe(source);
    // A reference of 5 kB clears the picture floor (15,360 bit/s), but the
    // container and the encoder's own headers alone take most of it.
    try {
        compress_video(source, dir / "out.mp4", info, "mp4", dir / "work", 80, 5000.0);
        FAIL() << "accepted a result that is not smaller";
    } catch (const Failure& failure) {
        EXPECT_STREQ(failure.what(), "Could not reach a useful smaller size for this file. The original has been kept.");
    }
}

}  // namespace

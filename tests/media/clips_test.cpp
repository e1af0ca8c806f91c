// Joining, rendering and merging clips, called straight from the library.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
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
              with_line_ends("file 'clip-00000.mp4'\nfile 'clip-00001.mp4'\n"));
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

TEST(Clips, RegionsAreRenderedInBatchesInClipsThatHoldUncompressedSound) {
    for (const auto& [regions, sizes] : std::vector<std::pair<size_t, std::vector<size_t>>>{
             {1, {1}}, {64, {64}}, {65, {64, 1}}, {150, {64, 64, 22}}}) {
        std::vector<Region> all;
        for (size_t i = 0; i < regions; ++i) all.push_back({double(i), i + 0.5, i == 0});
        std::vector<size_t> got;
        size_t next = 0;
        for (const auto& batch : ravik::render_batches(all)) {
            got.push_back(batch.size());
            EXPECT_DOUBLE_EQ(batch.front().start, double(next));
            next += batch.size();
        }
        EXPECT_EQ(got, sizes) << regions;
    }
    const std::pair<std::string, std::string> formats[] = {
        {"mp4", "mov"}, {"mov", "mov"}, {"webm", "mkv"}, {"mkv", "mkv"}, {"avi", "avi"}, {"wav", "wav"},
        {"aiff", "aiff"}, {"flac", "flac"}, {"mp3", "wav"}, {"m4a", "wav"}, {"ogg", "wav"}, {"opus", "wav"}};
    for (const auto& [fmt, clip] : formats) EXPECT_EQ(ravik::clip_format(fmt), clip) << fmt;
}

TEST(Clips, ABatchReadsOneWindowAndCutsItsRegionsOutOfIt) {
    const Args input{"-protocol_whitelist", "file,pipe", "-i", "/in/talk.mp4"};
    const std::string sound = std::string("[0:a:0]") + ravik::JOIN_AUDIO_FILTER + ",";
    struct Case {
        std::string name;
        std::vector<Region> batch;
        ravik::MediaInfo info;
        std::string fmt;
        Args window, after;  // around the input, and after the filter graph
        std::string graph;
    };
    const Case cases[] = {
        {"two regions with a picture",
         {{12.5, 13.0, false}, {15.5, 16.25, false}},
         {20, true, true},
         "mp4",
         {"-ss", "12.5", "-t", "3.75"},
         {"-map", "[v]", "-map", "[a]", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "fast", "-crf", "20",
          "-c:a", "pcm_f32le"},
         "[0:v:0]segment=timestamps=0.5|3.0[vp0][vp1][vp2];[vp1]nullsink;[vp0]setpts=PTS-0.0/TB[vk0];"
         "[vp2]setpts=PTS-3.0/TB[vk1];" +
             sound +
             "asegment=timestamps=0.5|3.0[ap0][ap1][ap2];[ap1]anullsink;[ap0]asetpts=PTS-STARTPTS[ak0];"
             "[ap2]asetpts=PTS-STARTPTS[ak1];[vk0][ak0][vk1][ak1]concat=n=2:v=1:a=1[vc][a];"
             "[vc]scale=trunc(iw/2)*2:trunc(ih/2)*2[v]"},
        {"one region from the start, sound only",
         {{0, 1.5, true}},
         {20, true, true},
         "m4a",
         {"-ss", "0", "-t", "1.5"},
         {"-map", "[a]", "-c:a", "pcm_f32le"},
         sound + "asetpts=PTS-STARTPTS[ak0];[ak0]concat=n=1:v=0:a=1[a]"},
        {"a picture without sound",
         {{2.0, 3.0, false}},
         {20, false, true},
         "webm",
         {"-ss", "2.0", "-t", "1.0"},
         {"-map", "[v]", "-pix_fmt", "yuv420p", "-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-deadline",
          "good", "-cpu-used", "4", "-row-mt", "1", "-c:a", "pcm_f32le"},
         "[0:v:0]setpts=PTS-0.0/TB[vk0];[vk0]concat=n=1:v=1:a=0[vc];[vc]scale=trunc(iw/2)*2:trunc(ih/2)*2[v]"},
        {"lossless sound stays as it is",
         {{2.0, 3.0, false}},
         {20, true, false},
         "flac",
         {"-ss", "2.0", "-t", "1.0"},
         {"-map", "[a]", "-c:a", "flac"},
         sound + "asetpts=PTS-STARTPTS[ak0];[ak0]concat=n=1:v=0:a=1[a]"},
    };
    for (const Case& c : cases) {
        Args expected = c.window;
        expected.insert(expected.end(), input.begin(), input.end());
        expected.insert(expected.end(), {"-filter_complex", c.graph});
        expected.insert(expected.end(), c.after.begin(), c.after.end());
        EXPECT_EQ(ravik::batch_arguments("/in/talk.mp4", c.batch, c.info, c.fmt), expected) << c.name;
    }
    // The lossless intermediate keeps its own sound.
    ravik::LOSSLESS_INTERMEDIATE = true;
    Args lossless = ravik::batch_arguments("/in/talk.mp4", {{2.0, 3.0, false}}, {20, true, true}, "mkv");
    ravik::LOSSLESS_INTERMEDIATE = false;
    EXPECT_EQ(Args(lossless.end() - 6, lossless.end()), (Args{"-c:v", "ffv1", "-level", "3", "-c:a", "pcm_s16le"}));

    EXPECT_EQ(failure_of([] { ravik::batch_arguments("/in/song.mp3", {{0, 1, true}}, {20, true, false}, "mp4"); }),
              "Choose an audio format for an audio-only file.");
    EXPECT_EQ(failure_of([] { ravik::batch_arguments("/in/mute.mp4", {{0, 1, true}}, {20, false, true}, "wav"); }),
              "This file has no audio track.");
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
                  "anullsrc=r=48000:cl=stereo", "-map", "0:v:0", "-map", "1:a:0", "-t", "3.5", "-shortest", "-vf",
                  ravik::MERGE_VIDEO_FILTER, "-pix_fmt", "yuv420p", "-ar", "48000", "-ac", "2", "-c:v", "libx264",
                  "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"};
    EXPECT_EQ(silent, expected);

    Args sound = ravik::merge_clip_arguments("/in/cam.mov", {2.0, true, true}, "webm");
    EXPECT_EQ(find(sound, "anullsrc=r=48000:cl=stereo"), -1);
    EXPECT_EQ(sound[find(sound, "-map") + 1], "0:v:0");
    EXPECT_EQ(sound[find(sound, "-map", find(sound, "-map") + 1) + 1], "0:a:0");
    EXPECT_EQ(sound[find(sound, "-t") + 1], "2.0");
    // Sound of its own may be shorter than the picture, which it must not cut.
    EXPECT_EQ(find(sound, "-shortest"), -1);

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
    EXPECT_EQ(read_file(dir / "work" / "join.txt"), with_line_ends("file 'clip-00000.mov'\n"));
    EXPECT_NEAR(duration_of(dir / "out.mp4"), 1.2, 0.1);
    std::vector<std::string> messages;
    for (const Json& e : progress_lines(out)) {
        if (e["fraction"].is_null()) messages.push_back(e["message"]);
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"Saving copy", "Joining clips"}));
}

// Regions of one source, each with a length that is no whole number of
// video or audio frames: joined, the sound must still end with the picture
// and each beep must still sound with its flash, also when the regions are
// more than one run renders and their clips are joined.
TEST(Clips, RenderedRegionsKeepSoundOnPicture) {
    struct Case {
        std::string name;
        double seconds;
        std::vector<Region> regions;
        std::vector<double> markers;  // on frame boundaries, inside regions
    };
    std::vector<Region> many;
    for (int i = 0; i < 150; ++i) {
        double start = 0.4 * i + 0.01 + 0.007 * (i % 5);
        many.push_back({start, start + 0.25 + 0.011 * (i % 7), false});
    }
    ASSERT_GT(many.size(), 2 * ravik::BATCH_REGIONS);
    const Case cases[] = {
        // Frames every 0.04 s; the flash and beep start at 7.6 s, inside the last region.
        {"eight regions", 8,
         {{0, 0.93, true}, {1.0, 1.87, false}, {2.04, 2.91, false}, {3.08, 3.95, false},
          {4.12, 4.77, false}, {5.0, 5.71, false}, {6.08, 6.83, false}, {7.0, 7.93, false}},
         {7.6}},
        // Markers in the first, a middle and the last region of the three runs.
        {"150 regions", 60, many, {4.08, 40.08, 59.68}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::create_directory(dir / "work");
        fs::path source = make_marker_clip(dir / "talk.mp4", c.seconds, c.markers);
        ravik::MediaInfo info = ravik::probe(source);
        testing::internal::CaptureStdout();
        ravik::render_segments(source, c.regions, info, "mp4", dir / "out.mp4", dir / "work");
        std::string out = testing::internal::GetCapturedStdout();

        // One report for each region, in order, the last with 1.0.
        const size_t n = c.regions.size();
        std::vector<std::pair<std::string, double>> counts;
        for (const Json& e : progress_lines(out)) {
            std::string message = e["message"];
            if (message.rfind("Shortening pauses", 0) == 0) counts.emplace_back(message, e["fraction"].get<double>());
        }
        ASSERT_EQ(counts.size(), n);
        for (size_t i = 0; i < n; ++i) {
            EXPECT_EQ(counts[i].first, "Shortening pauses \u00B7 " + std::to_string(i + 1) + "/" + std::to_string(n));
            EXPECT_DOUBLE_EQ(counts[i].second, double(i + 1) / double(n));
        }
        EXPECT_DOUBLE_EQ(counts.back().second, 1.0);

        expect_in_sync(dir / "out.mp4", 0.04, c.markers.size());
    }
}

namespace {

// The counter of a 160x120 testsrc picture, as gray bytes, with its time.
struct Frame {
    double time = 0;
    std::string pixels;
};

// The frames of a file whose times lie in [from, to].
std::vector<Frame> frames_between(const fs::path& path, double from, double to) {
    const Args seek{"-ss", ravik::number_text(std::max(0.0, from - 1)), "-copyts", "-i", path.string(), "-an", "-vf"};
    const std::string pick =
        "select='between(t," + ravik::number_text(from) + "," + ravik::number_text(to) + ")',crop=84:28:62:46";
    Args pictures{"ffmpeg", "-nostdin", "-v", "error"}, times = pictures;
    pictures.insert(pictures.end(), seek.begin(), seek.end());
    pictures.insert(pictures.end(), {pick, "-fps_mode", "passthrough", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    times.insert(times.end(), seek.begin(), seek.end());
    times.insert(times.end(), {pick + ",signalstats,metadata=print:key=lavfi.signalstats.YAVG:file=-", "-fps_mode",
                               "passthrough", "-f", "null", "-"});
    const std::string raw = run_tool(pictures);
    std::istringstream lines(run_tool(times));
    std::vector<Frame> frames;
    const size_t size = 84 * 28;
    std::string line;
    while (std::getline(lines, line)) {
        auto at = line.find("pts_time:");
        if (at == std::string::npos) continue;
        const size_t i = frames.size();
        frames.push_back({std::atof(line.c_str() + at + 9), raw.substr(std::min(raw.size(), i * size), size)});
    }
    EXPECT_EQ(raw.size(), frames.size() * size);
    return frames;
}

// Mean absolute difference of two pictures.
double difference(const std::string& a, const std::string& b) {
    if (a.size() != b.size() || a.empty()) return 255;
    double sum = 0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
    return sum / double(a.size());
}

// Whether a picture shows `one` rather than `other`, a frame next to it.
bool shows(const Frame& picture, const Frame& one, const Frame& other) {
    return difference(picture.pixels, one.pixels) * 3 < difference(picture.pixels, other.pixels);
}

}  // namespace

// Regions late in a three-minute source with ten-second keyframe intervals,
// rendered by the second run: each starts with its own first frame (the
// counter in the picture, in hundredths of a second, tells which) and its
// beep sounds where it did in the source.
TEST(Clips, LateRegionsOfALongSourceAreCutWhereTheyLie) {
    TempDir dir;
    // Region i starts 0.02 s after frame 65 i + 3, so its first frame is
    // 65 i + 4, and it lasts 38 to 40 frames.
    std::vector<Region> regions;
    for (int i = 0; i < 70; ++i) {
        double start = (65 * i + 3) / 25.0 + 0.02;
        regions.push_back({start, start + (38 + i % 3) / 25.0, false});
    }
    ASSERT_GT(regions.size(), ravik::BATCH_REGIONS);
    const std::vector<int> late{66, 67, 68, 69};
    std::vector<double> beeps;  // one in each late region
    std::string loud;
    for (int i : late) {
        beeps.push_back(regions[i].start + 0.5 + 0.013 * (i % 4));
        loud += "between(t," + ravik::number_text(beeps.back()) + "," + ravik::number_text(beeps.back() + 0.08) + ")+";
    }
    // Beeps in a pause and after the last region, which must be cut away.
    loud += "between(t,173.8,173.88)+between(t,184.0,184.08)";
    fs::path source = make_media(
        dir / "long.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:decimals=2:duration=190", "-f", "lavfi", "-i",
         "aevalsrc='if(" + loud + ",0.8*sin(2*PI*1000*t),0)':s=48000:d=190"},
        {"-c:v", "libx264", "-preset", "ultrafast", "-g", "250", "-pix_fmt", "yuv420p", "-c:a", "aac"});
    ravik::MediaInfo info = ravik::probe(source);

    for (const std::string fmt : {"mp4", "m4a"}) {
        SCOPED_TRACE(fmt);
        const fs::path work = dir / ("work-" + fmt), out = dir / ("out." + fmt);
        fs::create_directory(work);
        testing::internal::CaptureStdout();
        ravik::render_segments(source, regions, info, fmt, out, work);
        testing::internal::GetCapturedStdout();

        // Where each late region begins in the result: the lengths of the
        // regions before it and, with a picture, for each of them about the
        // 0.02 s by which its last frame outlasts its sound.
        std::vector<double> begins;
        for (int i : late) {
            double begin = 0;
            for (int j = 0; j < i; ++j) begin += regions[j].end - regions[j].start + (fmt == "mp4" ? 0.02 : 0);
            begins.push_back(begin);
        }
        std::vector<double> heard = beep_onsets(out);
        ASSERT_EQ(heard.size(), late.size());
        if (fmt == "m4a") {
            // Sound alone is joined back to back: each beep lies exactly there.
            for (size_t k = 0; k < late.size(); ++k)
                EXPECT_NEAR(heard[k], begins[k] + beeps[k] - regions[late[k]].start, 0.01) << "region " << late[k];
            continue;
        }
        for (size_t k = 0; k < late.size(); ++k) {
            SCOPED_TRACE("region " + std::to_string(late[k]));
            const int first = 65 * late[k] + 4;
            std::vector<Frame> original = frames_between(source, (first - 1.5) / 25, (first + 0.5) / 25);
            ASSERT_EQ(original.size(), 2u);
            std::vector<Frame> around = frames_between(out, begins[k] - 0.3, begins[k] + 0.3);
            // The region's first frame is there; the one before it is not.
            const Frame* start = nullptr;
            for (const Frame& f : around) {
                EXPECT_FALSE(shows(f, original[0], original[1])) << "frame " << first - 1 << " at " << f.time;
                if (!start && shows(f, original[1], original[0])) start = &f;
            }
            ASSERT_NE(start, nullptr) << "frame " << first << " is missing";
            // Its sound plays with it: the beep lies as far from it as in the
            // source, within a frame.
            EXPECT_NEAR(heard[k] - start->time, beeps[k] - first / 25.0, 0.04);
        }
    }
}

// Sound that starts half a second after the picture keeps its place: the
// regions are cut from the file's timeline, not from the sound's first sample.
TEST(Clips, SoundThatStartsLateIsCutOnTheFilesTimeline) {
    TempDir dir;
    // Beeps at 0.7 s and 2.0 s of the sound, 1.2 s and 2.5 s of the file.
    fs::path source = make_media(
        dir / "late.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4", "-itsoffset", "0.5", "-f", "lavfi", "-i",
         "aevalsrc='if(between(t,0.7,0.78)+between(t,2.0,2.08),0.8*sin(2*PI*1000*t),0)':s=48000:d=3.5"},
        {"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
         "aac"});
    ASSERT_NEAR(std::stod(stream_of(source, "audio")["start_time"].get<std::string>()), 0.5, 0.03);
    ravik::MediaInfo info = ravik::probe(source);
    // Regions of whole frames: the second one begins at 1.6 s in the result.
    const std::vector<Region> regions{{0, 1.6, true}, {2.0, 3.0, false}};
    for (const std::string fmt : {"wav", "m4a", "mp4"}) {
        SCOPED_TRACE(fmt);
        const fs::path work = dir / ("work-" + fmt), out = dir / ("out." + fmt);
        fs::create_directory(work);
        testing::internal::CaptureStdout();
        ravik::render_segments(source, regions, info, fmt, out, work);
        testing::internal::GetCapturedStdout();
        std::vector<double> beeps = beep_onsets(out);
        ASSERT_EQ(beeps.size(), 2u);
        EXPECT_NEAR(beeps[0], 1.2, 0.01);
        EXPECT_NEAR(beeps[1], 2.1, 0.01);
    }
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

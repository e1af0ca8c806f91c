#include "media/media.h"
#include "support/capture.h"
#include "support/installation.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;
using testing_support::failure_of;

TEST(Names, SuffixAndStem) {
    struct Case {
        const char* name;
        const char* suffix;
        const char* stem;
    } cases[] = {
        {"clip.MP4", "mp4", "clip"},   {".mp4", "", ".mp4"},           {"notes.TXT", "txt", "notes"},
        {"archive.tar.gz", "gz", "archive.tar"}, {"trailing.", "", "trailing."}, {"none", "", "none"},
        {"Q&A: part 1?.mov", "mov", "Q&A: part 1?"}, {"..", "", ".."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(suffix(fs::path("/x") / c.name), c.suffix) << c.name;
        EXPECT_EQ(stem(fs::path("/x") / c.name), c.stem) << c.name;
    }
    EXPECT_EQ(FORMATS.size(), 12u);
    for (const char* audio : {"m4a", "mp3", "ogg", "opus", "wav", "aiff", "flac"}) EXPECT_TRUE(is_audio_format(audio));
    for (const char* video : {"avi", "mkv", "mov", "mp4", "webm"}) EXPECT_FALSE(is_audio_format(video));
}

TEST(Codecs, TableRows) {
    struct Case {
        const char* format;
        bool compress;
        Args args;
    } cases[] = {
        {"mp3", false, {"-c:a", "libmp3lame", "-b:a", "256k"}},
        {"mp3", true, {"-c:a", "libmp3lame", "-b:a", "128k"}},
        {"m4a", false, {"-c:a", "aac", "-b:a", "192k"}},
        {"m4a", true, {"-c:a", "aac", "-b:a", "96k"}},
        {"ogg", false, {"-c:a", "libopus", "-b:a", "128k"}},
        {"opus", true, {"-c:a", "libopus", "-b:a", "96k"}},
        {"wav", true, {"-c:a", "pcm_s16le"}},
        {"aiff", false, {"-c:a", "pcm_s16be"}},
        {"flac", true, {"-c:a", "flac"}},
        {"webm", false, {"-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-deadline", "good", "-cpu-used", "4",
                         "-row-mt", "1", "-c:a", "libopus"}},
        {"avi", false, {"-c:v", "mpeg4", "-q:v", "4", "-c:a", "libmp3lame"}},
        {"mp4", false, {"-c:v", "libx264", "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}},
        {"mov", false, {"-c:v", "libx264", "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart"}},
        {"mkv", false, {"-c:v", "libx264", "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k"}},
    };
    for (const auto& c : cases) EXPECT_EQ(codecs(c.format, c.compress), c.args) << c.format;
    LOSSLESS_INTERMEDIATE = true;
    EXPECT_EQ(codecs("mkv"), (Args{"-c:v", "ffv1", "-level", "3", "-c:a", "pcm_s16le"}));
    EXPECT_EQ(codecs("mp4"), cases[11].args);
    LOSSLESS_INTERMEDIATE = false;
}

TEST(Encode, ArgumentListsAndStreamChecks) {
    MediaInfo video{10.0, true, true};
    std::string ffmpeg = executable("ffmpeg");
    EXPECT_EQ(ff_command(encode_arguments("/in/a.mov", video, "mp4"), "/out/result.mp4"),
              (Args{ffmpeg, "-hide_banner", "-nostdin", "-n", "-loglevel", "error", "-protocol_whitelist", "file,pipe",
                    "-i", "/in/a.mov", "-map", "0:v:0", "-map", "0:a:0?", "-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2",
                    "-pix_fmt", "yuv420p", "-fps_mode", "vfr", "-enc_time_base", "-1", "-c:v", "libx264", "-preset",
                    "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k", "-movflags", "+faststart", "-map_metadata", "-1",
                    "-progress", "pipe:1", "-nostats",
                    "/out/result.mp4"}));
    EXPECT_EQ(encode_arguments("/in/a.mov", video, "mp3"),
              (Args{"-protocol_whitelist", "file,pipe", "-i", "/in/a.mov", "-map", "0:a:0", "-vn", "-c:a", "libmp3lame",
                    "-b:a", "256k"}));
    // Filters in front of the even scale, extra arguments behind the input.
    EXPECT_EQ(encode_arguments("/a.mp4", video, "webm", {"atempo=2.0"}, {"setpts=PTS/2.0"}, {"-ss", "0.0", "-t", "5.0"}),
              (Args{"-protocol_whitelist", "file,pipe", "-i", "/a.mp4", "-ss", "0.0", "-t", "5.0", "-map", "0:v:0", "-map",
                    "0:a:0?", "-vf", "setpts=PTS/2.0,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-pix_fmt", "yuv420p", "-fps_mode",
                    "vfr", "-af",
                    "atempo=2.0", "-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-deadline", "good", "-cpu-used",
                    "4", "-row-mt", "1", "-c:a", "libopus"}));
    EXPECT_EQ(failure_of([] { encode_arguments("/a.mp4", MediaInfo{1, false, true}, "wav"); }),
              "This file has no audio track.");
    EXPECT_EQ(failure_of([] { encode_arguments("/a.wav", MediaInfo{1, true, false}, "mkv"); }),
              "Choose an audio format for an audio-only file.");
}

TEST(Probe, DurationAndStreamKinds) {
    TempDir dir;
    auto clip = testing_support::make_clip(dir / "clip.mp4", 2.0);
    MediaInfo info = probe(clip);
    EXPECT_NEAR(info.duration, 2.0, 0.1);
    EXPECT_TRUE(info.audio);
    EXPECT_TRUE(info.video);
    EXPECT_EQ(info.sample_rate, 48000);

    auto silent = testing_support::make_clip(dir / "silent.mkv", 1.0, "64x64", false);
    info = probe(silent);
    EXPECT_FALSE(info.audio);
    EXPECT_TRUE(info.video);
    EXPECT_EQ(info.sample_rate, 0);

    // An MP3 with cover art counts as having video.
    auto cover = testing_support::make_media(dir / "cover.png", {"-f", "lavfi", "-i", "color=c=red:size=32x32"}, {"-frames:v", "1"});
    auto tone = testing_support::make_tone(dir / "tone.wav", 1.0);
    auto mp3 = testing_support::make_media(dir / "art.mp3", {"-i", tone.string(), "-i", cover.string()},
                                           {"-map", "0:a", "-map", "1:v", "-c:v", "png", "-disposition:v", "attached_pic"});
    info = probe(mp3);
    EXPECT_TRUE(info.audio);
    EXPECT_TRUE(info.video);

    // A still picture has no duration.
    EXPECT_EQ(failure_of([&] { probe(cover); }), "This file has no readable duration.");
    std::ofstream(dir / "garbage.mp4") << "not media at all";
    std::string garbage = failure_of([&] { probe(dir / "garbage.mp4"); });
    EXPECT_NE(garbage.find("Invalid data"), std::string::npos) << garbage;
}

TEST(Encode, ExistingOutputFailsWithFfmpegText) {
    TempDir dir;
    auto tone = testing_support::make_tone(dir / "tone.wav", 0.5);
    std::ofstream(dir / "out.mp3") << "already here";
    CaptureStdout capture;
    std::string message = failure_of([&] { encode(tone, dir / "out.mp3", probe(tone), "mp3"); });
    EXPECT_NE(message.find("already exists"), std::string::npos) << message;
}

TEST(Pcm, MonoSixteenBitAtTheRate) {
    TempDir dir;
    auto clip = testing_support::make_clip(dir / "clip.mkv", 1.0);
    CaptureStdout capture;
    pcm(clip, dir / "speech.wav", 48000);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "Reading audio");
    auto stream = testing_support::stream_of(dir / "speech.wav", "audio");
    EXPECT_EQ(stream["codec_name"], "pcm_s16le");
    EXPECT_EQ(stream["channels"], 1);
    EXPECT_EQ(stream["sample_rate"], "48000");
}

// A path inside a filter graph reaches the filter whole, whatever it holds
// of the characters the graph and the option syntax use (on Windows the
// drive's colon and the backslashes too).
TEST(FilterValues, APathWithTheSyntaxCharactersReachesTheFilter) {
    TempDir dir;
    const fs::path folder = dir / "it's [a], b; c";
    fs::create_directories(folder);
    const fs::path captions = folder / "cues.srt";
    testing_support::write_file(captions, "1\n00:00:00,000 --> 00:00:00,500\nHELLO\n");
    const Args args{executable("ffmpeg"), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                    "color=size=64x64:rate=5:duration=0.4", "-vf",
                    "subtitles=filename=" + filter_value(utf8_path(captions)) + ",scale=32:32", "-f", "null", "-"};
    EXPECT_NO_THROW(run_ffmpeg(args));
    const Args missing{executable("ffmpeg"), "-nostdin", "-v", "error", "-f", "lavfi", "-i",
                       "color=size=64x64:rate=5:duration=0.4", "-vf",
                       "subtitles=filename=" + filter_value(utf8_path(folder / "none.srt")), "-f", "null", "-"};
    EXPECT_THROW(run_ffmpeg(missing), Failure);
}

// The pixel format follows the source's depth as far as the encoder goes, and
// only x264 is handed the HDR10 metadata (FFmpeg passes the colour tags and a
// container's own HDR boxes on by itself).
TEST(PictureFormat, DepthPerEncoder) {
    struct Case {
        int bits;
        std::string encoder;
        std::string pixels;
    };
    const Case cases[] = {
        {8, "libx264", "yuv420p"},          {10, "libx264", "yuv420p10le"},   {12, "libx264", "yuv420p10le"},
        {10, "libvpx-vp9", "yuv420p10le"},  {12, "libvpx-vp9", "yuv420p12le"}, {10, "ffv1", "yuv420p10le"},
        {12, "ffv1", "yuv420p12le"},        {16, "ffv1", "yuv420p16le"},       {10, "mpeg4", "yuv420p"},
        {8, "libvpx-vp9", "yuv420p"},
    };
    for (const Case& c : cases) {
        MediaInfo info{1.0, false, true};
        info.picture_bits = c.bits;
        EXPECT_EQ(picture_format(info, c.encoder), (Args{"-pix_fmt", c.pixels})) << c.bits << " " << c.encoder;
    }
    MediaInfo hdr{1.0, false, true};
    hdr.picture_bits = 10;
    hdr.content_light = "1000,400";
    EXPECT_EQ(picture_format(hdr, "libx264"), (Args{"-pix_fmt", "yuv420p10le", "-x264-params", "cll=1000,400"}));
    EXPECT_EQ(picture_format(hdr, "libvpx-vp9"), (Args{"-pix_fmt", "yuv420p10le"}));
}

// The probe reads the picture's depth from its pixel format and HDR10's
// metadata from the first frame where the container states none (x265
// writes it into SEI messages only).
TEST(Probe, PictureDepthAndHdr10Metadata) {
    TempDir dir;
    const std::string mastering = "G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1)";
    const fs::path hdr = testing_support::make_media(
        dir / "hdr.mp4", {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=0.2"},
        {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
         "log-level=error:hdr10=1:master-display=" + mastering +
             ":max-cll=1000,400:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"});
    const fs::path deep = testing_support::make_media(
        dir / "deep.mkv", {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=25:duration=0.2"},
        {"-pix_fmt", "yuv422p12le", "-c:v", "ffv1"});
    const fs::path plain = testing_support::make_clip(dir / "plain.mp4", 0.2, "64x64", false);
    struct Case {
        fs::path file;
        int bits;
        std::string mastering, light;
    };
    const Case cases[] = {{hdr, 10, mastering, "1000,400"}, {deep, 12, "", ""}, {plain, 8, "", ""}};
    for (const Case& c : cases) {
        MediaInfo info = probe(c.file);
        EXPECT_EQ(info.picture_bits, c.bits) << c.file;
        EXPECT_EQ(info.mastering_display, c.mastering) << c.file;
        EXPECT_EQ(info.content_light, c.light) << c.file;
    }
}

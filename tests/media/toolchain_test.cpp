#include <chrono>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "media/media.h"
#include "support/capture.h"
#include "support/installation.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;
using testing_support::failure_of;

namespace {

Args sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

}  // namespace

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
                    "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a",
                    "192k", "-movflags", "+faststart", "-map_metadata", "-1", "-progress", "pipe:1", "-nostats",
                    "/out/result.mp4"}));
    EXPECT_EQ(encode_arguments("/in/a.mov", video, "mp3"),
              (Args{"-protocol_whitelist", "file,pipe", "-i", "/in/a.mov", "-map", "0:a:0", "-vn", "-c:a", "libmp3lame",
                    "-b:a", "256k"}));
    // Filters in front of the even scale, extra arguments behind the input.
    EXPECT_EQ(encode_arguments("/a.mp4", video, "webm", {"atempo=2.0"}, {"setpts=PTS/2.0"}, {"-ss", "0.0", "-t", "5.0"}),
              (Args{"-protocol_whitelist", "file,pipe", "-i", "/a.mp4", "-ss", "0.0", "-t", "5.0", "-map", "0:v:0", "-map",
                    "0:a:0?", "-vf", "setpts=PTS/2.0,scale=trunc(iw/2)*2:trunc(ih/2)*2", "-pix_fmt", "yuv420p", "-af",
                    "atempo=2.0", "-c:v", "libvpx-vp9", "-crf", "30", "-b:v", "0", "-deadline", "good", "-cpu-used",
                    "4", "-row-mt", "1", "-c:a", "libopus"}));
    EXPECT_EQ(failure_of([] { encode_arguments("/a.mp4", MediaInfo{1, false, true}, "wav"); }),
              "This file has no audio track.");
    EXPECT_EQ(failure_of([] { encode_arguments("/a.wav", MediaInfo{1, true, false}, "mkv"); }),
              "Choose an audio format for an audio-only file.");
}

TEST(Runner, ProgressFromOutTimeCappedAndNotApplicable) {
    CaptureStdout capture;
    auto result = run(sh("echo out_time_us=N/A; echo 'out_time_us= 2500000 '; echo out_time_us=9000000; "
                         "echo other=1; printf 'out_time_us=1000000'; echo oops >&2"),
                      std::string("Saving copy"), 5.0);
    auto events = capture.events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(events[0]["fraction"].is_null());
    EXPECT_EQ(events[1]["fraction"], 0.5);
    EXPECT_EQ(events[2]["fraction"], 0.99);
    EXPECT_EQ(events[3]["fraction"], 0.2);
    EXPECT_EQ(result.out, "out_time_us=N/A\nout_time_us= 2500000 \nout_time_us=9000000\nother=1\nout_time_us=1000000");
    EXPECT_EQ(result.err, "oops\n");
}

TEST(Runner, NoLabelOrDurationMeansNoEvents) {
    CaptureStdout capture;
    run(sh("echo out_time_us=1000000"));
    run(sh("echo out_time_us=1000000"), std::string("Reading audio"));
    auto events = capture.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["message"], "Reading audio");
}

TEST(Runner, FailureCarriesTheTailOfStandardError) {
    std::string tail = failure_of([] {
        run(sh("i=0; while [ $i -lt 500 ]; do printf 'line %04d\\n' $i >&2; i=$((i+1)); done; "
               "printf '  end of error  \\n\\n' >&2; exit 3"));
    });
    EXPECT_LE(tail.size(), 1500u);
    EXPECT_GT(tail.size(), 1400u);
    EXPECT_EQ(tail.substr(tail.size() - 12), "end of error");
    EXPECT_EQ(failure_of([] { run(sh("exit 1")); }), "Could not process this file.");
    EXPECT_EQ(failure_of([] { run(sh("printf 'bad \\377\\376 bytes' >&2; exit 1")); }), "bad \uFFFD\uFFFD bytes");
    // Long diagnostics of multi-byte characters: the message is still exactly
    // their last 1500 characters, wherever a cut 1500 characters from the end
    // falls inside a character.
    struct Wide {
        const char* octal;  // printf form of one character
        const char* text;
    } wides[] = {{"\\342\\202\\254", "\u20AC"}, {"\\360\\237\\230\\200", "\U0001F600"}};
    for (const Wide& wide : wides) {
        for (std::string last : {"", "a", "ab", "abc"}) {
            std::string expected;
            for (size_t i = 0; i < 1500 - last.size(); ++i) expected += wide.text;
            expected += last;
            std::string script = "i=0; while [ $i -lt 4000 ]; do printf '" + std::string(wide.octal) +
                                 "' >&2; i=$((i+1)); done; printf '" + last + "' >&2; exit 1";
            EXPECT_EQ(failure_of([&] { run(sh(script)); }), expected) << wide.text << last;
        }
    }
    // A stray continuation byte near the cut is a character of its own.
    {
        std::string expected = "\uFFFD";
        for (int i = 0; i < 1499; ++i) expected += "\U0001F600";
        std::string script = "i=0; while [ $i -lt 3000 ]; do printf '\\360\\237\\230\\200' >&2; i=$((i+1)); done; "
                             "printf '\\200' >&2; "
                             "i=0; while [ $i -lt 1499 ]; do printf '\\360\\237\\230\\200' >&2; i=$((i+1)); done; exit 1";
        EXPECT_EQ(failure_of([&] { run(sh(script)); }), expected);
    }
    EXPECT_EQ(failure_of([] { run(sh("kill -9 $$")); }), "Could not process this file.");
}

TEST(Runner, CancelTerminatesTheChildAndWins) {
    // A child that ends on SIGTERM, and one that ignores it and writes
    // nothing, as an encoder flushing its last frames does: both are gone
    // when the run fails with "Cancelled".
    const char* scripts[] = {"exec sleep 30", "trap '' TERM; exec sleep 60"};
    for (const char* script : scripts) {
        TempDir dir;
        fs::path pid_file = dir / "pid";
        std::thread canceller([&] {
            while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            cancel();
        });
        auto started = std::chrono::steady_clock::now();
        std::string message = failure_of([&] {
            run(sh("echo $$ > " + pid_file.string() + "; echo error text >&2; " + script), std::nullopt, 0);
        });
        canceller.join();
        EXPECT_EQ(message, "Cancelled") << script;
        EXPECT_EQ(CHILD.load(), 0);
        pid_t pid = std::stoi(testing_support::run_tool({"cat", pid_file.string()}));
        EXPECT_NE(::kill(pid, 0), 0) << "child still exists: " << script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20)) << script;
        // Once set, every later cancellation point fails, the runner's first one included.
        EXPECT_EQ(failure_of([] { run(sh("true")); }), "Cancelled");
        CANCEL.store(false);
    }
}

TEST(Runner, ChildGetsDefaultSigpipeThoughTheEngineIgnoresIt) {
    // The engine ignores SIGPIPE; a child that inherited that would write on
    // into a closed pipe instead of ending.
    auto saved = ::signal(SIGPIPE, SIG_IGN);
    auto result = run(sh("grep SigIgn /proc/self/status"));
    ::signal(SIGPIPE, saved);
    unsigned long long ignored = std::stoull(trim_space(result.out.substr(result.out.find(':') + 1)), nullptr, 16);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << result.out;
}

TEST(Runner, ChildDiesWithTheEngineEvenBySigkill) {
    TempDir dir;
    fs::path pid_file = dir / "pid";
    pid_t engine = ::fork();
    ASSERT_GE(engine, 0);
    if (engine == 0) {
        try {
            run(sh("echo $$ > " + pid_file.string() + ".part; mv " + pid_file.string() + ".part " +
                   pid_file.string() + "; exec sleep 60"));
        } catch (...) {
        }
        ::_exit(0);
    }
    while (!fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    pid_t child = std::stoi(testing_support::run_tool({"cat", pid_file.string()}));
    ::kill(engine, SIGKILL);
    ::waitpid(engine, nullptr, 0);
    bool ended = testing_support::ended_within(child, 20);
    if (!ended) ::kill(child, SIGKILL);
    EXPECT_TRUE(ended) << "the child outlived its parent";
}

TEST(Runner, WorkingFolderAndMissingProgram) {
    TempDir dir;
    auto result = run(sh("pwd"), std::nullopt, 0, dir.path);
    EXPECT_EQ(result.out, fs::canonical(dir.path).string() + "\n");
    EXPECT_NE(failure_of([] { run({"/nonexistent/tool"}); }).find("Could not start tool"), std::string::npos);
}

TEST(Executable, FoundOnThePathOrReported) {
    TempDir dir;
    fs::path tool = dir / "ffprobe";
    std::ofstream(tool) << "#!/bin/sh\n";
    fs::permissions(tool, fs::perms::owner_all);
    std::string saved = std::getenv("PATH");
    setenv("PATH", (dir.path.string() + ":" + saved).c_str(), 1);
    EXPECT_EQ(executable("ffprobe"), tool.string());
    setenv("PATH", dir.path.string().c_str(), 1);
    std::string missing = failure_of([] { executable("ffmpeg-that-is-not-here"); });
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(missing, "ffmpeg-that-is-not-here is missing. Reinstall Oxbel or install FFmpeg.");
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

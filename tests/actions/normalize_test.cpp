// Loudness normalization: the measuring command, reading its summary, the
// correcting filter, and whole jobs on generated sound.
#include <cmath>
#include <limits>

#include "actions/media_jobs.h"
#include "actions/normalize.h"
#include "support/installation.h"

namespace {

using namespace testing_support;
using namespace media_jobs;
using ravik::Failure;
using ravik::Loudness;

const std::string UNREADABLE = "Could not read the volume measurement of this file.";

std::string summary_with(const std::string& i, const std::string& tp, const std::string& lra,
                         const std::string& thresh, const std::string& offset) {
    return "Input #0, wav, from 'quiet.wav':\n  Metadata:\n    title           : {not a summary\n"
           "  Duration: 00:00:05.00, bitrate: 768 kb/s\n"
           "[Parsed_loudnorm_0 @ 0x5581]\n{\n\t\"input_i\" : " + i + ",\n\t\"input_tp\" : " + tp +
           ",\n\t\"input_lra\" : " + lra + ",\n\t\"input_thresh\" : " + thresh +
           ",\n\t\"output_i\" : \"-16.02\",\n\t\"normalization_type\" : \"linear\",\n\t\"target_offset\" : " +
           offset + "\n}\nsize=N/A time=00:00:05.00 bitrate=N/A speed= 812x    \n";
}

TEST(NormalizeMeasure, CommandIsExactlyTheMeasuringPass) {
    ravik::Args expected{ravik::executable("ffmpeg"), "-hide_banner", "-nostdin", "-protocol_whitelist", "file,pipe",
                         "-i", "/in/talk.mp4", "-map", "0:a:0", "-af",
                         "loudnorm=I=-16:TP=-1.5:LRA=11:print_format=json", "-f", "null", "-"};
    EXPECT_EQ(ravik::loudness_measure_command("/in/talk.mp4"), expected);
}

TEST(NormalizeMeasure, SummaryBecomesTheCorrectingFilter) {
    struct Case {
        std::string diagnostics;
        std::string filter;
    };
    const std::string head = "loudnorm=I=-16:TP=-1.5:LRA=11:linear=true:";
    const Case cases[] = {
        {summary_with("\"-23.54\"", "\"-7.51\"", "\"5.40\"", "\"-34.03\"", "\"0.58\""),
         head + "measured_I=-23.54:measured_TP=-7.51:measured_LRA=5.4:measured_thresh=-34.03:offset=0.58"},
        {summary_with("\"-24.00\"", "\"-0.00\"", "\"0.00\"", "\"-34.50\"", "\"8.00\""),
         head + "measured_I=-24.0:measured_TP=-0.0:measured_LRA=0.0:measured_thresh=-34.5:offset=8.0"},
        // Plain JSON numbers are read the same way.
        {summary_with("-23.5", "-7", "5.40", "-34.03", "0.00001"),
         head + "measured_I=-23.5:measured_TP=-7.0:measured_LRA=5.4:measured_thresh=-34.03:offset=1e-05"},
        {summary_with("\" -20.10 \"", "\"+1.20\"", "\"3.00\"", "\"-30.00\"", "\"0.10\""),
         head + "measured_I=-20.1:measured_TP=1.2:measured_LRA=3.0:measured_thresh=-30.0:offset=0.1"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ravik::loudness_filter(ravik::read_loudness(c.diagnostics)), c.filter);
        // FFmpeg's diagnostics on Windows end their lines in CR LF.
        std::string crlf;
        for (char ch : c.diagnostics) crlf += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
        EXPECT_EQ(ravik::loudness_filter(ravik::read_loudness(crlf)), c.filter);
    }
}

TEST(NormalizeMeasure, InfinityAndNotANumberAreRead) {
    Loudness silent = ravik::read_loudness(summary_with("\"-inf\"", "\"-inf\"", "\"nan\"", "\"-70.00\"", "\"inf\""));
    EXPECT_EQ(silent.input_i, -std::numeric_limits<double>::infinity());
    EXPECT_EQ(silent.input_tp, -std::numeric_limits<double>::infinity());
    EXPECT_TRUE(std::isnan(silent.input_lra));
    EXPECT_EQ(silent.input_thresh, -70.0);
    EXPECT_EQ(silent.target_offset, std::numeric_limits<double>::infinity());
}

TEST(NormalizeMeasure, UnreadableSummaries) {
    const std::string cases[] = {
        "no summary at all\n",
        "[Parsed_loudnorm_0 @ 0x1]\n{\n\t\"input_i\" : \"-23.54\",\n",
        summary_with("\"-23.54\"", "\"-7.51\"", "\"5.40\"", "\"-34.03\"", "\"loud\""),
        summary_with("\"-23.54\"", "\"-7.51\"", "\"5.40\"", "\"-34.03\"", "null"),
        summary_with("\"-23.54\"", "\"-7.51\"", "\"5.40 dB\"", "\"-34.03\"", "\"0.58\""),
        summary_with("\"-23.54\"", "\"-7.51\"", "\"\"", "\"-34.03\"", "\"0.58\""),
        "{\"input_i\" : \"-23.54\", \"input_tp\" : \"-7.51\", \"input_lra\" : \"5.40\", \"target_offset\" : \"0.5\"}",
        "{\"input_i\" : \"-23.54\"} [ {",
    };
    for (const auto& text : cases) {
        try {
            ravik::read_loudness(text);
            ADD_FAILURE() << "read: " << text;
        } catch (const Failure& failure) {
            EXPECT_EQ(failure.what(), UNREADABLE) << text;
        }
    }
}

// Integrated loudness of the first audio stream, measured by FFmpeg's
// EBU R128 meter independently of the engine; its summary comes on
// standard error.
double integrated_loudness(const fs::path& file) {
    TempDir dir;
    const fs::path log = dir / "ebur128.txt";
    const ProcessId meter = start_program({"ffmpeg", "-nostdin", "-hide_banner", "-i", file.string(), "-map", "0:a:0",
                                           "-af", "ebur128", "-f", "null", "-"},
                                          -1, log, {}, std::nullopt);
    if (wait_program(meter) != 0) return NAN;
    const std::string text = read_file(log);
    auto at = text.rfind("I:");
    if (at == std::string::npos) return NAN;
    return std::stod(text.substr(at + 2));
}

fs::path make_quiet_tone(const fs::path& out, double seconds) {
    // A "{" in the metadata comes before the summary in FFmpeg's diagnostics.
    return make_media(out, {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=" +
                                                      std::to_string(seconds) + ",volume=0.02"},
                      {"-metadata", "title={quiet"});
}

TEST(NormalizeAction, QuietToneReachesTheTarget) {
    TempDir dir;
    fs::path tone = make_quiet_tone(dir / "quiet.flac", 6);
    ASSERT_LT(integrated_loudness(tone), -30);
    EngineRun run = run_request({{"action", "normalize"}, {"files", {tone.string()}}, {"format", "wav"}}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_TRUE(saw_progress(run, "Measuring volume"));
    EXPECT_TRUE(saw_progress(run, "Saving copy"));
    EXPECT_NEAR(integrated_loudness(output_of(run)), -16.0, 1.0);
}

TEST(NormalizeAction, VideoKeepsItsPictureBesideTheCorrectedSound) {
    TempDir dir;
    fs::path source = make_media(dir / "clip.mp4",
                                 {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=5", "-f", "lavfi", "-i",
                                  "sine=frequency=300:duration=5,volume=0.03"},
                                 {"-c:v", "libx264", "-preset", "ultrafast", "-shortest"});
    EngineRun run = run_request({{"action", "normalize"}, {"files", {source.string()}}, {"format", "mp4"}}, dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    fs::path out = output_of(run);
    EXPECT_EQ(stream_of(out, "video")["codec_name"], "h264");
    EXPECT_NEAR(integrated_loudness(out), -16.0, 1.0);
}

TEST(NormalizeAction, KeepsTheSourceSampleRateWithinCodecLimits) {
    // "loudnorm" works at 192 kHz; the result comes back to the rate of the
    // source's first audio stream, or the nearest the encoder can take.
    TempDir dir;
    struct Case {
        int rate;
        const char* source;  // suffix
        const char* format;
        const char* expected;
    } cases[] = {
        {48000, "wav", "wav", "48000"},  {44100, "flac", "flac", "44100"}, {22050, "wav", "m4a", "22050"},
        {96000, "wav", "mp3", "48000"},  {44100, "wav", "opus", "48000"},  {44100, "mkv", "mp4", "44100"},
    };
    for (const auto& c : cases) {
        std::string tone = "sine=frequency=440:sample_rate=" + std::to_string(c.rate) + ":duration=3,volume=0.05";
        fs::path source = dir / ("tone-" + std::to_string(c.rate) + "." + c.source);
        if (std::string(c.source) == "mkv") {
            make_media(source, {"-f", "lavfi", "-i", "testsrc=size=64x64:rate=10:duration=3", "-f", "lavfi", "-i", tone},
                       {"-c:v", "libx264", "-preset", "ultrafast", "-shortest"});
        } else {
            make_media(source, {"-f", "lavfi", "-i", tone});
        }
        EngineRun run = run_request({{"action", "normalize"}, {"files", {source.string()}}, {"format", c.format}}, dir.path);
        ASSERT_EQ(run.status, 0) << c.format << run.out;
        EXPECT_EQ(stream_of(output_of(run), "audio")["sample_rate"], c.expected) << c.rate << " " << c.format;
    }
}

TEST(NormalizeAction, SilenceIsTooQuietAndNotCorrected) {
    TempDir dir;
    fs::path silence = make_media(dir / "silence.wav", {"-f", "lavfi", "-i", "anullsrc=sample_rate=48000", "-t", "3"});
    EngineRun run = run_request({{"action", "normalize"}, {"files", {silence.string()}}, {"format", "m4a"}}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "This recording is too quiet to normalize.");
    EXPECT_TRUE(saw_progress(run, "Measuring volume"));
    EXPECT_FALSE(saw_progress(run, "Saving copy"));
}

TEST(NormalizeAction, AudioOnlyToVideoFailsAfterMeasuring) {
    TempDir dir;
    fs::path tone = make_quiet_tone(dir / "quiet.wav", 3);
    EngineRun run = run_request({{"action", "normalize"}, {"files", {tone.string()}}, {"format", "mp4"}}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "Choose an audio format for an audio-only file.");
    EXPECT_TRUE(saw_progress(run, "Measuring volume"));
    EXPECT_FALSE(saw_progress(run, "Saving copy"));
}

TEST(NormalizeAction, NoSoundFailsBeforeMeasuring) {
    TempDir dir;
    fs::path clip = make_clip(dir / "silent.mp4", 1, "160x120", false);
    EngineRun run = run_request({{"action", "normalize"}, {"files", {clip.string()}}, {"format", "mp4"}}, dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "This file has no audio track.");
    EXPECT_FALSE(saw_progress(run, "Measuring volume"));
}

}  // namespace

// The speech jobs end to end through the engine: denoise, pauses, captions
// and translate, with packs made ready from the fixtures under a data root of
// the test's own; and the two FFmpeg argument lists of these jobs.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>

#include "actions/media_jobs.h"
#include "packs/packs.h"
#include "pair.h"
#include "cues.h"
#include "speech/speech.h"
#include "support/capture.h"
#include "support/installation.h"
#include "support/ready_pack.h"
#include "support/markers.h"
#include "support/support.h"

using namespace ravik;
using cues::listing;
using cues::words_of;
using cues::JFK_PARTS;
using media_jobs::error_of;
using media_jobs::output_of;
using media_jobs::saw_progress;
using testing_support::CaptureStdout;
using testing_support::EngineRun;
using testing_support::Installation;
using testing_support::read_file;
using testing_support::ready_pack;
using testing_support::TempDir;
using testing_support::with_line_ends;
using testing_support::write_file;

namespace {

Json engine_manifest() { return Json::parse(read_file(testing_support::ENGINE.parent_path() / "models.json")); }

std::map<std::string, std::string> data_env(const fs::path& data) { return {{"RAVIK_DATA_DIR", data.string()}}; }

fs::path speak(const fs::path& out, const std::string& text) {
    testing_support::run_tool({"espeak-ng", "-w", out.string(), text});
    return out;
}

// Speech followed by a second of silence, under steady white noise, 48 kHz.
fs::path noisy_speech(const TempDir& dir, const std::string& name) {
    const fs::path voice = speak(dir / "voice.wav", "Cleaning speech keeps the voice and drops the hiss.");
    return testing_support::make_media(
        dir / name, {"-i", voice.string(), "-f", "lavfi", "-i", "anoisesrc=color=white:amplitude=0.05:r=48000"},
        {"-filter_complex", "[0:a]aresample=48000,apad=pad_dur=1[v];[v][1:a]amix=inputs=2:duration=first[a]", "-map",
         "[a]", "-ac", "1", "-ar", "48000"});
}

// Mean square of the decoded sound over [from, to) seconds.
double energy(const std::vector<short>& samples, double from, double to) {
    const size_t a = size_t(from * 48000), b = std::min(samples.size(), size_t(to * 48000));
    double e = 0;
    for (size_t i = a; i < b; ++i) e += double(samples[i]) * samples[i];
    return e / double(b - a);
}

std::vector<std::string> progress_messages(const EngineRun& run) {
    std::vector<std::string> out;
    for (const Json& e : run.of_type("progress")) {
        const std::string message = e["message"];
        if (out.empty() || out.back() != message) out.push_back(message);
    }
    return out;
}

// The fraction of the last progress event whose message starts with
// `message`; NaN when there is none.
double last_fraction(const EngineRun& run, const std::string& message) {
    double last = std::nan("");
    for (const Json& e : run.of_type("progress"))
        if (e["message"].get<std::string>().rfind(message, 0) == 0) last = e["fraction"];
    return last;
}

// Folders published into `folder` (names), without the request and inputs.
std::vector<std::string> result_folders(const fs::path& folder) {
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.is_directory()) out.push_back(entry.path().filename().string());
    return out;
}

Json request(const std::string& action, const fs::path& file, const std::string& format, Json extra = Json::object()) {
    Json r = {{"action", action}, {"files", {file.string()}}, {"format", format}};
    r.update(extra);
    return r;
}

// whisper.cpp's processor back ends, the modules it picks one of at run time.
bool is_processor_library(const std::string& name) {
    const std::string pattern = module_file("ggml-cpu-*");
    const size_t star = pattern.find('*');
    return name.size() > pattern.size() && name.starts_with(pattern.substr(0, star)) &&
           name.ends_with(pattern.substr(star + 1));
}

// The libraries the speech jobs load from the engine's folder when they need
// them.
bool is_speech_library(const std::string& name) {
    for (const std::string& library : {library_file("onnxruntime", 1), library_file("whisper", 1),
                                       library_file("ggml", 0), library_file("ggml-base", 0)}) {
        if (name == library) return true;
    }
    return is_processor_library(name);
}

std::map<std::string, fs::path> saved_files(const EngineRun& run) {
    std::map<std::string, fs::path> out;
    for (const Json& saved : run.of_type("saved"))
        for (const Json& path : saved["outputs"]) {
            const fs::path file = path.get<std::string>();
            out[file.filename().string()] = file;
        }
    return out;
}

}  // namespace

TEST(SpeechJobArguments, BurnInCommandLineIsTheDocumentedOne) {
    // Where the captions are drawn with the font that ships with the engine,
    // the filter is told that font's folder and family.
    std::string subtitles = "subtitles=captions.srt";
    if (own_caption_font()) {
        subtitles += ":fontsdir=" + filter_value(utf8_path(resource_root() / "fonts")) + ":force_style=FontName=DejaVu Sans";
    }
    const Args expected{executable("ffmpeg"), "-hide_banner", "-nostdin", "-n", "-loglevel", "error",
                        "-protocol_whitelist", "file,pipe", "-i", "/media/talk.mp4", "-map", "0:v:0", "-map", "0:a:0?",
                        "-vf", subtitles + ",scale=trunc(iw/2)*2:trunc(ih/2)*2", "-pix_fmt", "yuv420p",
                        "-c:v", "libx264", "-preset", "fast", "-crf", "20", "-c:a", "aac", "-b:a", "192k",
                        "-movflags", "+faststart", "-map_metadata", "-1", "-progress", "pipe:1", "-nostats",
                        "/job/output/captioned.mp4"};
    MediaInfo info{12.0, true, true};
    info.channels = 2;
    info.channel_layout = "stereo";
    for (bool lossless : {false, true}) {
        LOSSLESS_INTERMEDIATE = lossless;
        EXPECT_EQ(ff_command(burn_arguments("/media/talk.mp4", info), "/job/output/captioned.mp4"), expected)
            << lossless;
    }
    LOSSLESS_INTERMEDIATE = false;
}

// The picture is copied where the output format holds its codec (H.264 in
// MP4 and Matroska), and encoded where it does not (WebM) or where there is
// no codec to go by.
TEST(SpeechJobArguments, DenoiseMuxPutsTheCleanAudioUnderThePicture) {
    const Args head{"-protocol_whitelist", "file,pipe", "-i", "/media/talk.mov", "-protocol_whitelist", "file,pipe",
                    "-i", "/job/work/clean.wav", "-map", "0:v:0", "-map", "1:a:0", "-t", "12.0"};
    const Args encoded{"-vf", "scale=trunc(iw/2)*2:trunc(ih/2)*2", "-pix_fmt", "yuv420p"};
    struct Case {
        std::string codec;
        std::string format;
        bool copied;
    };
    const Case cases[] = {{"", "mp4", false},     {"", "webm", false},     {"", "mkv", false},
                          {"h264", "mp4", true},  {"h264", "mkv", true},   {"h264", "webm", false},
                          {"vp9", "webm", true},  {"h264", "avi", false}};
    for (const Case& c : cases) {
        MediaInfo info{12.0, true, true};
        info.video_codec = c.codec;
        Args expected = head;
        if (!c.copied) expected.insert(expected.end(), encoded.begin(), encoded.end());
        for (const std::string& a : c.copied ? picture_copy_codecs(info, c.format) : codecs(c.format)) {
            expected.push_back(a);
        }
        EXPECT_EQ(denoise_mux_arguments("/media/talk.mov", "/job/work/clean.wav", info, c.format), expected)
            << c.codec << " to " << c.format;
    }
    MediaInfo info{2.5e-05, true, true};
    EXPECT_EQ(denoise_mux_arguments("/a", "/b", info, "mp4")[13], "2.5e-05");
}

// The captioned copy's sound keeps every channel of the source's, in a
// layout AAC names: a tone in the last channel (the right surround of 5.1
// and 7.1) stays there, and the front left stays silent.
TEST(SpeechJobArguments, BurnInKeepsSurroundSound) {
    TempDir dir;
    fs::create_directories(dir / "work");
    write_file(dir / "work" / "captions.srt", "1\n00:00:00,100 --> 00:00:00,400\nHELLO\n");
    struct Layout {
        std::string name;
        int channels;
        std::string written;  // the layout of the copy's sound
    };
    const Layout layouts[] = {{"mono", 1, "mono"}, {"stereo", 2, "stereo"}, {"5.1", 6, "5.1"},
                              {"5.1(side)", 6, "5.1"}, {"7.1", 8, "7.1"}};
    for (const Layout& layout : layouts) {
        SCOPED_TRACE(layout.name);
        const fs::path clip = testing_support::make_media(
            dir / ("clip-" + layout.name + ".mkv"),
            {"-f", "lavfi", "-i", "color=c=blue:size=64x64:rate=25:duration=0.5", "-f", "lavfi", "-i",
             "sine=frequency=440:sample_rate=48000:duration=0.5"},
            {"-filter_complex", "[1:a]pan=" + layout.name + "|c" + std::to_string(layout.channels - 1) + "=c0[a]",
             "-map", "0:v", "-map", "[a]", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
             "flac"});
        const fs::path out = dir / ("captioned-" + layout.name + ".mp4");
        {
            CaptureStdout capture;
            ff(burn_arguments(clip, probe(clip)), out, "Saving copy", 0.5, dir / "work");
        }
        const Json sound = testing_support::stream_of(out, "audio");
        EXPECT_EQ(sound["codec_name"], "aac");
        EXPECT_EQ(sound["channels"], layout.channels);
        EXPECT_EQ(sound["channel_layout"], layout.written);
        const std::string samples = testing_support::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                                                               out.string(), "-map", "0:a:0", "-f", "f32le", "-"});
        std::vector<double> power(size_t(layout.channels), 0.0);
        for (size_t i = 0; i + sizeof(float) <= samples.size(); i += sizeof(float)) {
            float value;
            std::memcpy(&value, samples.data() + i, sizeof value);
            power[(i / sizeof(float)) % power.size()] += double(value) * value;
        }
        EXPECT_GT(power.back(), 1.0) << "the tone is lost";
        if (layout.channels > 1) {
            EXPECT_LT(power.front(), power.back() * 1e-4) << "the tone moved to the front left";
        }
    }
}

// The burn-in step as the caption job runs it, on a plain blue picture with a
// hand-written caption from 0.5 s to 1.5 s: only the captioned frame differs.
TEST(SpeechJobArguments, BurnInDrawsTheCaptionsFromTheWorkFolder) {
    TempDir dir;
    const fs::path video = testing_support::make_media(
        dir / "blue.mp4", {"-f", "lavfi", "-i", "color=c=blue:size=320x240:rate=25:duration=3", "-f", "lavfi", "-i",
                           "sine=frequency=440:duration=3"},
        {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-shortest"});
    fs::create_directories(dir / "work");
    write_file(dir / "work" / "captions.srt", "1\n00:00:00,500 --> 00:00:01,500\nHELLO CAPTIONS\n");
    const fs::path out = dir / "captioned.mp4";
    {
        CaptureStdout capture;
        ff(burn_arguments(video, probe(video)), out, "Saving copy", 3.0, dir / "work");
    }
    ASSERT_TRUE(fs::exists(out));
    EXPECT_EQ(testing_support::stream_of(out, "video")["codec_name"], "h264");
    EXPECT_EQ(testing_support::stream_of(out, "audio")["codec_name"], "aac");
    auto frame = [&](const std::string& at) {
        return testing_support::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-ss", at, "-i", out.string(),
                                          "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
    };
    auto differing = [](const std::string& a, const std::string& b) {
        size_t n = 0;
        for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) n += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))) > 40;
        return n;
    };
    const std::string before = frame("0.2"), during = frame("1.0"), after = frame("2.5");
    ASSERT_EQ(during.size(), 320u * 240u);
    EXPECT_EQ(differing(before, after), 0u);
    EXPECT_GT(differing(during, after), 200u);
}

// A 10-bit HDR10 picture keeps its depth, its colour tags and its metadata
// under the captions.
TEST(SpeechJobArguments, BurnInKeepsATenBitPictureTenBit) {
    TempDir dir;
    const fs::path video = testing_support::make_media(
        dir / "hdr10.mp4", {"-f", "lavfi", "-i", "color=c=blue:size=320x240:rate=25:duration=1"},
        {"-pix_fmt", "yuv420p10le", "-c:v", "libx265", "-x265-params",
         "log-level=error:hdr10=1:master-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)"
         "L(10000000,1):max-cll=1000,400:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc"});
    fs::create_directories(dir / "work");
    write_file(dir / "work" / "captions.srt", "1\n00:00:00,200 --> 00:00:00,800\nHELLO\n");
    const MediaInfo info = probe(video);
    const Args args = burn_arguments(video, info);
    const Args pixels{"-pix_fmt", "yuv420p10le", "-x264-params",
                      "mastering-display=G(13250,34500)B(7500,3000)R(34000,16000)WP(15635,16450)L(10000000,1):"
                      "cll=1000,400"};
    auto at = std::search(args.begin(), args.end(), pixels.begin(), pixels.end());
    EXPECT_NE(at, args.end());
    const fs::path out = dir / "captioned.mp4";
    {
        CaptureStdout capture;
        ff(args, out, "Saving copy", 1.0, dir / "work");
    }
    const Json picture = testing_support::stream_of(out, "video");
    EXPECT_EQ(picture["profile"], "High 10");
    EXPECT_EQ(picture["pix_fmt"], "yuv420p10le");
    EXPECT_EQ(picture["color_primaries"], "bt2020");
    EXPECT_EQ(picture["color_transfer"], "smpte2084");
    EXPECT_EQ(picture["color_space"], "bt2020nc");
}

TEST(DenoiseJob, CleansNoisySpeechIntoAudio) {
    TempDir dir;
    const fs::path source = noisy_speech(dir, "noisy.wav");
    EngineRun run = testing_support::run_request(request("denoise", source, "wav"), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(progress_messages(run), (std::vector<std::string>{"Reading audio", "Cleaning speech", "Saving copy"}));
    EXPECT_EQ(last_fraction(run, "Cleaning speech"), 1.0) << run.out;
    const fs::path result = output_of(run);
    EXPECT_EQ(result.filename(), "result.wav");
    EXPECT_NEAR(testing_support::duration_of(result), testing_support::duration_of(source), 0.001);
    const double end = testing_support::duration_of(source);
    const double noise_before = energy(testing_support::decoded_samples(source), end - 0.8, end - 0.1);
    const double noise_after = energy(testing_support::decoded_samples(result), end - 0.8, end - 0.1);
    EXPECT_LT(noise_after, noise_before * 0.1) << noise_before << " -> " << noise_after;
}

TEST(DenoiseJob, PutsTheCleanSoundUnderTheVideo) {
    TempDir dir;
    const fs::path sound = noisy_speech(dir, "noisy.wav");
    const fs::path source = testing_support::make_media(
        dir / "talk.mp4", {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25", "-i", sound.string()},
        {"-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
    EngineRun run = testing_support::run_request(request("denoise", source, "mp4"), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    const fs::path result = output_of(run);
    EXPECT_EQ(testing_support::stream_of(result, "video")["codec_name"], "h264");
    // Only the sound changed: the picture is the source's, packet for packet.
    auto picture = [](const fs::path& file) {
        return testing_support::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-i", file.string(), "-map",
                                          "0:v:0", "-c", "copy", "-f", "streamhash", "-hash", "md5", "-"});
    };
    EXPECT_EQ(picture(result), picture(source));
    EXPECT_EQ(testing_support::stream_of(result, "audio")["codec_name"], "aac");
    const double end = testing_support::duration_of(source);
    EXPECT_NEAR(testing_support::duration_of(result), end, 0.1);
    const double noise_before = energy(testing_support::decoded_samples(source), end - 0.8, end - 0.2);
    const double noise_after = energy(testing_support::decoded_samples(result), end - 0.8, end - 0.2);
    EXPECT_LT(noise_after, noise_before * 0.1) << noise_before << " -> " << noise_after;
}

TEST(DenoiseJob, AudioOnlySourceWithAVideoFormatFailsAfterTheCleanup) {
    TempDir dir;
    const fs::path source = noisy_speech(dir, "noisy.wav");
    EngineRun run = testing_support::run_request(request("denoise", source, "mp4"), dir.path);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "Choose an audio format.");
    EXPECT_EQ(progress_messages(run), (std::vector<std::string>{"Reading audio", "Cleaning speech"}));
    EXPECT_TRUE(result_folders(dir.path).empty());
}

namespace {

struct PauseSource {
    TempDir dir;
    fs::path audio;
    std::vector<double> gaps;  // start of each 1.5 s silence between phrases
    double total = 0;
    PauseSource() {
        const std::vector<std::string> phrases{"The first phrase comes here.", "Then a second one.",
                                               "And the third phrase ends it."};
        std::vector<std::string> inputs;
        std::string graph;
        for (size_t i = 0; i < phrases.size(); ++i) {
            const fs::path phrase = speak(dir / ("phrase" + std::to_string(i) + ".wav"), phrases[i]);
            const double length = testing_support::duration_of(phrase);
            inputs.insert(inputs.end(), {"-i", phrase.string()});
            graph += "[" + std::to_string(2 * i) + ":a]";
            total += length;
            if (i + 1 < phrases.size()) {
                gaps.push_back(total);
                inputs.insert(inputs.end(), {"-f", "lavfi", "-i", "anullsrc=r=22050:cl=mono:d=1.5"});
                graph += "[" + std::to_string(2 * i + 1) + ":a]";
                total += 1.5;
            }
        }
        graph += "concat=n=5:v=0:a=1[a]";
        audio = testing_support::make_media(dir / "phrases.wav", inputs,
                                            {"-filter_complex", graph, "-map", "[a]", "-c:a", "pcm_s16le"});
    }
};

}  // namespace

TEST(PausesJob, ShortensTheSilencesBetweenPhrasesAndReportsWhatWasKept) {
    PauseSource speech;
    TempDir data;
    ready_pack(data.path, "silero", engine_manifest()["silero"], {testing_support::SILERO_MODEL});
    const fs::path source = testing_support::make_media(
        speech.dir / "talk.mp4",
        {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=" + std::to_string(speech.total), "-i",
         speech.audio.string()},
        {"-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", "-ar", "48000"});
    EngineRun run = testing_support::run_request(request("pauses", source, "mp4", {{"pause", 0.4}}), speech.dir.path,
                                                 {}, data_env(data.path));
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(progress_messages(run).at(0), "Reading audio");
    EXPECT_EQ(progress_messages(run).at(1), "Finding pauses");
    EXPECT_EQ(last_fraction(run, "Finding pauses"), 1.0) << run.out;
    EXPECT_EQ(last_fraction(run, "Shortening pauses"), 1.0) << run.out;

    auto files = saved_files(run);
    ASSERT_EQ(files.size(), 2u) << run.out;
    const fs::path result = files.at("result.mp4");
    const Json edits = Json::parse(read_file(files.at("edits.json")));
    EXPECT_EQ(edits.size(), 3u);
    const Json& kept = edits["kept"];
    ASSERT_EQ(kept.size(), 3u) << edits.dump();
    const double original = edits["original_seconds"];
    EXPECT_NEAR(original, testing_support::duration_of(source), 1e-6);
    double sum = 0;
    for (size_t i = 0; i < kept.size(); ++i) {
        const double start = kept[i][0], end = kept[i][1];
        sum += end - start;
        EXPECT_LT(start, end);
        if (i > 0) {
            // Each cut lies inside a silence, and 0.4 s of that silence stays.
            const double gap = speech.gaps[i - 1];
            EXPECT_GT(double(kept[i - 1][1]), gap - 0.1) << edits.dump();
            EXPECT_LT(start, gap + 1.5) << edits.dump();
            EXPECT_GT(start - double(kept[i - 1][1]), 0.5) << edits.dump();
        }
    }
    EXPECT_GE(double(kept[0][0]), 0.0);
    EXPECT_LE(double(kept[2][1]), original);
    EXPECT_DOUBLE_EQ(double(edits["output_seconds"]), sum);
    const double shortened = testing_support::duration_of(result);
    EXPECT_LT(shortened, original - 1.5);
    EXPECT_NEAR(shortened, sum, 2.0 / 25) << media_jobs::stream_duration(result, "video") << " "
                                          << media_jobs::stream_duration(result, "audio");
    EXPECT_FALSE(testing_support::stream_of(result, "video").is_null());
}

TEST(PausesJob, FailuresAfterDetectionAndWithoutThePack) {
    PauseSource speech;
    TempDir data;
    ready_pack(data.path, "silero", engine_manifest()["silero"], {testing_support::SILERO_MODEL});
    TempDir empty;
    const fs::path silence = testing_support::make_media(speech.dir / "silence.wav",
                                                         {"-f", "lavfi", "-i", "anullsrc=r=16000:cl=mono:d=4"});
    struct Case {
        std::string name;
        fs::path file;
        Json extra;
        fs::path data;
        std::string message;
        bool detected;
    };
    const Case cases[] = {
        {"silence", silence, Json::object(), data.path, "No speech was found. The original has been kept.", true},
        {"pause out of range", speech.audio, {{"pause", 3}}, data.path, "pause must be between 0.1 and 2.", true},
        {"pause not a number", speech.audio, {{"pause", "long"}}, data.path, "Enter a valid pause.", true},
        {"no pack", speech.audio, Json::object(), empty.path, "Download the Voice detection pack in Offline tools first.",
         false},
    };
    for (const Case& c : cases) {
        EngineRun run = testing_support::run_request(request("pauses", c.file, "wav", c.extra), speech.dir.path, {},
                                                     data_env(c.data));
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(error_of(run), c.message) << c.name;
        EXPECT_EQ(saw_progress(run, "Finding pauses"), c.detected) << c.name;
        EXPECT_TRUE(result_folders(speech.dir.path).empty()) << c.name;
    }
}

// A pack installed from the manifest of an earlier release, with Silero
// v5.1.2 (the same size as v6.2.1): its marker no longer equals the shipped
// entry, so the pack is not ready, the job asks for the download, and once
// the shipped entry's file is in place it is ready again.
TEST(PausesJob, APackOfTheEarlierModelIsNotReadyUntilDownloadedAgain) {
    const Json earlier = Json::parse(R"json({"title": "Voice detection", "license": "MIT (Silero VAD v5.1.2)",
        "files": [{"name": "silero.onnx", "size": 2327524,
        "url": "https://raw.githubusercontent.com/snakers4/silero-vad/v5.1.2/src/silero_vad/data/silero_vad.onnx",
        "sha256": "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f"}]})json");
    const Json shipped = engine_manifest()["silero"];
    const Json& file = shipped["files"][0];
    EXPECT_EQ(file["size"], fs::file_size(testing_support::SILERO_MODEL));
    const std::string digest = testing_support::run_tool({"sha256sum", testing_support::SILERO_MODEL.string()});
    EXPECT_EQ(file["sha256"], digest.substr(0, 64));
    EXPECT_EQ(file["size"], fs::file_size(testing_support::FIXTURES / "silero" / "silero.onnx"));

    PauseSource speech;
    TempDir data;
    ready_pack(data.path, "silero", earlier, {testing_support::FIXTURES / "silero" / "silero.onnx"});
    auto silero_ready = [&] {
        const EngineRun status = testing_support::run_engine({"--status"}, data_env(data.path));
        for (const Json& pack : status.last()["packs"])
            if (pack["id"] == "silero") return pack["ready"].get<bool>();
        ADD_FAILURE() << status.out;
        return true;
    };
    EXPECT_FALSE(silero_ready());
    EngineRun run = testing_support::run_request(request("pauses", speech.audio, "wav"), speech.dir.path, {},
                                                 data_env(data.path));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "Download the Voice detection pack in Offline tools first.");
    EXPECT_TRUE(result_folders(speech.dir.path).empty());

    fs::remove_all(data.path / "models" / "silero");  // as a download replaces the folder
    ready_pack(data.path, "silero", shipped, {testing_support::SILERO_MODEL});
    EXPECT_TRUE(silero_ready());
}

namespace {

const fs::path EMPTY_WHISPER = testing_support::FIXTURES / "whisper-empty" / "ggml-base.bin";

// The engine beside a manifest with a whisper model (by default the empty
// test model; the base model that set-up rebuilds under its published entry)
// and the test pair, listed as "ar-en" and as "en-ar", all ready.
struct SpeechInstallation {
    speech_tests::PairPack pair;
    Json manifest;
    std::unique_ptr<Installation> engine;
    TempDir work;
    explicit SpeechInstallation(const fs::path& whisper = EMPTY_WHISPER) {
        std::vector<Json> pair_files;
        std::vector<fs::path> pair_paths;
        for (const std::string& name : speech_tests::PAIR_FILES) {
            pair_paths.push_back(pair.folder / name);
            pair_files.push_back({{"name", name}, {"size", fs::file_size(pair.folder / name)}});
        }
        const Json whisper_entry =
            whisper == EMPTY_WHISPER
                ? testing_support::pack("Transcription", {{{"name", "ggml-base.bin"}, {"size", fs::file_size(whisper)}}})
                : engine_manifest()["whisper"];
        manifest = {{"whisper", whisper_entry},
                    {"ar-en", testing_support::pack("Arabic to English", pair_files)},
                    {"en-ar", testing_support::pack("English to Arabic", pair_files)}};
        engine = std::make_unique<Installation>(manifest);
        ready_pack(engine->data(), "whisper", manifest["whisper"], {whisper});
        ready_pack(engine->data(), "ar-en", manifest["ar-en"], pair_paths);
        ready_pack(engine->data(), "en-ar", manifest["en-ar"], pair_paths);
    }
    EngineRun run(const Json& request) const {
        return engine->run({"--request", testing_support::write_request(request, work.path).string()});
    }
    // What the pair makes of one text, computed in this process.
    std::string translated(const std::string& text) const {
        CaptureStdout capture;
        return translate_with({{0, 0, text}}, pair.folder).at(0).text;
    }
};

}  // namespace

TEST(CaptionsJob, EmptyModelFindsNoSpeechAfterTranscribing) {
    SpeechInstallation setup;
    const fs::path source = speak(setup.work / "talk.wav", "Nothing of this will be recognized by the empty model.");
    for (const Json& extra : {Json::object(), Json{{"burn", true}, {"language", "en"}}}) {
        EngineRun run = setup.run(request("captions", source, "mp4", extra));
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(error_of(run), NO_SPEECH_MESSAGE);
        EXPECT_EQ(progress_messages(run),
                  (std::vector<std::string>{"Reading audio", "Loading transcription", "Transcribing"}));
        EXPECT_TRUE(result_folders(setup.work.path).empty());
    }
    EngineRun bad = setup.run(request("captions", source, "mp4", {{"language", 7}}));
    EXPECT_EQ(error_of(bad), "Choose a valid transcription language.");
}

// A language whisper.cpp does not know would be read as the start-of-text
// token and yield nonsense; it is refused before the model is loaded. The
// empty model recognizes nothing, so an accepted language ends in the
// no-speech message.
TEST(CaptionsJob, LanguagesTheRecognizerDoesNotKnowAreRefused) {
    SpeechInstallation setup;
    const fs::path source = speak(setup.work / "talk.wav", "Which language is this?");
    const std::vector<std::string> refused{"Reading audio"};
    const std::vector<std::string> accepted{"Reading audio", "Loading transcription", "Transcribing"};
    struct Case {
        std::string action;
        std::string key;
        std::string language;
        bool known;
    };
    const Case cases[] = {
        {"captions", "language", "auto", true},    {"captions", "language", "", true},
        {"captions", "language", "de", true},      {"captions", "language", "german", true},
        {"captions", "language", "xx", false},     {"captions", "language", "EN", false},
        {"captions", "language", "en-US", false},  {"translate", "source", "ar", true},
        {"translate", "source", "klingon", false},
    };
    for (const Case& c : cases) {
        EngineRun run = setup.run(request(c.action, source, "mp4", {{c.key, c.language}}));
        EXPECT_EQ(run.status, 1) << c.language;
        EXPECT_EQ(error_of(run), c.known ? NO_SPEECH_MESSAGE : UNKNOWN_LANGUAGE_MESSAGE) << c.language;
        EXPECT_EQ(progress_messages(run), c.known ? accepted : refused) << c.language;
    }
}

TEST(CaptionsJob, SourceWithoutAudio) {
    SpeechInstallation setup;
    const fs::path video = testing_support::make_clip(setup.work / "silent.mp4", 1, "160x120", false);
    for (const std::string action : {"captions", "translate"}) {
        EngineRun run = setup.run(request(action, video, "mp4"));
        EXPECT_EQ(error_of(run), "This file has no audio track.") << action;
        EXPECT_TRUE(run.of_type("progress").empty()) << action;
    }
}

TEST(TranslateJob, SubtitleFilesKeepTheirCueTimes) {
    SpeechInstallation setup;
    const std::string first = speech_tests::repeat(speech_tests::ARABIC, 6), second = "منو";
    const std::string one = setup.translated(first), two = setup.translated(second);
    ASSERT_EQ(one, "atzmone");
    const std::string srt = "1\n00:00:01,000 --> 00:00:02,500\n" + one + "\n\n2\n00:01:01,500 --> 00:01:04,200\n" +
                            two + "\n";
    std::string vtt = "WEBVTT\n\n" + srt;
    vtt.replace(vtt.find("01,000"), 6, "01.000").replace(vtt.find("02,500"), 6, "02.500");
    vtt.replace(vtt.find("01,500"), 6, "01.500").replace(vtt.find("04,200"), 6, "04.200");

    write_file(setup.work / "talk.srt",
               "1\r\n00:00:01,000 --> 00:00:02,500\r\n" + first + "\r\n\r\n2\r\n00:01:01,500 --> 00:01:04,200\r\n" +
                   second + "\r\n");
    write_file(setup.work / "talk.vtt",
               "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\n" + first + "\n\n01:01.500 --> 01:04.200\n" + second + "\n");
    struct Case {
        std::string file;
        Json extra;
        std::string folder;
    };
    const Case cases[] = {
        {"talk.srt", Json::object(), "talk - translate"},
        {"talk.vtt", Json::object(), "talk - translate 2"},
        // A preview of a subtitle file is the whole file: nothing is cut.
        {"talk.srt", {{"preview", true}}, "talk - preview"},
    };
    for (const Case& c : cases) {
        Json r = request("translate", setup.work / c.file, "mp4", {{"source", "ar"}, {"target", "en"}});
        r.update(c.extra);
        EngineRun run = setup.run(r);
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(progress_messages(run), (std::vector<std::string>{"Translating"})) << c.file;
        auto files = saved_files(run);
        ASSERT_EQ(files.size(), 3u) << run.out;
        EXPECT_EQ(files.at("captions.srt").parent_path().filename(), c.folder);
        EXPECT_EQ(read_file(files.at("transcript.txt")), with_line_ends(one + "\n" + two + "\n")) << c.file;
        EXPECT_EQ(read_file(files.at("captions.srt")), with_line_ends(srt)) << c.file;
        EXPECT_EQ(read_file(files.at("captions.vtt")), with_line_ends(vtt)) << c.file;
    }
}

TEST(TranslateJob, PlainTextBecomesTranslationTxt) {
    SpeechInstallation setup;
    const std::string first = speech_tests::repeat(speech_tests::ARABIC, 6), second = "منو";
    write_file(setup.work / "notes.txt", first + "\n\n   \n" + second + "\n");
    write_file(setup.work / "blank.txt", "\n  \n\r\n");
    const std::pair<std::string, std::string> cases[] = {
        {"notes.txt", setup.translated(first) + "\n" + setup.translated(second)},
        {"blank.txt", ""},
    };
    for (const auto& [name, expected] : cases) {
        EngineRun run = setup.run(request("translate", setup.work / name, "mp4", {{"source", "ar"}, {"target", "en"}}));
        ASSERT_EQ(run.status, 0) << run.out;
        auto files = saved_files(run);
        ASSERT_EQ(files.size(), 1u) << run.out;
        EXPECT_EQ(read_file(files.at("translation.txt")), with_line_ends(expected)) << name;
    }
}

TEST(TranslateJob, Failures) {
    SpeechInstallation setup;
    write_file(setup.work / "talk.srt", "1\n00:00:01,000 --> 00:00:02,500\nمنو\n");
    write_file(setup.work / "notes.txt", "منو\n");
    const fs::path srt = setup.work / "talk.srt", txt = setup.work / "notes.txt";
    struct Case {
        std::string name;
        fs::path file;
        Json extra;
        std::string message;
        bool translated;
    };
    const Case cases[] = {
        {"the default pair en-es is not listed", srt, Json::object(),
         "Choose a supported translation pair involving English.", false},
        {"an unlisted pair", srt, {{"source", "ar"}, {"target", "fr"}},
         "Choose a supported translation pair involving English.", false},
        {"a target that is no string", srt, {{"source", "ar"}, {"target", nullptr}}, "Choose a valid target language.",
         false},
        {"a source that is no string", txt, {{"source", 1}}, "Choose a valid source language.", false},
        {"burn-in of a subtitle file", srt, {{"source", "ar"}, {"target", "en"}, {"burn", "yes"}},
         "Burned-in captions need a video file.", true},
        {"burn-in of a text file", txt, {{"source", "ar"}, {"target", "en"}, {"burn", 1}},
         "Burned-in captions need a video file.", true},
    };
    for (const Case& c : cases) {
        EngineRun run = setup.run(request("translate", c.file, "mp4", c.extra));
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(error_of(run), c.message) << c.name;
        EXPECT_EQ(saw_progress(run, "Translating"), c.translated) << c.name;
        EXPECT_TRUE(result_folders(setup.work.path).empty()) << c.name;
    }
    // A listed pair that is not installed fails with the pack message.
    fs::remove(setup.engine->models() / "ar-en" / MARKER);
    EngineRun run = setup.run(request("translate", srt, "mp4", {{"source", "ar"}, {"target", "en"}}));
    EXPECT_EQ(error_of(run), "Download the Arabic to English pack in Offline tools first.");
}

namespace {

// A plain dark picture under the speech of jfk.wav, so that anything drawn
// into it stands out.
fs::path jfk_video(const fs::path& out) {
    return testing_support::make_media(
        out, {"-f", "lavfi", "-i", "color=c=0x203040:size=320x240:rate=25", "-i",
              (testing_support::FIXTURES / "speech" / "jfk.wav").string()},
        {"-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
}

// One frame at `at` seconds as 8-bit gray values.
std::string gray_frame(const fs::path& video, double at) {
    return testing_support::run_tool({"ffmpeg", "-nostdin", "-v", "error", "-ss", number_text(at), "-i", video.string(),
                                      "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "gray", "-"});
}

// Pixels of rows [from, to) of two 320-wide frames that differ clearly.
size_t differing_pixels(const std::string& a, const std::string& b, size_t from, size_t to) {
    size_t n = 0;
    for (size_t i = from * 320; i < std::min({a.size(), b.size(), to * 320}); ++i)
        n += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i]))) > 40;
    return n;
}

}  // namespace

// The base model over real speech, end to end: the cues lie inside the
// recording, follow each other, and hold the sentence that was spoken; the
// three files agree; a burned-in copy shows text in the lower part of the
// picture and leaves the rest alone.
TEST(CaptionsJob, RealSpeechBecomesCaptionsAndABurnedInCopy) {
    SpeechInstallation setup(testing_support::WHISPER_MODEL);
    const fs::path video = jfk_video(setup.work / "talk.mp4");
    const double duration = testing_support::duration_of(video);
    struct Case {
        Json extra;
        std::vector<std::string> messages;
    };
    const Case cases[] = {
        {Json::object(), {"Reading audio", "Loading transcription", "Transcribing"}},
        {{{"burn", true}, {"language", "en"}}, {"Reading audio", "Loading transcription", "Transcribing", "Saving copy"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.extra.dump());
        EngineRun run = setup.run(request("captions", video, "mp4", c.extra));
        ASSERT_EQ(run.status, 0) << run.out;
        EXPECT_EQ(progress_messages(run), c.messages);
        auto files = saved_files(run);
        ASSERT_EQ(files.size(), c.extra.contains("burn") ? 4u : 3u) << run.out;

        const std::vector<Segment> cues = read_texts(files.at("captions.srt"));
        ASSERT_FALSE(cues.empty());
        std::string transcript, words;
        double last_start = 0;
        for (const Segment& cue : cues) {
            EXPECT_GE(cue.start, last_start) << listing(cues);
            EXPECT_LT(cue.start, cue.end) << listing(cues);
            EXPECT_LE(cue.end, duration + 0.001) << listing(cues);
            last_start = cue.start;
            transcript += cue.text + "\n";
            words += cue.text + " ";
        }
        EXPECT_LT(cues.front().start, 1.0) << listing(cues);
        EXPECT_GT(cues.back().end, 9.0) << listing(cues);
        for (const std::string& part : JFK_PARTS)
            EXPECT_NE(words_of(words).find(part), std::string::npos) << part << "\n" << listing(cues);
        EXPECT_EQ(read_file(files.at("transcript.txt")), with_line_ends(transcript));
        const std::vector<Segment> vtt = read_texts(files.at("captions.vtt"));
        ASSERT_EQ(vtt.size(), cues.size());
        for (size_t i = 0; i < cues.size(); ++i) {
            EXPECT_EQ(vtt[i].text, cues[i].text);
            EXPECT_DOUBLE_EQ(vtt[i].start, cues[i].start);
            EXPECT_DOUBLE_EQ(vtt[i].end, cues[i].end);
        }
        if (!c.extra.contains("burn")) continue;

        const fs::path burned = files.at("captioned.mp4");
        EXPECT_EQ(testing_support::stream_of(burned, "video")["codec_name"], "h264");
        EXPECT_EQ(testing_support::stream_of(burned, "audio")["codec_name"], "aac");
        const double at = (cues.front().start + cues.front().end) / 2;
        const std::string plain = gray_frame(video, at), captioned = gray_frame(burned, at);
        ASSERT_EQ(plain.size(), 320u * 240u);
        ASSERT_EQ(captioned.size(), 320u * 240u);
        EXPECT_GT(differing_pixels(plain, captioned, 160, 240), 500u) << "no text in the lower third at " << at;
        EXPECT_EQ(differing_pixels(plain, captioned, 0, 120), 0u) << "the upper half changed at " << at;
    }
}

// A media source is transcribed and each cue translated in place: the times
// are those of a caption job on the same source, the texts what the pair
// makes of the transcribed ones.
TEST(TranslateJob, MediaSourceKeepsTheTranscriptionsCueTimes) {
    SpeechInstallation setup(testing_support::WHISPER_MODEL);
    const fs::path source = setup.work / "talk.wav";
    fs::copy_file(testing_support::FIXTURES / "speech" / "jfk.wav", source);
    EngineRun captions = setup.run(request("captions", source, "mp3", {{"language", "en"}}));
    ASSERT_EQ(captions.status, 0) << captions.out;
    EngineRun translation = setup.run(request("translate", source, "mp3", {{"source", "en"}, {"target", "ar"}}));
    ASSERT_EQ(translation.status, 0) << translation.out;
    EXPECT_EQ(progress_messages(translation),
              (std::vector<std::string>{"Reading audio", "Loading transcription", "Transcribing", "Translating"}));

    const auto transcribed = read_texts(saved_files(captions).at("captions.srt"));
    const auto files = saved_files(translation);
    ASSERT_EQ(files.size(), 3u) << translation.out;
    EXPECT_EQ(files.at("captions.srt").parent_path().filename(), "talk - translate");
    const auto translated = read_texts(files.at("captions.srt"));
    ASSERT_FALSE(transcribed.empty());
    ASSERT_EQ(translated.size(), transcribed.size()) << listing(transcribed) << listing(translated);
    std::string transcript;
    for (size_t i = 0; i < transcribed.size(); ++i) {
        EXPECT_DOUBLE_EQ(translated[i].start, transcribed[i].start) << i;
        EXPECT_DOUBLE_EQ(translated[i].end, transcribed[i].end) << i;
        EXPECT_EQ(translated[i].text, setup.translated(transcribed[i].text)) << i;
        transcript += translated[i].text + "\n";
    }
    EXPECT_EQ(read_file(files.at("transcript.txt")), with_line_ends(transcript));
}

// A pair whose pack is t5-small as the model hub publishes it: a WebVTT
// file and a transcription translate with no task prefix typed, and keep
// their cue times.
TEST(TranslateJob, HubT5PackTranslatesSubtitlesAndSpeechAsTheyAre) {
    std::vector<Json> files;
    std::vector<fs::path> paths;
    for (const std::string name : {"config.json", "model.safetensors", "spiece.model"}) {
        paths.push_back(testing_support::T5_MODEL / name);
        files.push_back({{"name", name}, {"size", fs::file_size(paths.back())}});
    }
    const Json manifest{{"whisper", engine_manifest()["whisper"]},
                        {"en-de", testing_support::pack("English to German", files, "Apache-2.0")}};
    Installation engine(manifest);
    ready_pack(engine.data(), "whisper", manifest["whisper"], {testing_support::WHISPER_MODEL});
    ready_pack(engine.data(), "en-de", manifest["en-de"], paths);
    TempDir work;
    const auto run = [&](const Json& r) {
        return engine.run({"--request", testing_support::write_request(r, work.path).string()});
    };

    write_file(work / "talk.vtt", "WEBVTT\n\n00:00:01.000 --> 00:00:02.500\nThe house is wonderful.\n\n"
                                  "01:01.500 --> 01:04.200\nI like to read books.\n");
    EngineRun subtitles = run(request("translate", work / "talk.vtt", "mp4", {{"source", "en"}, {"target", "de"}}));
    ASSERT_EQ(subtitles.status, 0) << subtitles.out;
    EXPECT_EQ(read_file(saved_files(subtitles).at("captions.vtt")),
              with_line_ends("WEBVTT\n\n1\n00:00:01.000 --> 00:00:02.500\nDas Haus ist wunderbar.\n\n"
                             "2\n00:01:01.500 --> 00:01:04.200\nIch mag Bücher lesen.\n"));

    const fs::path source = work / "speech.wav";
    fs::copy_file(testing_support::FIXTURES / "speech" / "jfk.wav", source);
    EngineRun captions = run(request("captions", source, "mp3", {{"language", "en"}}));
    ASSERT_EQ(captions.status, 0) << captions.out;
    EngineRun speech = run(request("translate", source, "mp3", {{"source", "en"}, {"target", "de"}}));
    ASSERT_EQ(speech.status, 0) << speech.out;
    const auto english = read_texts(saved_files(captions).at("captions.srt"));
    const auto german = read_texts(saved_files(speech).at("captions.srt"));
    ASSERT_EQ(german.size(), english.size());
    std::string joined;
    for (size_t i = 0; i < german.size(); ++i) {
        EXPECT_DOUBLE_EQ(german[i].start, english[i].start);
        EXPECT_DOUBLE_EQ(german[i].end, english[i].end);
        joined += german[i].text + " ";
    }
    // "ask not what your country can do for you": German, not English.
    EXPECT_NE(joined.find("Land"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("country"), std::string::npos) << joined;
    EXPECT_EQ(joined.find("extra_id"), std::string::npos) << joined;
}

// The CPU backend comes from the engine's own folder only: a copy of the
// engine without it fails with a clear message, even when the working folder
// and the library search path hold the backend libraries.
TEST(CaptionsJob, CpuBackendIsTakenFromTheResourceRootOnly) {
    SpeechInstallation setup(EMPTY_WHISPER);
    const fs::path folder = setup.engine->exe.parent_path();
    const fs::path elsewhere = setup.work / "elsewhere";
    fs::create_directories(elsewhere);
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = utf8_path(entry.path().filename());
        if (!is_processor_library(name)) continue;
        fs::copy_file(entry.path(), elsewhere / os_path(name));
        fs::remove(entry.path());
    }
    ASSERT_FALSE(testing_support::entries(elsewhere).empty());
    const fs::path source = speak(setup.work / "talk.wav", "Nothing here will be transcribed.");
    auto env = setup.engine->env();
    env[testing_support::LIBRARY_PATH_VARIABLE] = utf8_path(elsewhere);
    env["GGML_BACKEND_PATH"] = utf8_path(elsewhere / module_file("ggml-cpu-x64"));
    EngineRun run = testing_support::run_engine(
        {"--request", testing_support::write_request(request("captions", source, "mp4"), setup.work.path).string()},
        env, elsewhere, setup.engine->exe);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(error_of(run), "Transcription cannot start: its processor libraries (" + module_file("ggml-cpu-*") +
                                 ") are missing from " + utf8_path(fs::canonical(folder)) + ". Reinstall the application.");
    EXPECT_EQ(progress_messages(run), (std::vector<std::string>{"Reading audio", "Loading transcription"}));
}

// The speech libraries are loaded by the jobs that use them, from the
// engine's own folder. A copy of the engine without them still starts and
// converts; only the job that needs a missing library fails, and says which.
TEST(SpeechJob, AMissingSpeechLibraryFailsOnlyTheJobThatNeedsIt) {
    const Json manifest = {
        {"whisper", testing_support::pack("Transcription",
                                          {{{"name", "ggml-base.bin"}, {"size", fs::file_size(EMPTY_WHISPER)}}})},
        {"silero", engine_manifest()["silero"]}};
    TempDir media;
    const fs::path talk = speak(media / "talk.wav", "A few words for the speech jobs.");
    const fs::path clip = testing_support::make_clip(media / "clip.mp4", 1, "160x120");
    struct Case {
        std::string removed;  // "" for every speech library beside the engine
        std::string action;
        std::string work;
        std::string missing;  // the library the loader could not find
        bool beside;          // asked for by its path in the engine's folder
        std::string reason = testing_support::missing_library_text();
        std::string remedy = "Reinstall the application.";
    };
    const Case cases[] = {
        {"", "pauses", "Pause detection", library_file("onnxruntime", 1), true},
        {"", "captions", "Transcription", library_file("whisper", 1), true},
        // libwhisper is there, but not one of the libraries it needs.
        {library_file("ggml-base", 0), "captions", "Transcription", library_file("ggml-base", 0), false},
        // A library of the system's (shipped beside the engine on Windows),
        // loaded by name when the first WAV file is read: the engine's
        // folder comes first in the search, and an empty file there stands
        // for a broken library.
        {"none", "pauses", "Speech work", library_file("sndfile", 1), true, testing_support::empty_library_text(library_file("sndfile", 1)),
         "Install libsndfile 1 and try again."},
    };
    for (const Case& c : cases) {
        const std::string what = c.action + " without " + (c.removed.empty() ? "any library" : c.removed);
        Installation engine(manifest);
        ready_pack(engine.data(), "whisper", manifest["whisper"], {EMPTY_WHISPER});
        ready_pack(engine.data(), "silero", manifest["silero"], {testing_support::SILERO_MODEL});
        const fs::path folder = fs::canonical(engine.exe.parent_path());
        for (const std::string& name : testing_support::entries(folder)) {
            if (is_speech_library(name) && (c.removed.empty() || name == c.removed)) fs::remove(folder / os_path(name));
        }
        if (c.removed == "none") testing_support::write_file(folder / os_path(c.missing), "");
        const std::string missing = c.beside ? utf8_path(folder / os_path(c.missing)) : c.missing;
        TempDir out;
        EngineRun failed =
            engine.run({"--request", testing_support::write_request(request(c.action, talk, "wav"), out.path).string()});
        EXPECT_EQ(failed.status, 1) << what;
        EXPECT_EQ(error_of(failed),
                  c.work + " cannot start: its library could not be loaded (" + missing + ": " + c.reason + "). " + c.remedy)
            << what;
        EXPECT_TRUE(result_folders(out.path).empty()) << what;

        EngineRun converted =
            engine.run({"--request", testing_support::write_request(request("convert", clip, "mkv"), out.path).string()});
        EXPECT_EQ(converted.status, 0) << what << ": " << converted.out;
        EXPECT_EQ(saved_files(converted).size(), 1u) << what;
    }
}

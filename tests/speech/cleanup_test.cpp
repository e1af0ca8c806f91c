// Speech cleanup: the runtime asset locator, the frame loop's sample counts
// and progress on the real DeepFilterNet runtime laid out beside this
// program, the sample conversion, and noise really going down.
#include <cmath>
#include <fstream>

#include "media/media.h"
#include "speech/speech.h"
#include "support/audio.h"
#include "support/capture.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;

namespace {

std::string failure_of(const std::function<void()>& action) {
    try {
        action();
        return "no failure";
    } catch (const RuntimeAssetsNotFoundError& e) {
        return std::string("not found: ") + e.what();
    } catch (const Failure& e) {
        return e.what();
    }
}

void touch(const fs::path& path) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "x";
}

std::vector<double> fractions(const std::vector<nlohmann::ordered_json>& events, const std::string& message) {
    std::vector<double> out;
    for (const auto& e : events)
        if (e["type"] == "progress" && e["message"] == message) out.push_back(e["fraction"].get<double>());
    return out;
}

// Mean square of samples [from, to).
double energy(const std::vector<int16_t>& x, size_t from, size_t to) {
    double e = 0;
    for (size_t i = from; i < to; ++i) e += double(x[i]) * double(x[i]);
    return e / double(to - from);
}

}  // namespace

TEST(RuntimeAssets, LibraryFileNameFollowsThePlatform) {
    const std::pair<std::string, std::string> cases[] = {
        {"linux", "libdeepfilter.so"},
        {"linux2", "libdeepfilter.so"},
        {"darwin", "libdeepfilter.dylib"},
        {"win32", "deepfilter.dll"},
        {"freebsd14", "Unsupported operating system: freebsd14"},
        {"cygwin", "Unsupported operating system: cygwin"},
    };
    for (const auto& [platform, expected] : cases) {
        std::string got;
        try {
            got = library_file_name(platform);
        } catch (const Failure& e) {
            got = e.what();
        }
        EXPECT_EQ(got, expected) << platform;
    }
}

TEST(RuntimeAssets, LocatorReportsTheLibraryBeforeTheModel) {
    TempDir dir;
    const fs::path folder = dir / "deepfilter";
    const std::string library = (folder / "_native" / library_file_name(system_name())).string();
    const std::string model = (folder / "_models" / "DeepFilterNet3_onnx.tar.gz").string();
    EXPECT_EQ(failure_of([&] { runtime_assets(folder); }), "not found: Bundled DeepFilterNet library not found: " + library);
    // A folder under the library's name is not the library.
    fs::create_directories(library);
    touch(model);
    EXPECT_EQ(failure_of([&] { runtime_assets(folder); }), "not found: Bundled DeepFilterNet library not found: " + library);
    fs::remove(library);
    fs::remove(model);
    touch(library);
    EXPECT_EQ(failure_of([&] { runtime_assets(folder); }), "not found: Bundled DeepFilterNet model not found: " + model);
    EXPECT_EQ(failure_of([&] { model_path(folder); }), "not found: Bundled DeepFilterNet model not found: " + model);
    touch(model);
    const RuntimeAssets assets = runtime_assets(folder);
    EXPECT_EQ(assets.library_path, library);
    EXPECT_EQ(assets.model_path, model);
    EXPECT_EQ(assets.runtime_version, "0.1.0");
    EXPECT_EQ(assets.deepfilternet_commit, DEEPFILTERNET_COMMIT);
    EXPECT_EQ(assets.model_version, "DeepFilterNet3-v0.5.6");
    EXPECT_EQ(assets.model_sha256, MODEL_SHA256);
    // A file that is not a loadable library gives the loader's own text.
    EXPECT_NE(failure_of([&] { load_library(folder); }).find(library), std::string::npos);
}

TEST(RuntimeAssets, ShippedAssetsMatchTheRecord) {
    const RuntimeAssets assets = runtime_assets();
    EXPECT_EQ(assets.library_path, resource_root() / "deepfilter" / "_native" / library_file_name(system_name()));
    EXPECT_EQ(std::string(DEEPFILTERNET_COMMIT).size(), 40u);
    const std::string digest = testing_support::run_tool({"sha256sum", assets.model_path.string()});
    EXPECT_EQ(digest.substr(0, 64), assets.model_sha256);
    NativeLibrary library = load_library();
    EXPECT_NE(library.symbol("df_process_frame"), nullptr);
}

TEST(Denoise, OutputSampleValuesAreScaledLimitedAndTruncated) {
    const std::pair<float, int> cases[] = {
        {1.0f, 32767},       {-1.0f, -32768},      {2.5f, 32767},       {-7.0f, -32768},
        {0.5f, 16384},       {-0.5f, -16384},      {0.00003f, 0},       {-0.00003f, 0},
        {1.9f / 32768, 1},   {-1.9f / 32768, -1},  {0.0f, 0},           {NAN, 0},
        {INFINITY, 32767},   {-INFINITY, -32768},
    };
    for (const auto& [value, expected] : cases) EXPECT_EQ(clean_sample(value), expected) << value;
}

TEST(Denoise, CleanPcmHoldsExactlyTheInputSampleCount) {
    // The runtime's frame length is 480 samples at 48 kHz.
    struct Case {
        size_t samples;
        std::vector<double> reports;
    };
    // Reports after frames 0, 100, 200, ..., and the whole share after the
    // last frame when the report before it came while input was left.
    const Case cases[] = {
        {0, {0.0}},                             // silence frames only
        {100, {1.0}},                           // shorter than one frame
        {960, {0.5, 1.0}},                      // a multiple of the frame length
        {1440, {480.0 / 1440, 1.0}},            // exactly the delay
        {48000, {0.01, 1.0}},                   // 104 frames: frame 100 comes after the input
        {50000, {0.0096, 48480.0 / 50000, 1.0}},  // 109 frames: frame 100 does not
    };
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<int16_t> input(c.samples);
        for (size_t i = 0; i < input.size(); ++i) input[i] = int16_t(3000 * std::sin(double(i) * 0.05));
        const fs::path speech = testing_support::wav_from_samples(dir / "speech.wav", input, 48000);
        const fs::path clean = dir / "clean.wav";
        CaptureStdout capture;
        denoise(speech, clean);
        EXPECT_EQ(fractions(capture.events(), "Cleaning speech"), c.reports) << c.samples;
        const auto wav = testing_support::read_wav_file(clean);
        EXPECT_EQ(wav.samples.size(), c.samples);
        EXPECT_EQ(wav.header_bytes, 44u) << c.samples;
        EXPECT_EQ(wav.data_size, 2 * c.samples);
        EXPECT_EQ(wav.riff_size, 36 + 2 * c.samples);
        EXPECT_EQ(fs::file_size(clean), 44 + 2 * c.samples);
        EXPECT_EQ(wav.format, 1);
        EXPECT_EQ(wav.channels, 1);
        EXPECT_EQ(wav.rate, 48000u);
        EXPECT_EQ(wav.bits, 16);
    }
}

// Real recordings taken out of their files as a job does: one whose report
// after frame 100·k falls short of the end, and two that end on such a report
// (jfk, and exactly four seconds, 400 frames of input).
TEST(Denoise, ReportsEveryHundredFramesAndEndsWithTheWholeShare) {
    TempDir dir;
    const fs::path spoken = dir / "spoken.wav";
    testing_support::run_tool({"espeak-ng", "-w", spoken.string(), "This is a short sentence spoken for the cleanup."});
    const fs::path noise = dir / "noise.wav";
    testing_support::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "anoisesrc=amplitude=0.1:duration=4:sample_rate=44100", noise.string()});
    const std::pair<fs::path, bool> recordings[] = {
        {spoken, true}, {testing_support::FIXTURES / "speech" / "jfk.wav", false}, {noise, false}};
    constexpr long long L = 480;
    for (const auto& [recording, closing] : recordings) {
        const fs::path speech = dir / (recording.stem().string() + "-pcm.wav");
        std::vector<double> reports;
        {
            CaptureStdout capture;
            pcm(recording, speech, 48000);
            denoise(speech, dir / "clean.wav");
            reports = fractions(capture.events(), "Cleaning speech");
        }
        const long long N = WavReader(speech).frames();
        std::vector<double> expected;
        for (long long frame = 0; frame * L < N + 1440 + L; frame += 100)
            expected.push_back(double(std::min(N, (frame + 1) * L)) / double(N));
        EXPECT_EQ(expected.back() < 1.0, closing) << recording << ", " << N << " samples";
        if (closing) expected.push_back(1.0);
        EXPECT_EQ(reports, expected) << recording << ", " << N << " samples";
    }
}

TEST(Denoise, LowersTheNoiseInNoisySpeech) {
    TempDir dir;
    const fs::path speech48 = dir / "speech48.wav";
    testing_support::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-i",
                               (testing_support::FIXTURES / "speech" / "jfk.wav").string(), "-ar", "48000",
                               "-c:a", "pcm_s16le", speech48.string()});
    const std::vector<int16_t> speech = testing_support::read_wav_file(speech48).samples;
    const fs::path noise_wav = dir / "noise.wav";
    testing_support::run_tool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                               "anoisesrc=color=pink:amplitude=0.05:seed=7:sample_rate=48000:duration=12", "-ac",
                               "1", "-c:a", "pcm_s16le", noise_wav.string()});
    const std::vector<int16_t> noise = testing_support::read_wav_file(noise_wav).samples;
    ASSERT_GE(noise.size(), speech.size());
    std::vector<int16_t> noisy(speech.size());
    for (size_t i = 0; i < speech.size(); ++i)
        noisy[i] = int16_t(std::clamp(int(speech[i]) + int(noise[i]), -32768, 32767));
    const fs::path input = testing_support::wav_from_samples(dir / "noisy.wav", noisy, 48000);
    const fs::path output = dir / "clean.wav";
    CaptureStdout capture;
    denoise(input, output);
    EXPECT_FALSE(fractions(capture.events(), "Cleaning speech").empty());
    const std::vector<int16_t> cleaned = testing_support::read_wav_file(output).samples;
    ASSERT_EQ(cleaned.size(), speech.size());
    // In the pauses of the speech (quiet frames of the clean recording) the
    // noise goes down; in its loud frames the speech keeps its energy.
    double pause_in = 0, pause_out = 0, voice_in = 0, voice_out = 0;
    for (size_t i = 48000; i + 480 <= speech.size(); i += 480) {
        const double level = energy(speech, i, i + 480);
        if (level < 1e-4 * 32768.0 * 32768.0) {
            pause_in += energy(noisy, i, i + 480);
            pause_out += energy(cleaned, i, i + 480);
        } else if (level > 1e-2 * 32768.0 * 32768.0) {
            voice_in += level;
            voice_out += energy(cleaned, i, i + 480);
        }
    }
    ASSERT_GT(pause_in, 0);
    ASSERT_GT(voice_in, 0);
    const double pause_drop = 10 * std::log10(pause_in / pause_out);
    const double voice_drop = 10 * std::log10(voice_in / voice_out);
    EXPECT_GE(pause_drop, 12.0) << "noise in pauses lowered by " << pause_drop << " dB";
    EXPECT_LE(voice_drop, 6.0) << "speech lowered by " << voice_drop << " dB";
}

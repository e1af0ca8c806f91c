// Transcription: the timing arithmetic and the silence gate as tables,
// whisper.cpp with the test model (which loads and recognizes nothing) over
// real speech, silence and an empty recording, and the real base model over
// speech in two chunks.
#include <cctype>

#include "cues.h"
#include "speech/speech.h"
#include "support/audio.h"
#include "support/capture.h"
#include "support/support.h"

using namespace ravik;
using cues::listing;
using cues::words_of;
using testing_support::CaptureStdout;
using testing_support::TempDir;

namespace {

const fs::path EMPTY_MODEL = testing_support::FIXTURES / "whisper-empty" / "ggml-base.bin";

// The progress events as "message fraction" lines, "-" for a null fraction.
std::vector<std::string> progress(const std::vector<nlohmann::ordered_json>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (e["type"] != "progress") continue;
        const auto& f = e["fraction"];
        out.push_back(e["message"].get<std::string>() + " " + (f.is_null() ? "-" : number_text(f.get<double>())));
    }
    return out;
}

// Runs transcribe with the test model; returns the failure message.
std::string transcribe_failure(const fs::path& wav, std::vector<std::string>* reports, std::string* output) {
    CaptureStdout capture;
    std::string message = "no failure";
    try {
        transcribe(EMPTY_MODEL, wav, "auto");
    } catch (const Failure& e) {
        message = e.what();
    }
    *output = capture.text();
    std::vector<nlohmann::ordered_json> events;
    size_t at = 0;
    while (at < output->size()) {
        const size_t end = output->find('\n', at);
        events.push_back(nlohmann::ordered_json::parse(output->substr(at, end - at)));
        at = end == std::string::npos ? output->size() : end + 1;
    }
    *reports = progress(events);
    return message;
}

}  // namespace

TEST(Transcribe, SegmentTimesWithinTheirChunk) {
    struct Case {
        long long offset, samples;
        int64_t t0, t1;
        std::string text;
        std::optional<Segment> expected;
    };
    const Case cases[] = {
        {960000, 960000, 150, 420, "hello", Segment{61.5, 64.2, "hello"}},
        {960000, 960000, 150, 6100, "hello", Segment{61.5, 120.0, "hello"}},
        {0, 480000, 0, 3000, " ask not ", Segment{0.0, 30.0, "ask not"}},
        {1920000, 480000, 2990, 3100, "late", Segment{149.9, 150.0, "late"}},
        {0, 160000, 100, 100, "no length", std::nullopt},
        {0, 160000, 200, 100, "backwards", std::nullopt},
        {0, 160000, 100, 200, "   ", std::nullopt},
        {0, 160000, 100, 200, "", std::nullopt},
    };
    for (const Case& c : cases) {
        const auto got = chunk_segment(c.offset, c.samples, c.t0, c.t1, c.text);
        ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.text;
        if (!got) continue;
        EXPECT_DOUBLE_EQ(got->start, c.expected->start) << c.text;
        EXPECT_DOUBLE_EQ(got->end, c.expected->end) << c.text;
        EXPECT_EQ(got->text, c.expected->text);
    }
}

TEST(Transcribe, SilenceGateAndThreadCount) {
    const std::pair<std::vector<int16_t>, bool> chunks[] = {
        {{}, false}, {{0, 0}, false}, {{16, -16, 3}, false}, {{0, 17}, true}, {{-17}, true}, {{-32768}, true},
    };
    for (const auto& [values, expected] : chunks) {
        std::vector<float> samples;
        for (int16_t v : values) samples.push_back(float(v) / 32768.0f);
        EXPECT_EQ(audible(samples), expected) << testing::PrintToString(values);
    }
    const std::pair<unsigned, int> threads[] = {{8, 4}, {4, 4}, {3, 3}, {1, 1}, {0, 2}, {64, 4}};
    for (const auto& [hardware, expected] : threads) EXPECT_EQ(speech_threads(hardware), expected) << hardware;
}

TEST(Transcribe, TestModelOverRealSpeechFindsNoSpeech) {
    std::vector<std::string> reports;
    std::string output;
    const std::string message =
        transcribe_failure(testing_support::FIXTURES / "speech" / "jfk.wav", &reports, &output);
    EXPECT_EQ(message, NO_SPEECH_MESSAGE);
    EXPECT_EQ(reports, (std::vector<std::string>{"Loading transcription -", "Transcribing 1.0"}));
    // Only event lines: the libraries' logs went elsewhere.
    EXPECT_EQ(output.find("whisper"), std::string::npos) << output;
}

TEST(Transcribe, QuietRecordingIsReadInChunksWithoutRecognizing) {
    TempDir dir;
    // 150 s whose samples never exceed a magnitude of 16.
    std::vector<int16_t> quiet(150 * 16000);
    for (size_t i = 0; i < quiet.size(); ++i) quiet[i] = int16_t(i % 2 ? 16 : -16);
    const fs::path wav = testing_support::wav_from_samples(dir / "quiet.wav", quiet, 16000);
    std::vector<std::string> reports;
    std::string output;
    EXPECT_EQ(transcribe_failure(wav, &reports, &output), NO_SPEECH_MESSAGE);
    EXPECT_EQ(reports, (std::vector<std::string>{"Loading transcription -", "Transcribing 0.4", "Transcribing 0.8",
                                                 "Transcribing 1.0"}));

    // A recording without frames reports only the loading.
    const fs::path empty = dir / "empty.wav";
    WavWriter(empty, 16000).close();
    EXPECT_EQ(transcribe_failure(empty, &reports, &output), NO_SPEECH_MESSAGE);
    EXPECT_EQ(reports, (std::vector<std::string>{"Loading transcription -"}));
}

TEST(Transcribe, UnloadableModelFails) {
    TempDir dir;
    const fs::path wav = testing_support::wav_from_samples(dir / "a.wav", std::vector<int16_t>(1600, 100), 16000);
    CaptureStdout capture;
    try {
        transcribe(dir / "ggml-base.bin", wav, "auto");
        capture.text();
        FAIL() << "expected a failure";
    } catch (const Failure& e) {
        capture.text();
        EXPECT_NE(std::string(e.what()).find("ggml-base.bin"), std::string::npos) << e.what();
    }
}

// The speech twice, 70 s of silence between: the second copy starts at 81 s,
// inside the second chunk, and its cues are counted from the recording's
// start, not the chunk's. (Whisper may also say a word into the silence, and
// it dates the first words after a long silence from the start of its
// window; neither is what is tested here.)
TEST(Transcribe, BaseModelTimesSpeechInBothChunksOnTheRecordingsClock) {
    TempDir dir;
    const std::vector<int16_t> speech =
        testing_support::read_wav_file(testing_support::FIXTURES / "speech" / "jfk.wav").samples;
    std::vector<int16_t> samples = speech;
    samples.resize(samples.size() + 70 * 16000, 0);
    const double second_start = double(samples.size()) / 16000;
    samples.insert(samples.end(), speech.begin(), speech.end());
    const double total = double(samples.size()) / 16000;
    const fs::path wav = testing_support::wav_from_samples(dir / "twice.wav", samples, 16000);

    std::vector<Segment> segments;
    std::vector<nlohmann::ordered_json> events;
    {
        CaptureStdout capture;
        segments = transcribe(testing_support::WHISPER_MODEL, wav, "en");
        events = capture.events();
    }
    EXPECT_EQ(progress(events), (std::vector<std::string>{"Loading transcription -",
                                                          "Transcribing " + number_text(960000.0 / double(samples.size())),
                                                          "Transcribing 1.0"}));
    std::vector<Segment> first, second;
    for (const Segment& s : segments) {
        EXPECT_LT(s.start, s.end) << listing(segments);
        EXPECT_GE(s.start, 0) << listing(segments);
        EXPECT_LE(s.end, total) << listing(segments);
        // A cue never reaches over the end of its chunk.
        EXPECT_TRUE(s.end <= 60 || s.start >= 60) << listing(segments);
        (s.end <= 60 ? first : second).push_back(s);
    }
    ASSERT_FALSE(first.empty()) << listing(segments);
    ASSERT_FALSE(second.empty()) << listing(segments);
    for (const auto* copy : {&first, &second}) {
        std::string words;
        for (const Segment& s : *copy) words += s.text + " ";
        words = words_of(words);
        for (const char* part : {"my fellow americans", "what your country can do for you", "what you can do for your country"})
            EXPECT_NE(words.find(part), std::string::npos) << part << "\n" << listing(segments);
    }
    // Both copies end their last sentence alike, each on its own place on the
    // recording's clock.
    auto sentence_end = [](const std::vector<Segment>& cues) {
        for (auto cue = cues.rbegin(); cue != cues.rend(); ++cue)
            if (words_of(cue->text).ends_with("your country")) return cue->end;
        return -1.0;
    };
    EXPECT_GT(sentence_end(first), 9.0) << listing(segments);
    EXPECT_NEAR(sentence_end(second) - second_start, sentence_end(first), 1.0) << listing(segments);
}

// Transcription: the timing arithmetic and the silence gate as tables,
// whisper.cpp with the test model (which loads and recognizes nothing) over
// real speech, silence and an empty recording, and the real base model over
// speech in two chunks.
#include <algorithm>
#include <cctype>
#include <iterator>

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

// The recognizer's segments of one chunk as cues on the recording's clock.
TEST(Transcribe, SegmentTimesWithinTheirChunk) {
    struct Case {
        std::string name;
        long long offset, samples;
        std::vector<Recognized> recognized;
        std::vector<Segment> expected;
    };
    const Case cases[] = {
        {"a second chunk", 960000, 960000, {{150, 420, "hello"}}, {{61.5, 64.2, "hello"}}},
        {"an end past the chunk's", 960000, 960000, {{150, 6100, "hello"}}, {{61.5, 120.0, "hello"}}},
        {"spaces around", 0, 480000, {{0, 3000, " ask not "}}, {{0.0, 30.0, "ask not"}}},
        {"a late start", 1920000, 480000, {{2990, 3100, "late"}}, {{149.9, 150.0, "late"}}},
        {"no length", 0, 160000, {{100, 100, "no length"}, {200, 150, "backwards"}}, {}},
        {"no text", 0, 160000, {{100, 200, "   "}, {100, 200, ""}}, {}},
        // Words the recognizer dated at or after the chunk's end, in the
        // padding after the chunk's sound.
        {"dated after the end", 960000, 960000,
         {{5900, 6221, "After the talk there will be time for questions,"}, {6221, 6300, "to the station.", true}},
         {{119.0, 120.0, "After the talk there will be time for questions,"}}},
        {"dated at the end", 960000, 912000, {{5700, 5900, "at the end"}}, {}},
        // The break at 72 characters gave the last word no time: it shares
        // the piece's before it, by length of text.
        {"a word without time", 0, 960000,
         {{400, 1100, "Please remember to water the plants in the garden every morning before"},
          {1100, 1100, "breakfast.", true},
          {1100, 1500, "The museum will open."}},
         {{4.0, 10.125, "Please remember to water the plants in the garden every morning before"},
          {10.125, 11.0, "breakfast."},
          {11.0, 15.0, "The museum will open."}}},
        {"two words without time", 0, 960000,
         {{0, 100, "aaaaaa"}, {100, 100, "bb", true}, {100, 100, "cccc", true}},
         {{0.0, 0.5, "aaaaaa"}, {0.5, 2.0 / 3.0, "bb"}, {2.0 / 3.0, 1.0, "cccc"}}},
        // A segment of the recognizer's own without length is dropped, and
        // so is one split off a dropped one.
        {"its own segment without time", 0, 960000, {{0, 100, "first."}, {100, 100, "again", false}},
         {{0.0, 1.0, "first."}}},
        {"split off a dropped one", 0, 960000, {{100, 100, "gone"}, {100, 100, "too", true}}, {}},
    };
    for (const Case& c : cases) {
        const auto got = chunk_segments(c.offset, c.samples, c.recognized);
        ASSERT_EQ(got.size(), c.expected.size()) << c.name << "\n" << listing(got);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i].start, c.expected[i].start, 1e-9) << c.name << " " << i;
            EXPECT_NEAR(got[i].end, c.expected[i].end, 1e-9) << c.name << " " << i;
            EXPECT_EQ(got[i].text, c.expected[i].text) << c.name;
        }
    }
}

// Where a full chunk ends: the middle of the quietest 0.2 s of its last 5 s,
// later windows winning ties, or its whole length when nothing there is
// quieter than its very end.
TEST(Transcribe, ChunksEndAtTheQuietestPointOfTheirLastSeconds) {
    const long long full = TRANSCRIBE_CHUNK;
    auto second = [](double s) { return (long long)std::llround(s * 16000); };
    // A square wave (about 444 Hz, -10 dBFS), as loud in every window, with
    // digital silence over the given [from, to) seconds.
    auto tone = [&](std::vector<std::pair<double, double>> gaps, long long count = TRANSCRIBE_CHUNK) {
        std::vector<int16_t> samples(static_cast<size_t>(count));
        for (long long i = 0; i < count; ++i) samples[size_t(i)] = int16_t(i / 18 % 2 ? 10000 : -10000);
        for (auto [from, to] : gaps)
            for (long long i = second(from); i < second(to); ++i) samples[size_t(i)] = 0;
        return samples;
    };
    std::vector<int16_t> alternating(static_cast<size_t>(full));
    for (size_t i = 0; i < alternating.size(); ++i) alternating[i] = int16_t(i % 2 ? 16 : -16);
    struct Case {
        std::string name;
        std::vector<int16_t> samples;
        bool last;
        long long expected;
    };
    const Case cases[] = {
        {"steady tone", tone({}), false, full},
        {"as loud everywhere", alternating, false, full},
        {"silence", std::vector<int16_t>(size_t(full), 0), false, full},
        {"a 0.3-s pause at 57 s", tone({{57.0, 57.3}}), false, second(57.15)},
        {"a 0.1-s gap at 58 s", tone({{58.0, 58.1}}), false, second(58.05)},
        {"the quieter of two pauses", tone({{56.0, 56.4}, {58.5, 58.6}}), false, second(56.2)},
        {"the later of two like pauses", tone({{56.0, 56.4}, {58.5, 58.9}}), false, second(58.7)},
        {"a pause before the last 5 s", tone({{50.0, 51.0}}), false, full},
        {"silent to its end", tone({{57.0, 60.0}}), false, full},
        {"the last chunk", tone({{57.0, 57.3}}), true, full},
        {"a shorter read", tone({{27.0, 27.3}}, second(30)), false, second(30)},
    };
    for (const Case& c : cases)
        EXPECT_EQ(chunk_length(c.samples.data(), (long long)c.samples.size(), c.last), c.expected) << c.name;
}

// Cues start where their speech does: the first 10 ms of their time 10 dB
// over the chunk's noise floor and within 35 dB of their loudest 10 ms.
TEST(Transcribe, CuesStartWhereTheirSpeechStarts) {
    // 20 s at offset 60 s: a noise floor near -60 dBFS, "speech" (a -10 dBFS
    // square wave) over 2.0-4.5 s and 9.3-12.0 s, a click of -50 dBFS at 6 s.
    std::vector<float> samples(20 * 16000);
    uint32_t state = 1;
    for (float& v : samples) {
        state = state * 1664525u + 1013904223u;
        v = (float(state >> 8) / float(1 << 24) - 0.5f) * 0.002f;
    }
    for (auto [from, to] : {std::pair{2.0, 4.5}, std::pair{9.3, 12.0}})
        for (size_t i = size_t(from * 16000); i < size_t(to * 16000); ++i) samples[i] += (i / 18 % 2 ? 0.3f : -0.3f);
    for (size_t i = 6 * 16000; i < 6 * 16000 + 160; ++i) samples[i] += 0.003f;
    struct Case {
        std::string name;
        Segment cue;
        double expected_start;
    };
    const Case cases[] = {
        {"dated from the end of the words before", {60.0, 64.5, "a"}, 62.0},
        {"already at its speech", {62.0, 64.5, "a"}, 62.0},
        {"starting inside its speech", {63.0, 64.5, "a"}, 63.0},
        {"a click is no speech, the words after it are", {64.5, 72.0, "b"}, 69.3},
        {"a click alone", {64.6, 66.5, "c"}, 66.0},
        {"no speech in its time", {64.6, 65.5, "d"}, 64.6},
        {"not moved to its end", {68.0, 69.3, "e"}, 68.0},
    };
    for (const Case& c : cases) {
        std::vector<Segment> cues{c.cue};
        start_at_speech(cues, 60 * 16000, samples);
        EXPECT_NEAR(cues[0].start, c.expected_start, 0.011) << c.name;
        EXPECT_DOUBLE_EQ(cues[0].end, c.cue.end) << c.name;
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

// A five-minute-style talk in little: four sentences said five times each in
// turn, with pauses of 1 to 4 s, one sentence said across the 60-s mark,
// about 2 min 20 s in all. Every sentence is found each time it is said, in
// the order said, and every cue lies within the recording, after the one
// before it.
TEST(Transcribe, BaseModelWritesEverySentenceOfALongTalkInOrder) {
    TempDir dir;
    struct Sentence {
        std::string text;
        std::vector<std::string> phrases;  // the words of each, in order, as read back
        std::vector<int16_t> samples;
    };
    std::vector<Sentence> sentences{
        {"The committee met on Tuesday to discuss the budget for the coming year and several other topics.",
         {"committee met on tuesday", "several other topics"}, {}},
        {"Our engineers have built a new bridge across the river in only eight months.",
         {"built a new bridge", "across the river"}, {}},
        {"Please remember to water the plants in the garden every morning before breakfast.",
         {"remember to water", "before breakfast"}, {}},
        {"The museum will open a new exhibition about ancient ships next spring.",
         {"new exhibition", "ancient ships"}, {}},
    };
    for (size_t i = 0; i < sentences.size(); ++i) {
        const fs::path spoken = dir / ("s" + std::to_string(i) + ".wav");
        const fs::path pcm = dir / ("s" + std::to_string(i) + "-16k.wav");
        testing_support::run_tool({"espeak-ng", "-w", spoken.string(), sentences[i].text});
        testing_support::make_media(pcm, {"-i", spoken.string()}, {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"});
        sentences[i].samples = testing_support::read_wav_file(pcm).samples;
    }
    const double pauses[] = {1.0, 2.5, 1.5, 4.0, 3.0, 2.0, 1.2, 3.5};
    std::vector<int16_t> talk;
    std::vector<std::pair<double, size_t>> said;  // onset, sentence
    for (size_t k = 0; k < 20; ++k) {
        const Sentence& s = sentences[k % sentences.size()];
        const double length = double(s.samples.size()) / 16000;
        double start = double(talk.size()) / 16000 + pauses[k % std::size(pauses)];
        // The sentence that would reach over the 60-s mark is said across it,
        // after a pause of at least a second.
        if (start < 60 && start + length > 60) start = std::max(double(talk.size()) / 16000 + 1.0, 60 - length / 2);
        talk.resize(size_t(std::llround(start * 16000)), 0);
        said.emplace_back(double(talk.size()) / 16000, k % sentences.size());
        talk.insert(talk.end(), s.samples.begin(), s.samples.end());
    }
    talk.resize(talk.size() + 2 * 16000, 0);
    const double total = double(talk.size()) / 16000;
    const fs::path wav = testing_support::wav_from_samples(dir / "talk.wav", talk, 16000);

    std::vector<Segment> segments;
    {
        CaptureStdout capture;
        segments = transcribe(testing_support::WHISPER_MODEL, wav, "en");
        capture.text();
    }
    std::string words;
    for (size_t i = 0; i < segments.size(); ++i) {
        const Segment& s = segments[i];
        EXPECT_LT(s.start, s.end) << listing(segments);
        EXPECT_GE(s.start, 0) << listing(segments);
        EXPECT_LE(s.end, total) << listing(segments);
        if (i > 0) {
            EXPECT_GE(s.start, segments[i - 1].start) << listing(segments);
        }
        words += words_of(s.text) + " ";
    }
    size_t at = 0;
    for (const auto& [onset, index] : said) {
        for (const std::string& phrase : sentences[index].phrases) {
            const size_t found = words.find(phrase, at);
            ASSERT_NE(found, std::string::npos) << "\"" << phrase << "\" said at " << onset << " s\n" << listing(segments);
            at = found + phrase.size();
        }
    }
}

// The same sentence said eight times, 1.3 s apart (98 s): the recognizer's
// windows end where its segments end, not on the 30-s marks, and the first
// chunk ends where its windows stopped, so the clock is carried through
// windows of every length and into the second chunk. Each time the sentence
// is said, all of it is found, in order, and the cue that begins it starts
// where that copy's speech starts, as in the first copy.
TEST(Transcribe, BaseModelDatesEveryCopyOfASentenceFromItsOwnPlace) {
    TempDir dir;
    const std::vector<int16_t> speech =
        testing_support::read_wav_file(testing_support::FIXTURES / "speech" / "jfk.wav").samples;
    std::vector<int16_t> samples;
    std::vector<double> onsets;
    for (int k = 0; k < 8; ++k) {
        samples.resize(samples.size() + size_t(1.3 * 16000), 0);
        onsets.push_back(double(samples.size()) / 16000);
        samples.insert(samples.end(), speech.begin(), speech.end());
    }
    samples.resize(samples.size() + 16000, 0);
    const fs::path wav = testing_support::wav_from_samples(dir / "eight.wav", samples, 16000);

    std::vector<Segment> segments;
    {
        CaptureStdout capture;
        segments = transcribe(testing_support::WHISPER_MODEL, wav, "en");
        capture.text();
    }
    std::string words;
    std::vector<std::pair<size_t, size_t>> cue_at;  // where each cue's words begin in `words`, the cue
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_LT(segments[i].start, segments[i].end) << listing(segments);
        if (i > 0) {
            EXPECT_GE(segments[i].start, segments[i - 1].end - 0.05) << listing(segments);
        }
        cue_at.emplace_back(words.size(), i);
        words += words_of(segments[i].text) + " ";
    }
    size_t at = 0;
    std::vector<double> lead;  // cue start minus onset, for each copy whose first words begin a cue
    for (double onset : onsets) {
        const size_t begins = words.find(cues::JFK_PARTS[0], at);
        ASSERT_NE(begins, std::string::npos) << "copy said at " << onset << " s\n" << listing(segments);
        for (const std::string& part : cues::JFK_PARTS) {
            const size_t found = words.find(part, at);
            ASSERT_NE(found, std::string::npos) << "\"" << part << "\" said at " << onset << " s\n" << listing(segments);
            at = found + part.size();
        }
        // The cue holding "my fellow americans", when it holds nothing of the copy before.
        auto cue = std::upper_bound(cue_at.begin(), cue_at.end(), std::make_pair(begins, segments.size()));
        const Segment& first = segments[std::prev(cue)->second];
        if (words.substr(std::prev(cue)->first, begins - std::prev(cue)->first).find("country") == std::string::npos)
            lead.push_back(first.start - onset);
    }
    ASSERT_GE(lead.size(), 6u) << listing(segments);
    for (double l : lead) EXPECT_NEAR(l, lead[0], 0.5) << listing(segments);
}

// A window's segments that say again what the window has already written,
// and whether speech runs on across a window's start.
TEST(Transcribe, RepeatedSegmentsAndSpeechRunningOn) {
    using Pieces = std::vector<Recognized>;
    const Pieces farmers{{0, 700, "The first houses were built near the river."},
                         {700, 1200, "Farmers grew wheat and barley on the hills and they sold their grain at"},
                         {1200, 1500, "the market every Saturday.", true}};
    struct RepeatCase {
        std::string name;
        Pieces window;
        size_t expected;
    };
    const RepeatCase repeats[] = {
        {"nothing said twice", farmers, 3},
        {"a sentence written again", {farmers[0], farmers[1], farmers[2], {1600, 2300, " farmers grew wheat and barley, on the hills and they sold their grain at"}}, 3},
        {"said again over and over", {farmers[0], {700, 900, "I'm going to make a video."}, {900, 1100, "I'm going to make a video."}, {1100, 1300, "I'm going to make a video."}}, 2},
        {"short answers may repeat", {{0, 100, "Yes."}, {200, 300, "yes"}, {400, 500, "Thank you."}, {600, 700, "Thank you."}}, 4},
        // Written again but broken at other places by the 72-character limit.
        {"said again across other breaks",
         {{0, 300, "the green light. Step 7, turn the handle eight times, and wait for the"},
          {300, 600, "green light. Step 8, turn the handle nine times, and wait for the green"},
          {600, 900, "light. Step 8, turn the handle nine times, and wait for the green light."},
          {900, 1200, "Step 8, turn the handle nine times, and wait for the green light."}}, 2},
        {"a list alike but for its numbers",
         {{0, 200, "Step one, turn the handle two times"},
          {200, 500, "and wait for the green light. Step 2, turn the handle three times, and"},
          {500, 800, "wait for the green light. Step 3, turn the handle four times, and wait"},
          {800, 1100, "for the green light. Step 4, turn the handle five times, and wait for"}}, 4},
        {"no segments", {}, 0},
    };
    for (const RepeatCase& c : repeats) EXPECT_EQ(first_repeat(c.window), c.expected) << c.name;

    // How well a window's text compresses, as the reference decoders judge a
    // loop: ordinary speech under 2.4, a sentence written over and over above.
    const std::string loop = "I'm going to make a video about the music. ";
    const std::string jfk = " And so my fellow Americans, ask not what your country can do for you, ask what you can do for your country.";
    const std::string talk =
        " Good evening, and thank you all for coming out on such a rainy night. Tonight I want to talk about the history"
        " of our little town, and the river that made it. The first houses were built near the river more than 300 years"
        " ago. Farmers grew wheat and barley on the hills, and they sold their grain at the market every Saturday.";
    std::string fourteen;
    for (int i = 0; i < 14; ++i) fourteen += loop;
    struct RatioCase {
        std::string name, text;
        double low, high;
    };
    const RatioCase ratios[] = {
        {"a talk", talk, 1.3, 1.8},
        {"a sentence said once", loop, 0.5, 1.8},
        {"the same words said twice", jfk + jfk, 2.4, 3.0},
        {"written three times", loop + loop + loop, 2.4, 3.0},
        {"written fourteen times", fourteen, 8.0, 14.0},
        {"a talk falling into a loop", talk + fourteen, 3.0, 6.0},
        {"one word over and over", std::string(600, 'a'), 8.0, 40.0},
        {"nothing", "", 0.0, 0.0},
    };
    for (const RatioCase& c : ratios) {
        const double ratio = compression_ratio(c.text);
        EXPECT_GE(ratio, c.low) << c.name;
        EXPECT_LE(ratio, c.high) << c.name;
    }

    // 20 s: noise near -60 dBFS, "speech" (a -10 dBFS square wave) over
    // 1-5 s, 5.3-9 s (a 0.3-s pause) and 10.5-19 s (after a 1.5-s pause).
    std::vector<float> samples(20 * 16000);
    uint32_t state = 7;
    for (float& v : samples) {
        state = state * 1664525u + 1013904223u;
        v = (float(state >> 8) / float(1 << 24) - 0.5f) * 0.002f;
    }
    for (auto [from, to] : {std::pair{1.0, 5.0}, std::pair{5.3, 9.0}, std::pair{10.5, 19.0}})
        for (size_t i = size_t(from * 16000); i < size_t(to * 16000); ++i) samples[i] += (i / 18 % 2 ? 0.3f : -0.3f);
    const std::pair<double, bool> points[] = {
        {3.0, true}, {5.15, true}, {5.0, true}, {9.1, false}, {10.4, false}, {0.5, false}, {19.5, false},
    };
    for (auto [second, expected] : points)
        EXPECT_EQ(speech_runs_on(samples, (long long)std::llround(second * 16000)), expected) << second;
}

namespace {

// Sentences spoken by espeak-ng in turn by `voices` at `speed` words a
// minute, each after its pause (seconds of digital silence), 1 s of silence
// at the end, as 16 kHz mono samples.
std::vector<int16_t> spoken(const TempDir& dir, const std::vector<std::string>& sentences, const std::vector<double>& pauses,
                            const std::vector<std::string>& voices, const std::string& speed) {
    std::vector<int16_t> talk;
    for (size_t i = 0; i < sentences.size(); ++i) {
        const fs::path said = dir / ("said" + std::to_string(i) + ".wav");
        const fs::path pcm = dir / ("said" + std::to_string(i) + "-16k.wav");
        testing_support::run_tool({"espeak-ng", "-v", voices[i % voices.size()], "-s", speed, "-w", said.string(), sentences[i]});
        testing_support::make_media(pcm, {"-i", said.string()}, {"-ar", "16000", "-ac", "1", "-c:a", "pcm_s16le"});
        talk.resize(talk.size() + size_t(std::llround(pauses[i] * 16000)), 0);
        const std::vector<int16_t> samples = testing_support::read_wav_file(pcm).samples;
        talk.insert(talk.end(), samples.begin(), samples.end());
    }
    talk.resize(talk.size() + 16000, 0);
    return talk;
}

std::vector<Segment> transcribed(const fs::path& wav) {
    CaptureStdout capture;
    std::vector<Segment> segments = transcribe(testing_support::WHISPER_MODEL, wav, "en");
    capture.text();
    return segments;
}

// How many of the words of `reference`, in order, the captions hold: the
// longest common subsequence of the two word lists.
size_t words_recalled(const std::string& reference, const std::vector<Segment>& segments) {
    auto split = [](const std::string& text) {
        std::vector<std::string> words;
        std::string word;
        for (char c : words_of(text) + " ") {
            if (c != ' ') word += c;
            else if (!word.empty()) words.push_back(std::exchange(word, ""));
        }
        return words;
    };
    std::string all;
    for (const Segment& s : segments) all += s.text + " ";
    const std::vector<std::string> ref = split(reference), hyp = split(all);
    std::vector<size_t> row(hyp.size() + 1, 0);
    for (const std::string& word : ref) {
        size_t diagonal = 0;
        for (size_t j = 1; j <= hyp.size(); ++j) {
            const size_t above = row[j];
            row[j] = word == hyp[j - 1] ? diagonal + 1 : std::max(row[j], row[j - 1]);
            diagonal = above;
        }
    }
    return row.back();
}

}  // namespace

// One sentence of 96 words said slowly over 44 s, across the first window's
// end: its words are written once each, in order, the second window's as
// well as the first's.
TEST(Transcribe, BaseModelKeepsASentenceLongerThanAWindow) {
    TempDir dir;
    const std::string sentence =
        "When the old lighthouse keeper finally climbed the narrow spiral stairs on that cold and windy evening in "
        "late November, carrying a small brass lantern, a heavy wool blanket, a loaf of dark bread, and a letter "
        "from his daughter who lived far away across the grey northern sea, he paused at every landing to catch his "
        "breath and to listen to the waves breaking against the black rocks below, remembering the many long "
        "winters he had spent there alone, watching the ships pass safely through the dangerous channel while the "
        "rest of the world slept.";
    const std::vector<int16_t> samples = spoken(dir, {sentence}, {0.5}, {"en"}, "110");
    ASSERT_GT(samples.size(), size_t(40 * 16000));
    const std::vector<Segment> segments = transcribed(testing_support::wav_from_samples(dir / "long.wav", samples, 16000));
    for (size_t i = 0; i < segments.size(); ++i) {
        EXPECT_LT(segments[i].start, segments[i].end) << listing(segments);
        if (i > 0) {
            EXPECT_GE(segments[i].start, segments[i - 1].end - 0.05) << listing(segments);
        }
    }
    std::string words;
    for (const Segment& s : segments) words += words_of(s.text) + " ";
    size_t at = 0;
    for (const char* phrase : {"climbed", "windy evening in late november", "brass lantern", "from his daughter",
                               "he paused at every landing", "breaking against", "many long winters",
                               "pass safely through", "rest of the world slept"}) {
        const size_t found = words.find(phrase, at);
        ASSERT_NE(found, std::string::npos) << phrase << "\n" << listing(segments);
        at = found + std::string(phrase).size();
    }
    EXPECT_GE(words_recalled(sentence, segments), 80u) << listing(segments);  // of 96
}

// A whispered minute of sentences said once each, the last eight alike but
// for their numbers (a list the recognizer can fall into saying again):
// no sentence is written more than once, and the script's words are there.
TEST(Transcribe, BaseModelNeverWritesASentenceSaidOnceTwice) {
    TempDir dir;
    const std::vector<std::string> intro{
        "I'm going to make a video about the music.",
        "Today I'm going to talk about the music we recorded in the summer.",
        "The music was written by my brother, and I played the drums.",
        "We recorded it in an old barn, and the sound was amazing.",
        "After that, we made a video with our friends from school.",
        "The video got more views than we ever expected.",
        "So in this video I want to show you how we did it.",
        "First, let me explain how we set up the microphones.",
        "Then I'll show you the mixing, which took us three weeks."};
    const char* numbers[] = {"one", "two", "three", "four", "five", "six", "seven", "eight", "nine"};
    std::vector<std::string> script = intro;
    for (int i = 0; i < 8; ++i)
        script.push_back("Step " + std::string(numbers[i]) + ": turn the handle " + numbers[i + 1] +
                         " times and wait for the green light.");
    std::vector<int16_t> samples = spoken(dir, script, std::vector<double>(script.size(), 0.2), {"en+whisper"}, "200");
    for (int16_t& v : samples) v = int16_t(v / 10);  // -20 dB
    const std::vector<Segment> segments = transcribed(testing_support::wav_from_samples(dir / "list.wav", samples, 16000));
    std::string words;
    for (const Segment& s : segments) words += " " + words_of(s.text);
    // Numbers as words, however the recognizer wrote them.
    std::string spelled;
    for (size_t at = 0; at < words.size();) {
        size_t end = words.find(' ', at + 1);
        if (end == std::string::npos) end = words.size();
        const std::string word = words.substr(at + 1, end - at - 1);
        const bool digits = !word.empty() && std::all_of(word.begin(), word.end(), ::isdigit);
        const int value = digits && word.size() < 3 ? std::stoi(word) : 0;
        spelled += " " + (value >= 1 && value <= 9 ? std::string(numbers[value - 1]) : word);
        at = end;
    }
    spelled += " ";
    auto count = [&](const std::string& phrase) {
        size_t n = 0;
        for (size_t at = spelled.find(phrase); at != std::string::npos; at = spelled.find(phrase, at + 1)) ++n;
        return n;
    };
    for (const char* phrase : {" make a video about the music ", " recorded in the summer ", " played the drums ",
                               " in an old barn ", " friends from school ", " more views than ", " how we did it ",
                               " set up the microphones ", " three weeks "})
        EXPECT_LE(count(phrase), 1u) << phrase << "\n" << listing(segments);
    for (int i = 0; i < 8; ++i) {
        const std::string phrase = " handle " + std::string(numbers[i + 1]) + " times ";
        EXPECT_LE(count(phrase), 1u) << phrase << "\n" << listing(segments);
    }
    std::string all;
    for (const std::string& s : script) all += s + " ";
    EXPECT_GE(words_recalled(all, segments), 170u) << listing(segments);  // of 204
}

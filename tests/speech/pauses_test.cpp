// Pause detection: the region rules over window probabilities, the Silero
// model on real speech and on silence, the kept regions and edits.json.
#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>

#include "media/media.h"
#include "speech/speech.h"
#include "support/audio.h"
#include "support/capture.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;

namespace {

const fs::path SILERO = testing_support::SILERO_MODEL;
constexpr double W = 512.0 / 16000;  // one window in seconds

std::string describe(const std::vector<Region>& regions) {
    std::string text;
    for (const Region& r : regions) text += "[" + start_text(r) + ", " + number_text(r.end) + "] ";
    return text;
}

void expect_regions(const std::vector<Region>& got, const std::vector<Region>& want, const std::string& name) {
    ASSERT_EQ(got.size(), want.size()) << name << ": " << describe(got);
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_DOUBLE_EQ(got[i].start, want[i].start) << name << " #" << i;
        EXPECT_DOUBLE_EQ(got[i].end, want[i].end) << name << " #" << i;
        EXPECT_EQ(got[i].start_at_zero, want[i].start_at_zero) << name << " #" << i;
    }
}

// Windows of 512 samples: '#' speech (0.9), '.' not (0.1).
std::vector<Region> track(const std::string& windows, long long last_window = 512) {
    const long long total = (long long)(windows.size() - 1) * 512 + last_window;
    RegionTracker tracker(total);
    for (size_t i = 0; i < windows.size(); ++i)
        tracker.window(windows[i] == '#' ? 0.9 : 0.1, i + 1 == windows.size() ? last_window : 512);
    return tracker.finish();
}

// espeak-ng's voice as 16 kHz samples, through the engine's own extraction.
std::vector<int16_t> spoken(const fs::path& dir, const std::string& name, const std::string& voice,
                            const std::string& text) {
    const fs::path wav = dir / (name + ".wav"), speech = dir / (name + "-16k.wav");
    testing_support::run_tool({"espeak-ng", "-v", voice, "-w", wav.string(), text});
    pcm(wav, speech);
    return testing_support::read_wav_file(speech).samples;
}

// `samples` scaled to an RMS level of `dbfs` over their whole length.
std::vector<int16_t> at_level(std::vector<int16_t> samples, double dbfs) {
    double sum = 0;
    for (int16_t v : samples) sum += double(v) * v;
    const double gain = std::pow(10.0, dbfs / 20) * 32768 / std::sqrt(sum / double(samples.size()));
    for (int16_t& v : samples) v = int16_t(std::clamp(std::lround(v * gain), -32768L, 32767L));
    return samples;
}

double covered(const std::vector<Region>& regions, double from, double to) {
    double seconds = 0;
    for (const Region& r : regions) seconds += std::max(0.0, std::min(to, r.end) - std::max(from, r.start));
    return seconds;
}

std::vector<double> fractions(const std::vector<nlohmann::ordered_json>& events, const std::string& message) {
    std::vector<double> out;
    for (const auto& e : events)
        if (e["type"] == "progress" && e["message"] == message) out.push_back(e["fraction"].get<double>());
    return out;
}

// The "Finding pauses" reports of a sound of `total` samples: one each time
// 51200 samples have been examined, then the whole share when the sound did
// not end on such a report; none for a sound shorter than 51200.
std::vector<double> step_reports(long long total) {
    std::vector<double> out;
    for (long long p = 51200; p <= total; p += 51200) out.push_back(double(p) / double(total));
    if (!out.empty() && out.back() < 1.0) out.push_back(1.0);
    return out;
}

}  // namespace

TEST(SpeechRegions, RulesOverWindowProbabilities) {
    const std::string quiet(10, '.');
    struct Case {
        std::string name;
        std::string windows;
        long long last_window;
        std::vector<Region> expected;
    };
    const Case cases[] = {
        {"four speech windows are dropped", quiet + "####" + std::string(9, '.') + quiet, 512, {}},
        {"five are kept", quiet + "#####" + std::string(9, '.') + quiet, 512,
         {{10 * W - 0.08, 15 * W + 0.12, false}}},
        {"eight quiet windows keep a region open", quiet + "#####" + std::string(8, '.') + "#####" + quiet, 512,
         {{10 * W - 0.08, 28 * W + 0.12, false}}},
        {"the ninth closes it", quiet + "#####" + std::string(9, '.') + "#####" + quiet, 512,
         {{10 * W - 0.08, 15 * W + 0.12, false}, {24 * W - 0.08, 29 * W + 0.12, false}}},
        {"speech from the first window starts at 0", "#####" + quiet, 512, {{0, 5 * W + 0.12, true}}},
        {"speech into the last window closes at the end", quiet + "#", 512, {{10 * W - 0.08, 11 * W, false}}},
        {"a short last window ends the file", quiet + "###", 100,
         {{10 * W - 0.08, (12 * 512 + 100) / 16000.0, false}}},
    };
    for (const Case& c : cases) expect_regions(track(c.windows, c.last_window), c.expected, c.name);

    RegionTracker exact(512 * 20);
    for (int i = 0; i < 20; ++i) exact.window(i >= 5 && i < 10 ? 0.3 : 0.2999, 512);
    expect_regions(exact.finish(), {{5 * W - 0.08, 10 * W + 0.12, false}}, "0.3 is speech");

    // With a lower threshold to continue than to open, windows between the
    // two keep a region open but never open one.
    RegionRules rules;
    rules.threshold = 0.5;
    rules.continue_threshold = 0.35;
    RegionTracker hysteresis(512 * 40, rules);
    for (int i = 0; i < 40; ++i) hysteresis.window(i < 10 ? 0.4 : i == 10 ? 0.6 : i < 19 ? 0.35 : i == 19 ? 0.3 : 0.1, 512);
    expect_regions(hysteresis.finish(), {{10 * W - 0.08, 19 * W + 0.12, false}}, "open at 0.5, continue at 0.35");
}

// Windows of 512 samples over a noise floor of -60 dBFS: '#' speech the
// model hears (0.9, -30 dB), 'L' loud enough for the level guard (-48 dB, 12
// over the floor), 'u' just under it (-48.01 dB), 'q' soft (-54 dB, the 6 dB
// a region reaches back over), '.' the background, each of those with a
// probability of 0.05, and '0' digital silence.
std::vector<Region> track_levels(const std::string& windows) {
    RegionTracker tracker((long long)windows.size() * 512, RegionRules{}, -60.0);
    for (const char c : windows) {
        const double level = c == '#' ? -30 : c == 'L' ? -48 : c == 'u' ? -48.01 : c == 'q' ? -54 : c == '.' ? -60
                                                                                                  : -INFINITY;
        tracker.window(c == '#' ? 0.9 : c == '0' ? 0.0 : 0.05, 512, level);
    }
    return tracker.finish();
}

TEST(SpeechRegions, LevelGuardAndLookBack) {
    const std::string quiet(10, '.');
    struct Case {
        std::string name;
        std::string windows;
        std::vector<Region> expected;
    };
    const Case cases[] = {
        {"loud windows the model doubts are speech", quiet + "LLLLL" + quiet, {{10 * W - 0.08, 15 * W + 0.12, false}}},
        {"just under the guard they are not", quiet + "uuuuuuuuuu" + quiet, {}},
        {"the guard keeps a region open", quiet + "#####" + "LLLLLLLLLL" + quiet,
         {{10 * W - 0.08, 25 * W + 0.12, false}}},
        {"a region reaches back over its soft onset", quiet + "qqq" + "#####" + quiet,
         {{10 * W - 0.08, 18 * W + 0.12, false}}},
        {"but not over the background", quiet + "q.q" + "#####" + quiet, {{12 * W - 0.08, 18 * W + 0.12, false}}},
        // Fifteen windows start within 0.5 s before the one that opens it.
        {"for half a second at most", ".." + std::string(20, 'q') + "#####" + quiet,
         {{7 * W - 0.08, 27 * W + 0.12, false}}},
        {"after digital silence, back to where the sound returns", std::string(20, '0') + "qq" + "#####" + quiet,
         {{20 * W - 0.08, 27 * W + 0.12, false}}},
        {"never before the end of the region before it", "#####" + std::string(12, 'q') + "#####" + quiet,
         {{0, 5 * W + 0.12, true}, {9 * W - 0.08, 22 * W + 0.12, false}}},
    };
    for (const Case& c : cases) expect_regions(track_levels(c.windows), c.expected, c.name);
}

TEST(SpeechRegions, FindsSpeechInJfkAndNoneInSilence) {
    TempDir dir;
    const fs::path speech = dir / "speech.wav";
    CaptureStdout capture;
    pcm(testing_support::FIXTURES / "speech" / "jfk.wav", speech);
    const std::vector<Region> regions = speech_regions(SILERO, speech);
    const auto events = capture.events();
    const long long total = WavReader(speech).frames();
    ASSERT_GT(total, 10 * 16000);
    EXPECT_EQ(fractions(events, "Finding pauses"), step_reports(total));

    ASSERT_GE(regions.size(), 2u) << describe(regions);
    double speech_seconds = 0, last_end = 0;
    for (const Region& r : regions) {
        EXPECT_GE(r.start, last_end) << describe(regions);
        EXPECT_GT(r.end, r.start);
        EXPECT_LE(r.end, double(total) / 16000);
        speech_seconds += r.end - r.start;
        last_end = r.end;
    }
    EXPECT_GT(speech_seconds, 5.0) << describe(regions);

    // Silence: no region, and exactly 51200 samples give one report of 1.0.
    const std::pair<size_t, std::vector<double>> silences[] = {
        {51199, {}}, {51200, {1.0}}, {3 * 16000, {}}, {51201, {51200.0 / 51201, 1.0}}, {102400, {0.5, 1.0}}};
    for (const auto& [samples, reports] : silences) {
        const fs::path quiet = testing_support::wav_from_samples(dir / "quiet.wav", std::vector<int16_t>(samples), 16000);
        CaptureStdout silent;
        const std::vector<Region> none = speech_regions(SILERO, quiet);
        EXPECT_EQ(fractions(silent.events(), "Finding pauses"), reports) << samples;
        EXPECT_TRUE(none.empty()) << describe(none);
    }
}

// Real recordings of lengths that are no multiple of the step, from a few
// seconds to minutes, taken out of their files as a job does.
TEST(SpeechRegions, ReportsEachStepAndEndsWithTheWholeShare) {
    TempDir dir;
    const fs::path spoken = dir / "spoken.wav";
    testing_support::run_tool({"espeak-ng", "-w", spoken.string(), "A few seconds of speech, long enough for two reports of the search."});
    const fs::path recordings[] = {spoken, testing_support::FIXTURES / "speech" / "jfk.wav",
                                   testing_support::FIXTURES / "speech" / "aepyx_8k.wav"};
    for (const fs::path& recording : recordings) {
        const fs::path speech = dir / (recording.stem().string() + "-pcm.wav");
        std::vector<double> reports;
        {
            CaptureStdout capture;
            pcm(recording, speech);
            speech_regions(SILERO, speech);
            reports = fractions(capture.events(), "Finding pauses");
        }
        const long long total = WavReader(speech).frames();
        ASSERT_GT(total, 51200) << recording;
        ASSERT_NE(total % 51200, 0) << recording;
        EXPECT_EQ(reports, step_reports(total)) << recording << ", " << total << " samples";
        ASSERT_FALSE(reports.empty());
        EXPECT_EQ(reports.back(), 1.0) << recording;
    }
}

// Seeded Gaussian noise at `dbfs` RMS: the room tone between utterances.
std::vector<int16_t> room_tone(size_t samples, double dbfs, unsigned seed) {
    std::mt19937 random(seed);
    const double sigma = std::pow(10.0, dbfs / 20) * 32768;
    std::vector<int16_t> out(samples);
    for (int16_t& v : out) {
        // Box-Muller on the generator's own integers, the same on every standard library.
        const double u1 = (double(random()) + 1) / (double(random.max()) + 2);
        const double u2 = double(random()) / (double(random.max()) + 1);
        v = int16_t(std::lround(sigma * std::sqrt(-2 * std::log(u1)) * std::cos(2 * std::numbers::pi * u2)));
    }
    return out;
}

// Seconds of the 10 ms frames of samples [from, to) of `sound` within 30 dB
// of the loudest of them (its voice, not its edges) that no region covers.
double voice_outside(const std::vector<int16_t>& sound, size_t from, size_t to, const std::vector<Region>& regions) {
    std::vector<std::pair<size_t, double>> frames;
    for (size_t a = from; a + 160 <= to; a += 160) {
        double energy = 0;
        for (size_t i = a; i < a + 160; ++i) energy += double(sound[i]) * sound[i];
        frames.emplace_back(a, 10 * std::log10(energy / 160 / (32768.0 * 32768.0) + 1e-12));
    }
    double loudest = -1e9;
    for (const auto& frame : frames) loudest = std::max(loudest, frame.second);
    double outside = 0;
    for (const auto& [a, level] : frames) {
        const double t = (double(a) + 80) / 16000;
        const bool kept = std::any_of(regions.begin(), regions.end(),
                                      [t](const Region& r) { return r.start <= t && t < r.end; });
        if (level >= loudest - 30 && !kept) outside += 0.01;
    }
    return outside;
}

// A quiet, breathy talker right after a muted stretch. Silero v5.1.2, its
// state carried through 12 s of exact zeros, no longer heard such speech
// (1 s of these 4.5 s), and the pause shortening cut it out; the shipped
// model keeps it. Restarted at the zeros instead, the model judges it
// exactly as the same sound at the start of a file (the level guard, with
// the noise floor of each file, aside).
TEST(SpeechRegions, QuietSpeechAfterDigitalSilenceIsKept) {
    RegionRules model_alone;
    model_alone.loud_margin = model_alone.onset_margin = std::numeric_limits<double>::infinity();
    model_alone.look_back = 0;
    TempDir dir;
    std::vector<int16_t> sound, quiet;
    std::vector<Region> carried, restarted, fresh;
    {
        CaptureStdout capture;  // the progress events
        sound = spoken(dir.path, "loud", "en", "Good morning everyone. Let us begin with the first part of the talk.");
        quiet = at_level(spoken(dir.path, "quiet", "en+whisperf",
                                "So this is the quiet part. I have a cold, and my voice is low today."),
                         -32.0);
        // Whole windows of zeros, 12 s and more, so that the quiet part starts a window.
        sound.resize((sound.size() / 512 + 1) * 512 + 12 * 16000, 0);
        std::vector<int16_t> alone = quiet;
        alone.resize(alone.size() + 16000, 0);
        fresh = speech_regions(SILERO, testing_support::wav_from_samples(dir / "alone.wav", alone, 16000),
                               DigitalSilence::restart, model_alone);
        sound.insert(sound.end(), alone.begin(), alone.end());
        const fs::path joined = testing_support::wav_from_samples(dir / "joined.wav", sound, 16000);
        carried = speech_regions(SILERO, joined);
        restarted = speech_regions(SILERO, joined, DigitalSilence::restart, model_alone);
    }
    const double offset = double(sound.size() - quiet.size() - 16000) / 16000;
    const double quiet_seconds = double(quiet.size()) / 16000;
    for (const auto* regions : {&carried, &restarted})
        EXPECT_GT(covered(*regions, offset, offset + quiet_seconds), 0.4 * quiet_seconds) << describe(*regions);

    std::vector<Region> after;
    for (const Region& r : restarted)
        if (r.end > offset) after.push_back({r.start - offset, r.end - offset, false});
    ASSERT_EQ(after.size(), fresh.size()) << describe(restarted) << "| " << describe(fresh);
    for (size_t i = 0; i < fresh.size(); ++i) {
        // A start clamped to 0 in the file of its own lies up to 0.08 s before the quiet part here.
        if (fresh[i].start_at_zero) {
            EXPECT_LE(after[i].start, 1e-9) << i;
            EXPECT_GE(after[i].start, -0.08 - 1e-9) << i;
        } else {
            EXPECT_NEAR(after[i].start, fresh[i].start, 1e-9) << i;
        }
        EXPECT_NEAR(after[i].end, fresh[i].end, 1e-9) << i;
    }
}

// Whispered speech at a low level right after a clear talker, in room tone.
// Silero v5.1.2 at a threshold of 0.5 heard little or none of it, and the
// pause shortening cut it out; v6.2.1 at 0.5 still missed its softest
// stretches. The shipped model at the job's threshold of 0.3 keeps it all.
TEST(SpeechRegions, WhisperedSpeechIsKept) {
    const fs::path first_model = testing_support::FIXTURES / "silero" / "silero.onnx";
    const double off = std::numeric_limits<double>::infinity();
    const RegionRules first_rules{0.5, 0.5, 0.25, 0.15, 0.08, 0.12, off, off, 0};
    struct Case {
        std::string voice;
        double dbfs;
        double first_lost;  // at least this many seconds of its voice lost with v5.1.2 at 0.5
        double half_lost;   // and with v6.2.1 at 0.5
    };
    const Case cases[] = {{"en+whisperf", -38.0, 2.0, 0.3}, {"en+whisper", -40.0, 1.0, 0.05}};
    TempDir dir;
    for (const Case& c : cases) {
        std::vector<int16_t> sound;
        size_t from = 0, to = 0;
        std::vector<Region> first, half, shipped;
        {
            CaptureStdout capture;  // the progress events
            sound = at_level(spoken(dir.path, "loud-" + c.voice, "en",
                                    "Good morning everyone. Let us begin with the first part of the talk."),
                             -20.0);
            const std::vector<int16_t> gap = room_tone(16000, -60.0, 1), end = room_tone(16000, -60.0, 2);
            const std::vector<int16_t> quiet =
                at_level(spoken(dir.path, "quiet-" + c.voice, c.voice,
                                "So this is the quiet part. I have a cold, and my voice is low today."),
                         c.dbfs);
            sound.insert(sound.end(), gap.begin(), gap.end());
            from = sound.size();
            sound.insert(sound.end(), quiet.begin(), quiet.end());
            to = sound.size();
            sound.insert(sound.end(), end.begin(), end.end());
            const fs::path wav = testing_support::wav_from_samples(dir / ("talk-" + c.voice + ".wav"), sound, 16000);
            const double duration = double(sound.size()) / 16000;
            first = keep_regions(speech_regions(first_model, wav, DigitalSilence::carry, first_rules), 0.4, duration);
            half = keep_regions(speech_regions(SILERO, wav, DigitalSilence::carry, first_rules), 0.4, duration);
            shipped = keep_regions(speech_regions(SILERO, wav), 0.4, duration);
        }
        EXPECT_GE(voice_outside(sound, from, to, first), c.first_lost) << c.voice << ": " << describe(first);
        EXPECT_GE(voice_outside(sound, from, to, half), c.half_lost) << c.voice << ": " << describe(half);
        EXPECT_EQ(voice_outside(sound, from, to, shipped), 0.0) << c.voice << ": " << describe(shipped);
    }
}

// The recording's background: a low percentile of its window levels, with
// digital silence and a stretch under 16-bit dither left out, however much
// of the file they fill.
TEST(SpeechRegions, NoiseFloorIsTheRecordingsOwnBackground) {
    TempDir dir;
    std::vector<int16_t> talk;
    {
        CaptureStdout capture;
        talk = at_level(spoken(dir.path, "talk", "en", "Good morning everyone. Let us begin with the first part."),
                        -20.0);
    }
    std::vector<int16_t> sound = room_tone(2 * 16000, -60.0, 3);
    sound.insert(sound.end(), talk.begin(), talk.end());
    std::vector<int16_t> dither(20 * 16000);
    std::mt19937 random(4);
    for (int16_t& v : dither) v = int16_t(int(random() % 3) - 1);
    std::vector<int16_t> with_dither = sound;
    with_dither.insert(with_dither.end(), dither.begin(), dither.end());
    sound.resize(sound.size() + 30 * 16000, 0);
    EXPECT_NEAR(noise_floor(testing_support::wav_from_samples(dir / "zeros.wav", sound, 16000)), -60.0, 1.0);
    EXPECT_NEAR(noise_floor(testing_support::wav_from_samples(dir / "dither.wav", with_dither, 16000)), -60.0, 1.0);
    EXPECT_EQ(noise_floor(testing_support::wav_from_samples(dir / "silent.wav", dither, 16000)),
              std::numeric_limits<double>::infinity());
    EXPECT_EQ(window_level(dither.data(), 0), -std::numeric_limits<double>::infinity());
    const std::vector<int16_t> full(512, -32768);
    EXPECT_DOUBLE_EQ(window_level(full.data(), full.size()), 0.0);
}

// Room tone as ffmpeg's anoisesrc makes it: pink noise at `dbfs` RMS.
std::vector<int16_t> pink_noise(const TempDir& dir, const std::string& name, size_t samples, double dbfs) {
    const fs::path wav = testing_support::make_media(
        dir / (name + ".wav"),
        {"-f", "lavfi", "-i",
         "anoisesrc=color=pink:amplitude=0.05:seed=7:sample_rate=16000:duration=" +
             number_text(double(samples) / 16000 + 1)},
        {"-ac", "1", "-c:a", "pcm_s16le"});
    std::vector<int16_t> noise = testing_support::read_wav_file(wav).samples;
    noise.resize(samples);
    return at_level(noise, dbfs);
}

// Soft words that the model gives low probabilities, in a recording with
// room tone: whispered right after a muted stretch, where the model's state
// catches up late, or in room tone, and creaky or breathy short words
// standing alone. They are clearly louder than the background, and the kept
// regions cover their voice from where the first word starts; the model
// alone, at the same thresholds, cut the whispers out and their first words
// late.
TEST(SpeechRegions, SoftWordsLouderThanTheBackgroundAreKept) {
    RegionRules model_alone;
    model_alone.loud_margin = model_alone.onset_margin = std::numeric_limits<double>::infinity();
    model_alone.look_back = 0;
    struct Case {
        std::string name;
        double zeros;  // seconds of digital silence before the soft words, or room tone when 0
        std::string voice;
        std::string text;
        double dbfs;
        double model_alone_lost;  // at least this many seconds of their voice lost by the model alone
        bool model_alone_late;    // and their first 0.1 s not kept
    };
    const Case cases[] = {
        {"whispered after 12 s of digital silence", 12.0, "en+whisper", "So. This is the ocean liner. Montreal.",
         -44.0, 0.5, true},
        {"whispered after 3 s of digital silence", 3.0, "en+whisper", "Alright. Yes. The liner left at noon.", -42.0,
         1.0, true},
        {"whispered in room tone", 0.0, "en+whisperf", "This one. Then that one. Okay.", -44.0, 1.0, true},
        // The model hears these synthetic ones; the guard must keep them too.
        {"creaky short words in room tone", 0.0, "en+croak", "Alright. Yes. The liner left at noon.", -46.0, 0.0,
         false},
        {"breathy short words in room tone", 0.0, "en+victor", "This one. Then that one. Okay.", -46.0, 0.0, false},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string name = "soft-" + std::to_string(&c - cases);
        std::vector<int16_t> clean, sound;
        size_t from = 0, to = 0;
        std::vector<Region> before, now;
        {
            CaptureStdout capture;  // the progress events
            clean = at_level(spoken(dir.path, name + "-talk", "en", "Good morning everyone. Let us begin."), -20.0);
            clean.resize(clean.size() + 16000, 0);
            const size_t muted = clean.size();
            clean.resize(clean.size() + size_t(c.zeros * 16000), 0);
            std::vector<int16_t> words = spoken(dir.path, name, c.voice, c.text);
            // From the first sample of the first word to the last of the last.
            const auto loud = [](int16_t v) { return std::abs(int(v)) >= 8; };
            words.erase(words.begin(), std::find_if(words.begin(), words.end(), loud));
            words.erase(std::find_if(words.rbegin(), words.rend(), loud).base(), words.end());
            words = at_level(words, c.dbfs);
            from = clean.size();
            clean.insert(clean.end(), words.begin(), words.end());
            to = clean.size();
            clean.resize(clean.size() + 2 * 16000, 0);
            // Room tone under everything but the muted stretch.
            const std::vector<int16_t> tone = pink_noise(dir, name + "-tone", clean.size(), -60.0);
            sound = clean;
            for (size_t i = 0; i < sound.size(); ++i)
                if (i < muted || i >= from) sound[i] = int16_t(std::clamp(int(sound[i]) + tone[i], -32768, 32767));
            const fs::path wav = testing_support::wav_from_samples(dir / (name + "-mixed.wav"), sound, 16000);
            const double duration = double(sound.size()) / 16000;
            before = keep_regions(speech_regions(SILERO, wav, DigitalSilence::carry, model_alone), 0.4, duration);
            now = keep_regions(speech_regions(SILERO, wav), 0.4, duration);
        }
        EXPECT_GE(voice_outside(clean, from, to, before), c.model_alone_lost) << c.name << ": " << describe(before);
        EXPECT_EQ(voice_outside(clean, from, to, now), 0.0) << c.name << ": " << describe(now);
        // The first word is kept from its first sample on.
        const double onset = double(from) / 16000;
        EXPECT_NEAR(covered(now, onset, onset + 0.1), 0.1, 1e-9) << c.name << ": " << describe(now);
        if (c.model_alone_late) {
            EXPECT_LT(covered(before, onset, onset + 0.1), 0.1) << c.name << ": " << describe(before);
        }
    }
}

TEST(SpeechRegions, MissingModelFailsWithOnnxRuntimeText) {
    TempDir dir;
    const fs::path quiet = testing_support::wav_from_samples(dir / "quiet.wav", std::vector<int16_t>(512), 16000);
    try {
        speech_regions(dir / "silero.onnx", quiet);
        FAIL() << "expected a failure";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("silero.onnx"), std::string::npos) << e.what();
    }
}

TEST(KeepRegions, WidensByHalfThePauseAndMerges) {
    struct Case {
        std::string name;
        std::vector<Region> regions;
        double pause, duration;
        std::vector<Region> expected;
    };
    const Case cases[] = {
        {"a gap within the pause merges", {{1.0, 2.0}, {2.3, 3.0}}, 0.4, 10.0, {{0.8, 3.2}}},
        {"a gap of exactly the pause merges", {{1.0, 2.0}, {2.5, 3.0}}, 0.5, 10.0, {{0.75, 3.25}}},
        {"a wider gap keeps exactly the pause", {{1.0, 2.0}, {4.0, 5.0}}, 0.4, 10.0, {{0.8, 2.2}, {3.8, 5.2}}},
        {"a start before the beginning is the whole number 0", {{0.1, 1.0}}, 0.4, 10.0, {{0, 1.2, true}}},
        {"a region at 0 stays at 0", {{0, 1.0, true}}, 2.0, 10.0, {{0, 2.0, true}}},
        {"the end is clamped to the duration", {{8.0, 9.9}}, 0.4, 10.0, {{7.8, 10.0}}},
        {"a contained region does not shrink the kept one", {{1.0, 5.0}, {2.0, 3.0}}, 0.4, 10.0, {{0.8, 5.2}}},
    };
    for (const Case& c : cases) expect_regions(keep_regions(c.regions, c.pause, c.duration), c.expected, c.name);

    const std::vector<Region> kept = keep_regions({{1.0, 2.0}, {4.0, 5.0}}, 0.4, 10.0);
    EXPECT_DOUBLE_EQ(kept[1].start - kept[0].end, 1.6);  // of a 2 s gap, 0.4 s remains
    try {
        keep_regions({}, 0.4, 10.0);
        FAIL() << "expected a failure";
    } catch (const Failure& e) {
        EXPECT_STREQ(e.what(), "No speech was found. The original has been kept.");
    }
}

TEST(EditsJson, LayoutByteForByte) {
    const std::vector<Region> kept{{0, 1.5, true}, {2.25, 9.0}, {9.5, 12.000000000000002}};
    const double output = kept_seconds(kept);
    EXPECT_DOUBLE_EQ(output, 1.5 + 6.75 + 2.500000000000002);
    const std::string expected =
        "{\n"
        "  \"kept\": [\n"
        "    [\n"
        "      0,\n"
        "      1.5\n"
        "    ],\n"
        "    [\n"
        "      2.25,\n"
        "      9.0\n"
        "    ],\n"
        "    [\n"
        "      9.5,\n"
        "      12.000000000000002\n"
        "    ]\n"
        "  ],\n"
        "  \"original_seconds\": 12.0,\n"
        "  \"output_seconds\": " + number_text(output) + "\n"
        "}";
    EXPECT_EQ(edits_json_text(kept, 12.0, output), testing_support::with_line_ends(expected));
    EXPECT_EQ(edits_json_text({{0.00001, 3e-05}}, 5e-05, 2e-05),
              testing_support::with_line_ends("{\n  \"kept\": [\n    [\n      1e-05,\n      3e-05\n    ]\n  ],\n"
                                              "  \"original_seconds\": 5e-05,\n  \"output_seconds\": 2e-05\n}"));
}

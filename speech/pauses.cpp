// Pause detection: the Silero voice-activity model over 16 kHz speech in
// 512-sample windows, the speech regions it yields, the kept regions around
// them and the edits.json report of what was kept.
//
// ONNX Runtime is loaded from the engine's folder when detection first runs,
// and its C++ interface is then pointed at the function table it hands out.
#define ORT_API_MANUAL_INIT
#include <onnxruntime_cxx_api.h>
#undef ORT_API_MANUAL_INIT

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "packs/packs.h"
#include "speech/speech.h"

namespace ravik {

namespace {

constexpr long long RATE = 16000;
constexpr size_t WINDOW = 512;
constexpr size_t CONTEXT = 64;
constexpr long long PROGRESS_STEP = 51200;
// Windows under 16-bit dither are muted stretches, not a background.
constexpr double DITHER_LEVEL = -90;
// The share of the recording's windows at or under its noise floor: a
// recording whose pauses are worth shortening has at least that much pause.
constexpr double FLOOR_SHARE = 0.1;

void load_onnxruntime() {
    [[maybe_unused]] static const bool loaded = [] {
        const LoadedLibrary library(utf8_path(resource_root() / os_path(library_file("onnxruntime", 1))), "Pause detection",
                                    "Reinstall the application.");
        decltype(&OrtGetApiBase) api_base = nullptr;
        library.bind(api_base, "OrtGetApiBase");
        const OrtApi* api = api_base()->GetApi(ORT_API_VERSION);
        if (api == nullptr)
            library.fail("it lacks version " + std::to_string(ORT_API_VERSION) + " of the ONNX Runtime interface");
        Ort::InitApi(api);
        return true;
    }();
}

// max(0, x) with the clamped start marked as the whole number 0.
Region clamped(double start, double end) {
    if (start > 0) return Region{start, end, false};
    return Region{0, end, true};
}

}  // namespace

double window_level(const int16_t* samples, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += double(samples[i]) * samples[i];
    if (sum == 0) return -std::numeric_limits<double>::infinity();
    return 10 * std::log10(sum / double(n) / (32768.0 * 32768.0));
}

double noise_floor(const fs::path& speech_wav) {
    // Levels in bins of 0.5 dB from the dither level up to full scale: the
    // memory stays the same however long the recording is.
    std::array<long long, size_t(-DITHER_LEVEL * 2)> bins{};
    long long counted = 0;
    std::vector<int16_t> samples(WINDOW);
    WavReader speech(speech_wav);
    while (const size_t n = speech.read(samples.data(), WINDOW)) {
        check();
        const double level = window_level(samples.data(), n);
        if (level < DITHER_LEVEL) continue;
        ++bins[std::min(bins.size() - 1, size_t((level - DITHER_LEVEL) * 2))];
        ++counted;
    }
    if (counted == 0) return std::numeric_limits<double>::infinity();
    long long below = 0;
    for (size_t i = 0; i < bins.size(); ++i) {
        below += bins[i];
        if (double(below) >= FLOOR_SHARE * double(counted)) return DITHER_LEVEL + (double(i) + 0.5) / 2;
    }
    return 0;
}

RegionTracker::RegionTracker(long long total_samples, const RegionRules& rules, double noise_floor)
    : total_(total_samples), rules_(rules), floor_(noise_floor) {}

void RegionTracker::window(double probability, long long samples, double level) {
    const double t = double(position_) / RATE;
    const bool loud = level >= floor_ + rules_.loud_margin;
    if (loud || probability >= (start_ ? rules_.continue_threshold : rules_.threshold)) {
        if (!start_) start_ = onset(t);
        last_end_ = double(position_ + samples) / RATE;
    } else if (start_ && t - last_end_ >= rules_.closing_silence) {
        if (last_end_ - *start_ >= rules_.minimum_region) close_region();
        start_.reset();
    }
    position_ += samples;
    recent_.emplace_back(t, level);
    while (!recent_.empty() && recent_.front().first < double(position_) / RATE - rules_.look_back)
        recent_.pop_front();
}

// Where a region that opens at `t` starts: the model's state takes a few
// windows to hear a soft onset, above all after digital silence, so the
// region reaches back over the windows just before it that stand above the
// background, never into the region before it.
double RegionTracker::onset(double t) const {
    const double barrier = regions_.empty() ? 0 : regions_.back().end;
    double start = t;
    for (auto it = recent_.rbegin(); it != recent_.rend(); ++it) {
        if (it->second < floor_ + rules_.onset_margin || it->first < barrier) break;
        start = it->first;
    }
    return start;
}

void RegionTracker::close_region() {
    regions_.push_back(clamped(*start_ - rules_.lead, std::min(double(total_) / RATE, last_end_ + rules_.tail)));
}

std::vector<Region> RegionTracker::finish() {
    // Speech that runs into the end of the file always yields a region.
    if (start_) close_region();
    start_.reset();
    return regions_;
}

std::vector<Region> speech_regions(const fs::path& speech_wav) {
    return speech_regions(require("silero") / "silero.onnx", speech_wav);
}

std::vector<Region> speech_regions(const fs::path& model_file, const fs::path& speech_wav, DigitalSilence silence,
                                   const RegionRules& rules) {
    load_onnxruntime();
    Ort::Env env(ORT_LOGGING_LEVEL_ERROR, "ravik");
    // The environment switch covers Linux and macOS; on Windows the runtime
    // logs through the system's event tracing, which this call stops.
    env.DisableTelemetryEvents();
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    // No provider is appended: the session runs on the CPU provider alone.
    Ort::Session session(env, model_file.c_str(), options);
    Ort::AllocatorWithDefaultOptions allocator;
    std::vector<std::string> output_names;
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
        output_names.emplace_back(session.GetOutputNameAllocated(i, allocator).get());
    std::vector<const char*> outputs;
    for (const auto& name : output_names) outputs.push_back(name.c_str());
    if (outputs.size() < 2) throw Failure("The voice-activity model has too few outputs: " + utf8_path(model_file));

    const Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    const char* input_names[] = {"input", "state", "sr"};
    const std::array<int64_t, 2> input_shape{1, int64_t(CONTEXT + WINDOW)};
    const std::array<int64_t, 3> state_shape{2, 1, 128};
    std::vector<float> input(CONTEXT + WINDOW, 0.0f);
    std::vector<float> state(2 * 1 * 128, 0.0f);
    int64_t rate = RATE;
    std::vector<int16_t> samples(WINDOW);

    WavReader speech(speech_wav);
    const long long total = speech.frames();
    RegionTracker tracker(total, rules, noise_floor(speech_wav));
    long long position = 0;
    double reported = -1;
    while (const size_t n = speech.read(samples.data(), WINDOW)) {
        check();
        double probability = 0.0;
        const double level = window_level(samples.data(), n);
        if (silence == DigitalSilence::restart &&
            std::all_of(samples.begin(), samples.begin() + long(n), [](int16_t s) { return s == 0; })) {
            // Zeros hold no speech: the detector starts afresh after them, as
            // at the start of a file.
            std::fill(input.begin(), input.end(), 0.0f);
            std::fill(state.begin(), state.end(), 0.0f);
        } else {
            // The context is the end of the previous 576 values, zeros included.
            std::copy(input.end() - CONTEXT, input.end(), input.begin());
            std::fill(input.begin() + CONTEXT, input.end(), 0.0f);
            for (size_t i = 0; i < n; ++i) input[CONTEXT + i] = float(samples[i]) / 32768.0f;
            std::array<Ort::Value, 3> inputs{
                Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), input_shape.data(),
                                                input_shape.size()),
                Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), state_shape.data(),
                                                state_shape.size()),
                Ort::Value::CreateTensor<int64_t>(memory, &rate, 1, nullptr, 0)};
            std::vector<Ort::Value> results = session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(),
                                                          inputs.size(), outputs.data(), outputs.size());
            probability = results[0].GetTensorData<float>()[0];
            const Ort::Value& next = results[1];
            if (next.GetTensorTypeAndShapeInfo().GetElementCount() != state.size())
                throw Failure("The voice-activity model returned a state of the wrong size: " +
                              utf8_path(model_file));
            std::copy_n(next.GetTensorData<float>(), state.size(), state.begin());
        }
        tracker.window(probability, (long long)n, level);
        position += (long long)n;
        if (position % PROGRESS_STEP == 0) {
            reported = double(position) / double(std::max(total, 1LL));
            status("Finding pauses", reported);
        }
    }
    // A sound that is not a whole number of steps long still ends on the
    // whole share; one shorter than a step is over too soon to report at all.
    const double share = double(position) / double(std::max(total, 1LL));
    if (reported >= 0 && reported < share) status("Finding pauses", share);
    return tracker.finish();
}

std::vector<Region> keep_regions(const std::vector<Region>& regions, double pause, double duration) {
    if (regions.empty()) throw Failure("No speech was found. The original has been kept.");
    std::vector<Region> kept;
    for (const Region& region : regions) {
        Region widened = clamped(region.start - pause / 2, std::min(duration, region.end + pause / 2));
        if (!kept.empty() && widened.start <= kept.back().end)
            kept.back().end = std::max(kept.back().end, widened.end);
        else
            kept.push_back(widened);
    }
    return kept;
}

double kept_seconds(const std::vector<Region>& kept) {
    double total = 0;
    for (const Region& region : kept) total += region.end - region.start;
    return total;
}

std::string edits_json_text(const std::vector<Region>& kept, double original_seconds, double output_seconds) {
    const std::string br = LINE_BREAK;
    std::string text = "{" + br + "  \"kept\": [";
    if (kept.empty()) {
        text += "]";
    } else {
        text += br;
        for (size_t i = 0; i < kept.size(); ++i) {
            text += "    [" + br;
            text += "      " + start_text(kept[i]) + "," + br;
            text += "      " + number_text(kept[i].end) + br;
            text += "    ]" + std::string(i + 1 < kept.size() ? "," : "") + br;
        }
        text += "  ]";
    }
    text += "," + br;
    text += "  \"original_seconds\": " + number_text(original_seconds) + "," + br;
    text += "  \"output_seconds\": " + number_text(output_seconds) + br;
    text += "}";
    return text;
}

}  // namespace ravik

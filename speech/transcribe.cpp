// Transcription: whisper.cpp over a 16 kHz mono recording, one minute at a
// time, with the model loaded for the call and released on every way out.
// whisper.cpp and ggml are loaded from the engine's folder when the first
// transcription needs them.
#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "packs/packs.h"
#include "speech/speech.h"

namespace ravik {

namespace {

constexpr double RATE = 16000;
// A 16-bit magnitude of 17 or more.
constexpr float SILENCE_GATE = 0.0005f;

// The functions of whisper.cpp and ggml that transcription uses; libwhisper
// brings libggml and libggml-base from its own folder.
struct Whisper {
    decltype(&whisper_log_set) set_log;
    decltype(&whisper_lang_id) lang_id;
    decltype(&whisper_context_default_params) context_default_params;
    decltype(&whisper_init_with_params) init_from_loader;
    decltype(&whisper_free) release;
    decltype(&whisper_full_default_params) full_default_params;
    decltype(&whisper_full) full;
    decltype(&whisper_full_n_segments) segment_count;
    decltype(&whisper_full_get_segment_text) segment_text;
    decltype(&whisper_full_get_segment_t0) segment_t0;
    decltype(&whisper_full_get_segment_t1) segment_t1;
    decltype(&whisper_full_n_tokens) token_count;
    decltype(&whisper_full_get_token_id) token_id;
    decltype(&whisper_token_eot) token_eot;
    decltype(&whisper_full_get_token_data) token_data;
    decltype(&whisper_full_n_segments_from_state) state_segment_count;
    decltype(&whisper_full_get_segment_t1_from_state) state_segment_t1;
    decltype(&ggml_log_set) set_ggml_log;
    decltype(&ggml_backend_dev_by_type) device_by_type;
    decltype(&ggml_backend_load_all_from_path) load_backends;
    decltype(&ggml_fp16_to_fp32_row) half_to_float;
    decltype(&ggml_quantize_chunk) quantize;
};

// Standard output carries only events: the libraries' warnings and errors go
// to standard error and their chatter nowhere.
void library_log(ggml_log_level level, const char* text, void*) {
    // Transcription itself stops whisper.cpp after one window (see
    // recognize_chunk); that is not a fault.
    if (std::strstr(text, "encoder_begin_callback returned false")) return;
    if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR) std::fputs(text, stderr);
}

const Whisper& whisper() {
    static const Whisper api = [] {
        const LoadedLibrary library(utf8_path(resource_root() / os_path(library_file("whisper", 1))), "Transcription",
                                    "Reinstall the application.");
        Whisper found{};
        library.bind(found.set_log, "whisper_log_set");
        library.bind(found.lang_id, "whisper_lang_id");
        library.bind(found.context_default_params, "whisper_context_default_params");
        library.bind(found.init_from_loader, "whisper_init_with_params");
        library.bind(found.release, "whisper_free");
        library.bind(found.full_default_params, "whisper_full_default_params");
        library.bind(found.full, "whisper_full");
        library.bind(found.segment_count, "whisper_full_n_segments");
        library.bind(found.segment_text, "whisper_full_get_segment_text");
        library.bind(found.segment_t0, "whisper_full_get_segment_t0");
        library.bind(found.segment_t1, "whisper_full_get_segment_t1");
        library.bind(found.token_count, "whisper_full_n_tokens");
        library.bind(found.token_id, "whisper_full_get_token_id");
        library.bind(found.token_eot, "whisper_token_eot");
        library.bind(found.token_data, "whisper_full_get_token_data");
        library.bind(found.state_segment_count, "whisper_full_n_segments_from_state");
        library.bind(found.state_segment_t1, "whisper_full_get_segment_t1_from_state");
        // ggml's own functions are looked up in ggml's libraries, which
        // libwhisper brought in: not every system's loader finds a
        // dependency's functions through the library that depends on it.
        const LoadedLibrary ggml(utf8_path(resource_root() / os_path(library_file("ggml", 0))), "Transcription",
                                 "Reinstall the application.");
        const LoadedLibrary ggml_base(utf8_path(resource_root() / os_path(library_file("ggml-base", 0))),
                                      "Transcription", "Reinstall the application.");
        ggml_base.bind(found.set_ggml_log, "ggml_log_set");
        ggml_base.bind(found.half_to_float, "ggml_fp16_to_fp32_row");
        ggml_base.bind(found.quantize, "ggml_quantize_chunk");
        ggml.bind(found.device_by_type, "ggml_backend_dev_by_type");
        ggml.bind(found.load_backends, "ggml_backend_load_all_from_path");
        found.set_log(library_log, nullptr);
        found.set_ggml_log(library_log, nullptr);
        return found;
    }();
    return api;
}

// The model file is opened here, through the system's own form of its path
// (whisper.cpp would open a UTF-8 path as the ANSI code page's on Windows),
// and its float16 matrices reach whisper.cpp as 8-bit blocks (ModelFile).
whisper_context* load_model(const Whisper& api, const fs::path& model_file, whisper_context_params params) {
    std::vector<float> row;
    ModelFile file([&](const uint16_t* half, size_t n, char* out) {
        row.resize(n);
        api.half_to_float(reinterpret_cast<const ggml_fp16_t*>(half), row.data(), int64_t(n));
        api.quantize(GGML_TYPE_Q8_0, row.data(), out, 0, 1, int64_t(n), nullptr);
    });
    if (!file.open(model_file)) return nullptr;
    whisper_model_loader loader{
        &file, [](void* f, void* out, size_t size) { return static_cast<ModelFile*>(f)->read(out, size); },
        [](void* f) { return static_cast<ModelFile*>(f)->at_end(); },
        [](void* f) { static_cast<ModelFile*>(f)->close(); }};
    return api.init_from_loader(&loader, params);
}

struct Model {
    whisper_context* context;
    explicit Model(whisper_context* c) : context(c) {}
    ~Model() { whisper().release(context); }
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;
};

// The segments one call of the recognizer returned, on its window's clock.
void collect(const Whisper& api, whisper_context* context, std::vector<Recognized>& recognized) {
    for (int i = 0, found = api.segment_count(context); i < found; ++i) {
        const char* text = api.segment_text(context, i);
        // The break at 72 characters leaves the piece before it ending
        // on a word; a segment of the recognizer's own ends on a time.
        const int tokens = i > 0 ? api.token_count(context, i - 1) : 0;
        const bool continued = tokens > 0 && api.token_id(context, i - 1, tokens - 1) < api.token_eot(context);
        recognized.push_back(Recognized{api.segment_t0(context, i), api.segment_t1(context, i), text ? text : "", continued});
    }
}

std::string words_only(const std::string& text);
bool says_again(const std::string& words, const std::string& before);

// What one whisper.cpp call made of a window: its segments on the window's
// clock with the text tokens of each, whether the call stopped at a second
// window, and the average log-probability of its tokens.
struct Decoded {
    std::vector<Recognized> segments;
    std::vector<std::vector<whisper_token>> tokens;
    bool stopped = false;
    double logprob = 0;
};

// Decodes the window of `length` samples at `from`: the first window of the
// call and, if that has no segments, on as whisper.cpp goes; a second
// window once the first has segments is where the next call starts.
Decoded decode_window(const Whisper& api, whisper_context* context, whisper_full_params params, const float* from,
                      int length) {
    struct Window {
        const Whisper* api;
        int encoded = 0;
        bool stopped = false;
    };
    params.encoder_begin_callback = [](whisper_context*, whisper_state* state, void* data) {
        Window& window = *static_cast<Window*>(data);
        if (window.encoded++ == 0) return true;
        const int found = window.api->state_segment_count(state);
        if (found == 0 || window.api->state_segment_t1(state, found - 1) < 100) return true;
        window.stopped = true;
        return false;
    };
    Window window{&api};
    params.encoder_begin_callback_user_data = &window;
    const int error = api.full(context, params, from, length);
    check();
    if (error != 0) throw Failure("Transcription failed (whisper.cpp error " + std::to_string(error) + ").");
    Decoded decoded;
    decoded.stopped = window.stopped;
    const int found = api.segment_count(context);
    collect(api, context, decoded.segments);
    const whisper_token eot = api.token_eot(context);
    double sum = 0;
    int count = 0;
    for (int i = 0; i < found; ++i) {
        std::vector<whisper_token>& tokens = decoded.tokens.emplace_back();
        for (int j = 0, n = api.token_count(context, i); j < n; ++j) {
            const whisper_token_data token = api.token_data(context, i, j);
            if (token.id < eot) tokens.push_back(token.id);
            sum += token.plog;
            ++count;
        }
    }
    decoded.logprob = count > 0 ? sum / count : 0;
    return decoded;
}

bool loud_enough(const float* from, const float* to) {
    float peak = 0;
    for (const float* v = from; v != to; ++v) peak = std::max(peak, std::fabs(*v));
    return peak > SILENCE_GATE;
}

// whisper.cpp encodes 30 s at a time, and after decoding a window moves on
// to where its last segment ended, which is seldom the window's end: left
// alone over a minute it encodes three windows, the last for a few seconds
// padded to 30.
constexpr long long WINDOW = 480000;
// What is left of a chunk after its windows, when shorter than this, is
// recognized as the start of the next chunk instead.
constexpr long long CARRY = 320000;
// The context one window gives the next while speech runs on: about two
// cues of text, enough to go on with a sentence, too little to hold the
// sentences the recognizer could fall into saying over and over.
constexpr size_t CONTEXT_TOKENS = 32;
// The reference decoders take a window's text that compresses better than
// this as the recognizer saying the same again and again.
constexpr double COMPRESSION_RATIO = 2.4;

// Recognizes a chunk one window per whisper.cpp call, each starting where
// the last segment of the one before ended (a whole hundredth of a second,
// so the chunk's clock stays exact). A window below the silence gate is
// passed over without encoding it. Unless the chunk is the recording's
// last, it ends where its windows stopped when less than CARRY is left
// (what is left is then spoken in the next chunk). A window whose text
// loops is decoded again hotter; one that still writes a segment again ends
// where that segment starts. Returns the samples of the chunk recognized.
long long recognize_chunk(const Whisper& api, whisper_context* context, whisper_full_params params,
                          const std::vector<float>& samples, bool last, std::vector<Recognized>& recognized) {
    const long long n = (long long)samples.size();
    long long at = 0;
    // The last words of the window before, while speech runs on into this one.
    std::vector<whisper_token> context_tokens;
    // The words of the last segment written, and of the segment the window
    // before was cut at when it wrote one again.
    std::string last_written, cut_at;
    while (at < n) {
        const long long length = std::min(WINDOW, n - at);
        if (!loud_enough(samples.data() + at, samples.data() + at + length)) {
            at += length;
            continue;
        }
        if (!last && at > 0 && n - at < CARRY) break;
        params.prompt_tokens = context_tokens.empty() ? nullptr : context_tokens.data();
        params.prompt_n_tokens = int(context_tokens.size());
        // What of a decoded window is written: the segments from `first`,
        // past those at its start that say once more what the window before
        // wrote twice in a row and was cut at (the loop going on across
        // windows, not words said again), to `kept`, where a segment written
        // already in this window begins. The window loops when it starts
        // so, when it writes a segment twice in a row, or when what it keeps
        // compresses as a loop does.
        struct Plan {
            int first = 0, kept = 0;
            bool loops = false;
        };
        auto plan = [&](const Decoded& d) {
            const std::vector<Recognized>& segments = d.segments;
            const int found = int(segments.size());
            Plan p;
            if (!cut_at.empty() && cut_at == last_written)
                while (p.first < found && words_only(segments[size_t(p.first)].text) == cut_at) ++p.first;
            const std::vector<Recognized> rest(segments.begin() + p.first, segments.end());
            p.kept = p.first + int(first_repeat(rest));
            std::string kept_text;
            for (int i = p.first; i < p.kept; ++i) kept_text += segments[size_t(i)].text;
            if (p.kept < found && p.kept > p.first) {
                const std::string again = words_only(segments[size_t(p.kept)].text);
                const std::string just_before = words_only(segments[size_t(p.kept) - 1].text);
                p.loops = again == just_before || says_again(again, just_before);
            }
            p.loops = p.loops || p.first > 0 || compression_ratio(kept_text) > COMPRESSION_RATIO;
            // A repeat at the window's very start would leave nothing to move on by.
            if (p.kept < found && segments[size_t(p.kept)].t0 < 100) p.kept = found;
            return p;
        };
        auto words_kept = [](const Decoded& d, const Plan& p) {
            std::string words;
            for (int i = p.first; i < p.kept; ++i) words += words_only(d.segments[size_t(i)].text) + " ";
            return words;
        };
        // A window that loops is decoded anew at the next higher temperature
        // (which from 0.5 on also drops the prompt), as the reference
        // decoders do; whisper.cpp's own fallback, for text it is unsure of,
        // runs inside each of these. When every temperature loops, the
        // likeliest text is taken; the same words from a hotter decoding end
        // the search, since a loop of the recognizer's own seldom survives
        // sampling.
        Decoded decoded;
        Plan chosen;
        std::string greedy_words;
        for (int step = 0; step <= 5; ++step) {
            params.temperature = 0.2f * float(step);
            Decoded attempt = decode_window(api, context, params, samples.data() + at, int(length));
            const Plan p = plan(attempt);
            // Sampled hotter and still the same words: that is what was said.
            const bool same = step > 0 && words_kept(attempt, p) == greedy_words;
            if (step == 0 || (chosen.loops && (!p.loops || attempt.logprob > decoded.logprob))) {
                decoded = std::move(attempt);
                chosen = p;
            }
            if (step == 0) greedy_words = words_kept(decoded, chosen);
            if (!p.loops || same) break;
        }
        const std::vector<Recognized>& window_segments = decoded.segments;
        const int found = int(window_segments.size());
        const int first = chosen.first, kept = chosen.kept;
        for (int i = first; i < kept; ++i) {
            Recognized r = window_segments[size_t(i)];
            r.t0 += at / 160;
            r.t1 += at / 160;
            recognized.push_back(std::move(r));
            const std::string words = words_only(window_segments[size_t(i)].text);
            if (!words.empty()) last_written = words;
        }
        long long next = at + length;
        if (kept < found)
            next = at + window_segments[size_t(kept)].t0 * 160;
        else if (decoded.stopped)
            next = at + window_segments.back().t1 * 160;
        cut_at = kept < found ? words_only(window_segments[size_t(kept)].text) : std::string();
        context_tokens.clear();
        if (kept == found && next < n && speech_runs_on(samples, next)) {
            for (int i = first; i < kept; ++i)
                context_tokens.insert(context_tokens.end(), decoded.tokens[size_t(i)].begin(), decoded.tokens[size_t(i)].end());
            if (context_tokens.size() > CONTEXT_TOKENS)
                context_tokens.erase(context_tokens.begin(), context_tokens.end() - long(CONTEXT_TOKENS));
        }
        at = next;
    }
    return std::min(at, n);
}

// The taken segments of every chunk; the model lives only within this call.
std::vector<Segment> recognize(const fs::path& model_file, const fs::path& source_wav, const std::string& language) {
    const Whisper& api = whisper();
    load_cpu_backend();
    whisper_context_params context_params = api.context_default_params();
    context_params.use_gpu = false;
    whisper_context* context = load_model(api, model_file, context_params);
    if (!context) throw Failure("Could not load the transcription model: " + utf8_path(model_file));
    Model model(context);

    whisper_full_params params = api.full_default_params(WHISPER_SAMPLING_GREEDY);
    params.n_threads = speech_threads(std::thread::hardware_concurrency());
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.language = language.c_str();
    params.no_context = true;
    // Greedy at first, and decoded again up to 1.0 in steps of 0.2 when the
    // text is unlikely (an average log-probability under -1, unless the
    // window is most likely no speech) or loops (see recognize_chunk): the
    // settings of whisper-cli and the reference decoders.
    params.temperature = 0.0f;
    params.temperature_inc = 0.2f;
    params.entropy_thold = 2.4f;
    params.logprob_thold = -1.0f;
    params.no_speech_thold = 0.6f;
    params.greedy.best_of = 5;
    // Within a chunk, a window gets the last words of the one before as its
    // prompt only while speech runs on between them (see recognize_chunk).
    params.n_max_text_ctx = int(CONTEXT_TOKENS);
    // whisper.cpp honours max_len and split_on_word only with token timestamps.
    params.token_timestamps = true;
    params.max_len = 72;
    params.split_on_word = true;
    // One chunk takes seconds on a large model; the library looks at this
    // between its computations, so a cancellation need not wait for the chunk.
    params.abort_callback = [](void*) { return CANCEL.load(); };
    params.abort_callback_user_data = nullptr;

    WavReader recording(source_wav);
    const long long total = recording.frames();
    long long offset = 0;
    // The chunk at hand and, after it, what was read beyond its end.
    std::vector<int16_t> held(TRANSCRIBE_CHUNK);
    long long count = 0;
    bool ended = false;
    std::vector<float> samples;
    std::vector<Segment> segments;
    while (true) {
        while (!ended && count < TRANSCRIBE_CHUNK) {
            const size_t n = recording.read(held.data() + count, size_t(TRANSCRIBE_CHUNK - count));
            if (n == 0) ended = true;
            count += (long long)n;
        }
        if (count == 0) break;
        const bool last = ended || offset + count >= total;
        const long long n = chunk_length(held.data(), count, last);
        check();
        samples.resize(size_t(n));
        for (long long i = 0; i < n; ++i) samples[size_t(i)] = float(held[size_t(i)]) / 32768.0f;
        long long used = n;
        if (audible(samples)) {
            std::vector<Recognized> recognized;
            used = recognize_chunk(api, model.context, params, samples, last, recognized);
            samples.resize(size_t(used));
            std::vector<Segment> cues = chunk_segments(offset, used, recognized);
            start_at_speech(cues, offset, samples);
            for (Segment& cue : cues) segments.push_back(std::move(cue));
        }
        std::copy(held.begin() + used, held.begin() + count, held.begin());
        count -= used;
        offset += used;
        status("Transcribing", double(offset) / double(std::max(total, 1LL)));
    }
    recording.close();
    return segments;
}

}  // namespace

void load_cpu_backend(const fs::path& folder) {
    const Whisper& api = whisper();
    if (api.device_by_type(GGML_BACKEND_DEVICE_TYPE_CPU)) return;
    // ggml would also load whatever library this variable names.
    set_environment_variable("GGML_BACKEND_PATH", std::nullopt);
    api.load_backends(utf8_path(folder).c_str());
    if (!api.device_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
        throw Failure("Transcription cannot start: its processor libraries (" + module_file("ggml-cpu-*") + ") are missing from " +
                      utf8_path(folder) + ". Reinstall the application.");
}

bool audible(const std::vector<float>& samples) { return loud_enough(samples.data(), samples.data() + samples.size()); }

std::vector<Segment> chunk_segments(long long offset, long long samples, const std::vector<Recognized>& recognized) {
    const double base = double(offset) / RATE;
    const double chunk_end = double(offset + samples) / RATE;
    std::vector<Segment> taken;
    // Characters of text of the last taken cue and the pieces sharing its time.
    std::vector<size_t> shares;
    bool last_taken = false;
    for (const Recognized& r : recognized) {
        std::string text = trim_space(r.text);
        const bool sharing = r.continued && last_taken && r.t1 <= r.t0;
        // A segment dated at or after the chunk's end holds words the
        // recognizer guessed for the silence it pads a chunk with; the words
        // really said there are in the next chunk's sound.
        if (text.empty() || r.t0 * (long long)(RATE / 100) >= samples || (r.t1 <= r.t0 && !sharing)) {
            last_taken = false;
            continue;
        }
        if (sharing) {
            // The break gave the words after it no time of their own: they
            // get the part of the cue's time that their share of its text is.
            shares.push_back(text.size());
            const size_t first = taken.size() - (shares.size() - 1);
            const double from = taken[first].start, to = taken.back().end;
            size_t all = 0;
            for (size_t n : shares) all += n;
            double at = from;
            for (size_t i = 0; i + 1 < shares.size(); ++i) {
                taken[first + i].start = at;
                at += (to - from) * double(shares[i]) / double(all);
                taken[first + i].end = at;
            }
            taken.push_back(Segment{at, to, text});
            continue;
        }
        const double start = base + double(r.t0) / 100;
        const double end = std::min(chunk_end, base + double(r.t1) / 100);
        taken.push_back(Segment{start, end, text});
        shares.assign(1, text.size());
        last_taken = true;
    }
    return taken;
}

namespace {

std::string words_only(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c >= 0x80) out += char(std::tolower(c));
        else if (!out.empty() && out.back() != ' ') out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool says_again(const std::string& words, const std::string& before) {
    // Its words but the first and the last, which a break at 72 characters
    // may have cut from a sentence written again.
    const size_t from = words.find(' ');
    const size_t to = words.rfind(' ');
    if (from == std::string::npos || to <= from) return false;
    const std::string inner = words.substr(from + 1, to - from - 1);
    if (std::count(inner.begin(), inner.end(), ' ') < 5) return false;
    return (" " + before + " ").find(" " + inner + " ") != std::string::npos;
}

}  // namespace

size_t first_repeat(const std::vector<Recognized>& recognized) {
    std::vector<std::string> seen;
    std::string before;
    for (size_t i = 0; i < recognized.size(); ++i) {
        std::string words = words_only(recognized[i].text);
        if (says_again(words, before)) return i;
        if (std::count(words.begin(), words.end(), ' ') >= 2) {
            if (std::find(seen.begin(), seen.end(), words) != seen.end()) return i;
            seen.push_back(words);
        }
        if (!words.empty()) before += (before.empty() ? "" : " ") + words;
    }
    return recognized.size();
}

double compression_ratio(const std::string& text) {
    // DEFLATE's cost, roughly: a literal about 5 bits, a match of 4 to 258
    // bytes of earlier text about 3 bytes, 20 bytes of tables and framing.
    const size_t n = text.size();
    double size = 20;
    for (size_t i = 0; i < n;) {
        size_t best = 0;
        for (size_t j = 0; j < i && best < 258; ++j) {
            size_t k = 0;
            while (i + k < n && k < 258 && text[j + k] == text[i + k]) ++k;
            best = std::max(best, k);
        }
        if (best >= 4) {
            size += 3;
            i += best;
        } else {
            size += 0.625;
            ++i;
        }
    }
    return double(n) / size;
}

bool speech_runs_on(const std::vector<float>& samples, long long at) {
    constexpr long long FRAME = 160, SPAN = 100;  // 10 ms, 1 s in frames
    const long long frames = (long long)samples.size() / FRAME;
    if (frames == 0) return false;
    std::vector<double> power(static_cast<size_t>(frames));
    for (long long f = 0; f < frames; ++f) {
        double sum = 0;
        for (long long i = f * FRAME; i < (f + 1) * FRAME; ++i) sum += double(samples[size_t(i)]) * samples[size_t(i)];
        power[size_t(f)] = sum / FRAME;
    }
    std::vector<double> sorted = power;
    std::nth_element(sorted.begin(), sorted.begin() + frames / 10, sorted.end());
    const double floor = sorted[size_t(frames / 10)];
    const double peak = *std::max_element(power.begin(), power.end());
    const double loud = std::max(floor * 10, peak * std::pow(10.0, -3.5));
    const long long here = std::clamp(at / FRAME, 0LL, frames);
    long long before = here - 1, after = here;
    while (before >= 0 && here - before <= SPAN && power[size_t(before)] <= loud) --before;
    while (after < frames && after - here < SPAN && power[size_t(after)] <= loud) ++after;
    if (before < 0 || after >= frames) return false;
    return after - before - 1 < SPAN;
}

void start_at_speech(std::vector<Segment>& cues, long long offset, const std::vector<float>& samples) {
    constexpr size_t FRAME = 160;
    const size_t frames = samples.size() / FRAME;
    if (frames == 0) return;
    std::vector<double> power(frames);
    for (size_t f = 0; f < frames; ++f) {
        double sum = 0;
        for (size_t i = f * FRAME; i < (f + 1) * FRAME; ++i) sum += double(samples[i]) * samples[i];
        power[f] = sum / FRAME;
    }
    std::vector<double> sorted = power;
    std::nth_element(sorted.begin(), sorted.begin() + long(frames / 10), sorted.end());
    const double floor = sorted[frames / 10];
    const double base = double(offset) / RATE;
    for (Segment& cue : cues) {
        const size_t first = size_t(std::max(0.0, std::floor((cue.start - base) * 100)));
        const size_t last = std::min(frames, size_t(std::max(0.0, std::ceil((cue.end - base) * 100))));
        if (first >= last) continue;
        const double peak = *std::max_element(power.begin() + long(first), power.begin() + long(last));
        const double loud = std::max(floor * 10, peak * std::pow(10.0, -3.5));
        size_t onset = first;
        while (onset < last && power[onset] < loud) ++onset;
        const double start = base + double(onset) / 100;
        if (onset < last && start > cue.start && start < cue.end) cue.start = start;
    }
}

long long chunk_length(const int16_t* samples, long long count, bool last) {
    if (last || count < TRANSCRIBE_CHUNK) return count;
    // Energy of every 0.2-s window of the last 5 s, 10 ms apart, from
    // running sums of squares.
    const long long from = count - CHUNK_EDGE;
    std::vector<int64_t> sums(size_t(CHUNK_EDGE) + 1, 0);
    for (long long i = 0; i < CHUNK_EDGE; ++i) {
        const int64_t v = samples[from + i];
        sums[size_t(i) + 1] = sums[size_t(i)] + v * v;
    }
    auto energy = [&](long long start) { return sums[size_t(start + QUIET_WINDOW)] - sums[size_t(start)]; };
    const long long step = 160;
    const long long end_window = CHUNK_EDGE - QUIET_WINDOW;
    int64_t least = energy(end_window);
    for (long long start = 0; start < end_window; start += step) least = std::min(least, energy(start));
    if (least == energy(end_window)) return count;
    // Windows equally quiet (digital silence longer than a window, or a
    // shorter gap that several windows hold whole): the middle of the
    // latest such run.
    long long run_end = end_window - step;
    while (energy(run_end) != least) run_end -= step;
    long long run_start = run_end;
    while (run_start >= step && energy(run_start - step) == least) run_start -= step;
    const long long middle = run_start + (run_end - run_start) / (2 * step) * step;
    return from + middle + QUIET_WINDOW / 2;
}

bool transcription_language(const std::string& language) {
    if (language.empty() || language == "auto") return true;
    return whisper().lang_id(language.c_str()) >= 0;
}

std::vector<Segment> transcribe(const fs::path& source_wav, const std::string& language) {
    return transcribe(require("whisper") / "ggml-base.bin", source_wav, language);
}

std::vector<Segment> transcribe(const fs::path& model_file, const fs::path& source_wav, const std::string& language) {
    // whisper.cpp takes a language it does not know as the start-of-text
    // token and transcribes nonsense instead of failing.
    if (!transcription_language(language)) throw Failure(UNKNOWN_LANGUAGE_MESSAGE);
    status("Loading transcription");
    std::vector<Segment> segments = recognize(model_file, source_wav, language);
    if (segments.empty()) throw Failure(NO_SPEECH_MESSAGE);
    return segments;
}

}  // namespace ravik

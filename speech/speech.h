// Speech processing: cleanup, pause shortening, transcription, caption and
// transcript files, translation, and the caption and translation pipelines.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "frame/frame.h"
#include "media/media.h"

namespace ctranslate2::models {
class ModelReader;
}

namespace ravik {

// A timed piece of text; both times are 0 for the lines of a plain-text file.
struct Segment {
    double start = 0;
    double end = 0;
    std::string text;
};

// The line break of every text file the engine delivers: the system's.
inline const std::string LINE_BREAK = line_separator();

// SubRip time: milliseconds rounded half to even, hours of two or more digits.
std::string timecode(double seconds, const std::string& decimal = ",");
// transcript.txt, captions.srt and captions.vtt, in that order, into `folder`.
void write_texts(const std::vector<Segment>& segments, const fs::path& folder);
// A plain-text (".txt"), SubRip or WebVTT file as segments, in file order.
std::vector<Segment> read_texts(const fs::path& path);

// 16-bit mono PCM WAV files, streamed.
class WavReader {
public:
    explicit WavReader(const fs::path& path);
    ~WavReader();
    WavReader(const WavReader&) = delete;
    WavReader& operator=(const WavReader&) = delete;
    // Number of samples, from the header.
    long long frames() const { return frames_; }
    // Reads up to `count` samples; 0 once the data is exhausted.
    size_t read(int16_t* samples, size_t count);
    void close();

private:
    void* file_ = nullptr;
    Fd fd_;
    fs::path path_;
    long long frames_ = 0;
};

// Writes a canonical 44-byte-header WAV; the header's sizes are filled in
// by close(), which reports a failed write.
class WavWriter {
public:
    WavWriter(const fs::path& path, int rate);
    ~WavWriter();
    WavWriter(const WavWriter&) = delete;
    WavWriter& operator=(const WavWriter&) = delete;
    void write(const int16_t* samples, size_t count);
    void close();

private:
    void* file_ = nullptr;
    Fd fd_;
    fs::path path_;
};

// Machine threads as the speech libraries are given them: at most 4, and 2
// where the system does not report a count (`hardware` 0).
int speech_threads(unsigned hardware);

// Speech cleanup: the DeepFilterNet runtime that ships beside the engine.
inline const char* const RUNTIME_VERSION = "0.1.0";
inline const char* const DEEPFILTERNET_COMMIT = "d375b2d8309e0935d165700c91da9de862a99c31";
inline const char* const MODEL_NAME = "DeepFilterNet3_onnx.tar.gz";
inline const char* const MODEL_VERSION = "DeepFilterNet3-v0.5.6";
inline const char* const MODEL_SHA256 = "c94d91f70911001c946e0fabb4aa9adc37045f45a03b56008cb0c8244cb63616";
// Output lags input by this many samples at 48 kHz.
inline constexpr long long CLEANUP_DELAY = 1440;

struct RuntimeAssets {
    const fs::path library_path;
    const fs::path model_path;
    const std::string runtime_version;
    const std::string deepfilternet_commit;
    const std::string model_version;
    const std::string model_sha256;
};

struct RuntimeAssetsNotFoundError : Failure {
    using Failure::Failure;
};

// The asset folder: resource_root() / "deepfilter", holding _native and _models.
fs::path asset_folder();
// The library's file name on `platform` ("linux…", "darwin", "win32").
std::string library_file_name(const std::string& platform);
fs::path library_path(const fs::path& folder = asset_folder());
fs::path model_path(const fs::path& folder = asset_folder());
// Library first, model second, so a missing library is the one reported.
RuntimeAssets runtime_assets(const fs::path& folder = asset_folder());

// A native library loaded by path, unloaded when dropped.
class NativeLibrary {
public:
    explicit NativeLibrary(const fs::path& path);
    ~NativeLibrary();
    NativeLibrary(NativeLibrary&& other) noexcept : handle_(other.handle_) { other.handle_ = nullptr; }
    NativeLibrary(const NativeLibrary&) = delete;
    NativeLibrary& operator=(const NativeLibrary&) = delete;
    NativeLibrary& operator=(NativeLibrary&&) = delete;
    void* symbol(const char* name) const;

private:
    void* handle_ = nullptr;
};
NativeLibrary load_library(const fs::path& folder = asset_folder());

// A library output value as a 16-bit sample: scaled, limited, truncated.
int16_t clean_sample(float value);
// Cleans 48 kHz speech PCM into clean PCM of the same length.
void denoise(const fs::path& speech_wav, const fs::path& clean_wav);
void denoise(const RuntimeAssets& assets, const fs::path& speech_wav, const fs::path& clean_wav);

// Pause detection: 16 kHz speech regions and the kept regions around them.
// The rules that turn the detector's window probabilities and levels into
// regions. The threshold is 0.3, not the 0.5 that Silero suggests: at 0.5 the
// model missed stretches of whispered and low voices, and the pause
// shortening cut their words out (bench/vad measures the thresholds side by
// side). Even at 0.3 the model gives some whispers and creaky short words
// probabilities near zero, so a window clearly louder than the recording's
// own background is speech whatever the model says: pause shortening may
// leave a noise in, but must never take a word out.
struct RegionRules {
    double threshold = 0.3;           // a window at or above it opens a region
    double continue_threshold = 0.3;  // one at or above it continues an open region
    double closing_silence = 0.25;    // seconds after the last speech that close a region
    double minimum_region = 0.15;     // seconds a closed region needs from start to last speech
    double lead = 0.08;               // seconds a region starts before its first speech window
    double tail = 0.12;               // seconds it ends after its last
    double loud_margin = 12;          // dB over the noise floor that make a window speech
    double onset_margin = 6;          // dB over the floor that a region reaches back over when it opens
    double look_back = 0.5;           // seconds at most that it reaches back
};

// The level of a window of 16-bit samples in dB of full scale (its mean
// square); minus infinity for digital silence.
double window_level(const int16_t* samples, size_t n);
// The recording's own background in dB of full scale: a low percentile of its
// window levels, digital silence (and anything under 16-bit dither) left out,
// as a muted stretch is no background a voice is heard against. Infinity when
// no window is above that, so that no window is loud.
double noise_floor(const fs::path& speech_wav);

// The region rules over the detector's window probabilities, window by window.
class RegionTracker {
public:
    explicit RegionTracker(long long total_samples, const RegionRules& rules = {},
                           double noise_floor = std::numeric_limits<double>::infinity());
    // One window of `samples` samples (512, or fewer for the last one) at
    // `level` dB (window_level; minus infinity when unknown).
    void window(double probability, long long samples, double level = -std::numeric_limits<double>::infinity());
    // Closes a region still open at the end of the file; the regions found.
    std::vector<Region> finish();

private:
    double onset(double t) const;
    void close_region();
    long long total_;
    RegionRules rules_;
    double floor_;
    long long position_ = 0;
    std::optional<double> start_;
    double last_end_ = 0;
    std::vector<Region> regions_;
    // The levels of the windows just before this one, newest last, as far
    // back as a region may reach when it opens.
    std::deque<std::pair<double, double>> recent_;  // (start in seconds, level)
};

// What the detector does at a window of digital silence (every sample 0):
// carry the model state through it like any other window (what the job
// does), or start afresh, with the state and context at zeros and the
// window judged not speech. Restarting rescued quiet speech after long
// zeros from Silero v5.1.2, whose carried state went deaf there; v6.2.1
// hears such speech with its state carried and, restarted, clips more of
// the onsets after zeros (bench/vad measures both). Either way a region that
// opens after zeros reaches back to where the sound comes back (onset_margin).
enum class DigitalSilence { carry, restart };
std::vector<Region> speech_regions(const fs::path& speech_wav);
std::vector<Region> speech_regions(const fs::path& model_file, const fs::path& speech_wav,
                                   DigitalSilence silence = DigitalSilence::carry, const RegionRules& rules = {});
std::vector<Region> keep_regions(const std::vector<Region>& regions, double pause, double duration);
// The sum of end - start over the kept regions, in order, from zero.
double kept_seconds(const std::vector<Region>& kept);
std::string edits_json_text(const std::vector<Region>& kept, double original_seconds,
                            double output_seconds);

// Transcription with whisper.cpp over a 16 kHz mono recording, read in
// chunks of at most 960,000 samples (60 s). A full chunk ends at the middle
// of the quietest 0.2 s of its last 5 s, so that no word is cut in two; one
// with nothing quieter there than its very end keeps all 60 s. The
// recognizer hears a chunk 30 s at a time, each window starting where the
// last segment of the one before ended; a chunk that is not the last ends
// there when less than 20 s would be left, and the rest begins the next.
// While speech runs on from one window into the next, the next is given
// the last words of the one before as its context; never across chunks.
inline constexpr long long TRANSCRIBE_CHUNK = 960000;
inline constexpr long long CHUNK_EDGE = 80000;
inline constexpr long long QUIET_WINDOW = 3200;
// How many of the `count` samples at hand (at most TRANSCRIBE_CHUNK) make
// the next chunk; `last` when the recording has no samples after them.
long long chunk_length(const int16_t* samples, long long count, bool last);
inline const char* const NO_SPEECH_MESSAGE =
    "No speech could be transcribed. Try a clearer recording or select its language.";
inline const char* const UNKNOWN_LANGUAGE_MESSAGE = "Choose a supported transcription language.";
// "auto" (or empty: the recognizer detects the language), or a language code
// or English name that whisper.cpp knows ("de", "german").
bool transcription_language(const std::string& language);
// Loads ggml's CPU backend, once per process: of the variants in `folder`
// (libggml-cpu-x64.so, ...-haswell.so, ...-zen4.so and so on) the one that
// suits this processor best.
void load_cpu_backend(const fs::path& folder = resource_root());
// A whisper.cpp model file read for whisper.cpp's loader, in pieces of any
// size, through a buffer (the vocabulary alone makes tens of thousands of
// small reads). A float16 file is handed over with every one of its
// matrices (its two-dimensional float16 tensors) in ggml's 8-bit blocks,
// Q8_0: each 32 weights one float16 scale and 32 signed bytes, and the file
// type says so. The decoder reads every weight of the model for each token
// it writes, and ggml multiplies 8-bit blocks faster than float16 on every
// processor it has kernels for, so transcription takes less time for the
// same words. `quantize` turns one row of `n` float16 weights into n / 32
// blocks; a file of any other type, or without `quantize`, passes as it is.
inline constexpr size_t Q8_BLOCK = 34;
using RowQuantizer = std::function<void(const uint16_t* half, size_t n, char* out)>;
class ModelFile {
public:
    explicit ModelFile(RowQuantizer quantize);
    // False when the file cannot be opened.
    bool open(const fs::path& path);
    size_t read(void* output, size_t size);
    // Whether everything the loader is to read has been read.
    bool at_end();
    void close();

private:
    enum class Stage { header, filters, vocabulary, tensor_header, data, rows, verbatim, done };
    bool refill();
    size_t source(char* out, size_t size);
    bool pass(size_t size);
    void advance();

    RowQuantizer quantize_;
    Fd file_;
    std::vector<char> buffer_ = std::vector<char>(1 << 16);
    size_t begin_ = 0, end_ = 0;
    bool failed_ = false;
    Stage stage_ = Stage::header;
    // What the loader is given next: pending_ from taken_ on.
    std::vector<char> pending_;
    size_t taken_ = 0;
    int32_t vocabulary_left_ = 0;
    size_t data_left_ = 0;
    size_t row_ = 0;
    int64_t rows_left_ = 0;
    std::vector<uint16_t> half_;
};
// Whether a chunk is loud enough to be worth recognizing.
bool audible(const std::vector<float>& samples);
// A segment as the recognizer returns it for one chunk: times in hundredths
// of a second from the chunk's start; `continued` when the recognizer's
// 72-character break split it off the segment before it.
struct Recognized {
    int64_t t0 = 0;
    int64_t t1 = 0;
    std::string text;
    bool continued = false;
};
// The first of a window's segments that says again, word for word, an
// earlier segment of the same window (three words or more, letters and
// digits compared without case), or whose words but its first and last (six
// or more) the window has written already, as where a sentence written
// again is broken at other places: the recognizer, once it has written a
// sentence, tends to write it again over a pause or over other words. The
// window then ends where that segment starts, and the next one hears what
// follows afresh. recognized.size() when no segment repeats.
size_t first_repeat(const std::vector<Recognized>& recognized);
// How well a window's text compresses: its length over an estimate of its
// size under DEFLATE, as the reference decoders measure a recognizer that
// loops (ordinary speech about 1.6, a sentence written over and over more).
double compression_ratio(const std::string& text);
// Whether speech runs on across sample `at` of a chunk: the quiet there,
// from the last 10 ms loud as speech before it to the first at or after it,
// is shorter than 1 s. Loud as speech: 10 dB over the chunk's noise floor
// (its quietest tenth) and within 35 dB of its loudest 10 ms.
bool speech_runs_on(const std::vector<float>& samples, long long at);
// The cues of the chunk at `offset` holding `samples` samples, from its
// recognized segments in order: texts trimmed, empty ones and those dated
// at or after the chunk's end dropped, ends limited to the chunk's end.
// A segment without length is dropped, unless it was split off the cue
// before it: then the two share that cue's time by their lengths of text.
std::vector<Segment> chunk_segments(long long offset, long long samples, const std::vector<Recognized>& recognized);
// The recognizer dates a cue from the end of the words before it, so that a
// pause is shown with the words after it. Each cue of the chunk at `offset`
// starts instead at the first 10 ms of its time that is loud as speech: 10 dB
// over the chunk's noise floor (its quietest tenth) and within 35 dB of the
// cue's loudest 10 ms. A cue is never moved earlier, nor past its end.
void start_at_speech(std::vector<Segment>& cues, long long offset, const std::vector<float>& samples);
std::vector<Segment> transcribe(const fs::path& source_wav, const std::string& language = "auto");
std::vector<Segment> transcribe(const fs::path& model_file, const fs::path& source_wav,
                                const std::string& language);

// Translation with a language-pair pack (CTranslate2 + SentencePiece).
inline constexpr size_t TRANSLATE_CHUNK = 350;
// The translator inputs for a text's pieces: chunks of 350, each ended by
// "</s>" and led by the task's `prefix` pieces, when the model has one.
std::vector<std::vector<std::string>> translation_chunks(const std::vector<std::string>& pieces,
                                                         const std::vector<std::string>& prefix = {});
// A pair's model as the translator gets it: a CTranslate2 model folder as
// it is, or a model as the model hub publishes it (T5 or Marian: config.json,
// safetensors weights, SentencePiece models), turned into CTranslate2's form
// while it loads, its weights quantized to int8 row by row (`quantize`).
struct TranslationModel {
    std::shared_ptr<ctranslate2::models::ModelReader> reader;
    fs::path source_spm, target_spm;
    std::string prefix;             // T5's task prefix for the pair, typed before every text
    std::set<std::string> special;  // tokens dropped from the translator's output
};
bool is_hub_model(const fs::path& folder);
TranslationModel translation_model(const fs::path& folder, const std::string& pair, bool quantize = true);
// Fails, with the message a translation would give, when `folder` holds a
// hub model that cannot be turned into CTranslate2's form; reads no weights.
void check_translation_pack(const fs::path& folder);
// A file as CTranslate2 reads it for `model` ("model.bin", "config.json"),
// whole, or "" when the model has no such file (for tests).
std::string model_file(const TranslationModel& model, const std::string& name);
std::vector<Segment> translate(const std::vector<Segment>& segments, const std::string& pair);
std::vector<Segment> translate_with(const std::vector<Segment>& segments, const fs::path& pack_folder,
                                    const std::string& pair = "");

// The job pipelines. The argument builders give the FFmpeg arguments that
// ff() runs, before its own: the cleaned audio put under the source's
// picture (copied where the format holds its codec, since only the sound
// changes), and the captions drawn into it from "captions.srt" in the
// child's working folder, the sound beside it in channels AAC names.
Args denoise_mux_arguments(const fs::path& source, const fs::path& clean_wav, const MediaInfo& info,
                           const std::string& format);
Args burn_arguments(const fs::path& source, const MediaInfo& info);
// The family of the font in the resource root's fonts/ folder.
inline const char* const CAPTION_FONT = "DejaVu Sans";

void denoise_action(const Job& job);
void pauses_action(const Job& job);
void captions_action(const Job& job);
void translate_action(const Job& job);

}  // namespace ravik

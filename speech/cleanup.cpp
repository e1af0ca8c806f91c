// Speech cleanup: the DeepFilterNet runtime that ships in the asset folder
// beside the engine, and the frame loop that runs 48 kHz speech through it.
#include <algorithm>
#include <cmath>

#include "speech/speech.h"

namespace ravik {

namespace {

// The library's C interface.
using Create = void* (*)(const char* model_path, float atten_limit_db, const char* log_level);
using FrameLength = size_t (*)(void* state);
using ProcessFrame = float (*)(void* state, float* input, float* output);
using Free = void (*)(void* state);

// Owns the library's state; released once, on every way out.
struct CleanupState {
    void* state;
    Free release;
    CleanupState(void* s, Free f) : state(s), release(f) {}
    ~CleanupState() { release(state); }
    CleanupState(const CleanupState&) = delete;
    CleanupState& operator=(const CleanupState&) = delete;
};

template <typename F>
F bind(const NativeLibrary& library, const char* name) {
    return reinterpret_cast<F>(library.symbol(name));
}

}  // namespace

fs::path asset_folder() { return resource_root() / "deepfilter"; }

std::string library_file_name(const std::string& platform) {
    if (platform == "darwin") return "libdeepfilter.dylib";
    if (platform.rfind("linux", 0) == 0) return "libdeepfilter.so";
    if (platform == "win32") return "deepfilter.dll";
    throw Failure("Unsupported operating system: " + platform);
}

fs::path library_path(const fs::path& folder) {
    fs::path path = folder / "_native" / library_file_name(system_name());
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw RuntimeAssetsNotFoundError("Bundled DeepFilterNet library not found: " + utf8_path(path));
    return path;
}

fs::path model_path(const fs::path& folder) {
    fs::path path = folder / "_models" / MODEL_NAME;
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) throw RuntimeAssetsNotFoundError("Bundled DeepFilterNet model not found: " + utf8_path(path));
    return path;
}

RuntimeAssets runtime_assets(const fs::path& folder) {
    fs::path library = library_path(folder);
    fs::path model = model_path(folder);
    return RuntimeAssets{library, model, RUNTIME_VERSION, DEEPFILTERNET_COMMIT, MODEL_VERSION, MODEL_SHA256};
}

NativeLibrary::NativeLibrary(const fs::path& path) {
    // The loader would name only the system library it could not find.
    if (auto lack = cleanup_shortfall()) {
        throw Failure("Speech cleanup cannot start: its library could not be loaded (" + utf8_path(path.filename()) +
                      " needs " + lack->missing + ", which this system lacks). Speech cleanup needs " + lack->minimum +
                      " or later.");
    }
    std::string error;
    handle_ = load_library(utf8_path(path), error);
    if (!handle_) throw Failure(!error.empty() ? error : "Could not load " + utf8_path(path));
}

NativeLibrary::~NativeLibrary() {
    if (handle_) unload_library(handle_);
}

void* NativeLibrary::symbol(const char* name) const {
    std::string error;
    void* address = library_function(handle_, name, error);
    if (!address) throw Failure(!error.empty() ? error : std::string("Missing symbol ") + name);
    return address;
}

NativeLibrary load_library(const fs::path& folder) { return NativeLibrary(library_path(folder)); }

int16_t clean_sample(float value) {
    double scaled = double(value) * 32768.0;
    // A NaN from the library would make the conversion undefined; it is silence.
    if (std::isnan(scaled)) return 0;
    return int16_t(std::clamp(scaled, -32768.0, 32767.0));
}

void denoise(const fs::path& speech_wav, const fs::path& clean_wav) {
    denoise(runtime_assets(), speech_wav, clean_wav);
}

void denoise(const RuntimeAssets& assets, const fs::path& speech_wav, const fs::path& clean_wav) {
    NativeLibrary library(assets.library_path);
    auto create = bind<Create>(library, "df_create");
    auto frame_length = bind<FrameLength>(library, "df_get_frame_length");
    auto process_frame = bind<ProcessFrame>(library, "df_process_frame");
    auto release = bind<Free>(library, "df_free");

    // The library aborts the process on an archive it cannot open instead of
    // failing, so the archive is looked at once more just before the call.
    std::error_code ec;
    if (!fs::is_regular_file(assets.model_path, ec))
        throw RuntimeAssetsNotFoundError("Bundled DeepFilterNet model not found: " + utf8_path(assets.model_path));
    void* created = create(utf8_path(assets.model_path).c_str(), 30.0f, nullptr);
    if (!created) throw Failure("Could not load speech cleanup.");
    // Declared before the files, so the state is released after they close.
    CleanupState state(created, release);

    const long long L = (long long)frame_length(state.state);
    if (L <= 0) throw Failure("Could not load speech cleanup.");
    long long discard = CLEANUP_DELAY;

    WavReader speech(speech_wav);
    WavWriter clean(clean_wav, 48000);
    const long long N = speech.frames();
    long long read = 0;
    long long written = 0;
    std::vector<int16_t> samples(static_cast<size_t>(L));
    std::vector<float> input(static_cast<size_t>(L));
    std::vector<float> output(static_cast<size_t>(L));
    double reported = -1;
    for (long long offset = 0; offset < N + CLEANUP_DELAY + L; offset += L) {
        check();
        const long long got = (long long)speech.read(samples.data(), size_t(L));
        std::fill(input.begin(), input.end(), 0.0f);
        for (long long i = 0; i < got; ++i) input[size_t(i)] = float(samples[size_t(i)]) / 32768.0f;
        std::fill(output.begin(), output.end(), 0.0f);
        process_frame(state.state, input.data(), output.data());

        const long long skip = std::min(discard, L);
        discard -= skip;
        const long long keep = std::min(L - skip, std::max(0LL, N - written));
        for (long long i = 0; i < keep; ++i) samples[size_t(i)] = clean_sample(output[size_t(skip + i)]);
        clean.write(samples.data(), size_t(keep));
        written += keep;
        read += got;
        if (offset % (100 * L) == 0) {
            reported = double(read) / double(std::max(1LL, N));
            status("Cleaning speech", reported);
        }
    }
    speech.close();
    clean.close();
    // The reports every 100 frames seldom fall on the last one; the
    // application sees the whole share before the next step starts.
    const double share = double(read) / double(std::max(1LL, N));
    if (reported < share) status("Cleaning speech", share);
}

}  // namespace ravik

// The DeepFilterNet runtime: its library (libdeepfilter.so, deepfilter.dll)
// loaded by path from the asset folder laid out beside the test program,
// driven through its four C functions on speech and noise made with ffmpeg.
// The same test program runs on Linux and, cross-built, on Windows: the
// system's differences come from the platform layer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "test_audio.h"

namespace {

namespace fs = std::filesystem;
using namespace ravik;

const std::string FIXTURES = RAVIK_FIXTURES;
constexpr int RATE = 48000;
// DeepFilterNet3 adds one STFT hop of analysis delay plus two frames of
// lookahead: 3 x 480 samples.
constexpr long DELAY = 1440;

fs::path program_folder() {
  std::error_code ec;
  const fs::path program = executable_file(ec);
  if (ec) throw std::runtime_error("cannot find the test program: " + ec.message());
  return program.parent_path();
}

fs::path asset_dir() { return program_folder() / "deepfilter"; }

// The library's name on this system, as the engine ships it.
std::string library_name() {
  const std::string system = system_name();
  if (system == "win32") return "deepfilter.dll";
  if (system == "darwin") return "libdeepfilter.dylib";
  return "libdeepfilter.so";
}

struct Runtime {
  void* handle = nullptr;
  std::string error;
  void* (*create)(const char*, float, const char*) = nullptr;
  size_t (*frame_length)(void*) = nullptr;
  float (*process_frame)(void*, float*, float*) = nullptr;
  void (*free_state)(void*) = nullptr;

  template <typename Function>
  void bind(Function& function, const char* name) {
    function = reinterpret_cast<Function>(library_function(handle, name, error));
  }

  Runtime() {
    handle = load_library(utf8_path(asset_dir() / "_native" / library_name()), error);
    if (!handle) return;
    bind(create, "df_create");
    bind(frame_length, "df_get_frame_length");
    bind(process_frame, "df_process_frame");
    bind(free_state, "df_free");
  }
  ~Runtime() {
    if (handle) unload_library(handle);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

// df_create takes the archive's path as UTF-8 text.
std::string archive() { return utf8_path(asset_dir() / "_models" / "DeepFilterNet3_onnx.tar.gz"); }

// The ffmpeg laid out beside the program (bin/, where the engine looks
// first), else the one on the search path.
std::string ffmpeg_program() {
  const fs::path beside = program_folder() / "bin" / (system_name() == "win32" ? "ffmpeg.exe" : "ffmpeg");
  if (fs::is_regular_file(beside)) return utf8_path(beside);
  return search_path("ffmpeg");
}

// Runs ffmpeg on INPUT (its inputs and filters) and returns its output as
// mono float samples at RATE.
std::vector<float> ffmpeg_f32(const std::vector<std::string>& input, const fs::path& scratch) {
  const fs::path out = scratch / "ffmpeg-out.f32";
  std::vector<std::string> args{ffmpeg_program(), "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  args.insert(args.end(), input.begin(), input.end());
  args.insert(args.end(), {"-ac", "1", "-ar", std::to_string(RATE), "-f", "f32le", utf8_path(out)});
  int log = -1;
  if (open_scratch_file(log) != 0) throw std::runtime_error("cannot make a scratch file");
  ChildId child = 0;
  const int error = start_child(args, log, log, {}, child);
  const bool ran = error == 0 && child_exited(child, -1) && reap_child(child);
  std::string text(4096, '\0');
  const long long got = read_at(log, text.data(), text.size(), 0);
  text.resize(size_t(std::max(got, 0LL)));
  close_file(log);
  if (error != 0) throw std::runtime_error("cannot start " + args[0] + ": " + error_text(error));
  if (!ran) throw std::runtime_error("ffmpeg failed: " + text);
  std::ifstream in(out, std::ios::binary);
  std::vector<float> samples(fs::file_size(out) / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  in.close();
  fs::remove(out);
  return samples;
}

// Runs the suppressor over INPUT followed by DELAY zeros, frame by frame, and
// returns the output with the first DELAY samples dropped, so that it lines
// up with the input sample for sample.
std::vector<float> suppress(const std::vector<float>& input, float atten_db) {
  Runtime& r = runtime();
  void* state = r.create(archive().c_str(), atten_db, nullptr);
  EXPECT_NE(state, nullptr);
  if (!state) return {};
  const size_t n = r.frame_length(state);
  std::vector<float> in(input);
  in.resize(input.size() + DELAY, 0.0f);
  in.resize((in.size() + n - 1) / n * n, 0.0f);
  std::vector<float> out(in.size(), 0.0f);
  for (size_t i = 0; i < in.size(); i += n) r.process_frame(state, in.data() + i, out.data() + i);
  r.free_state(state);
  return {out.begin() + DELAY, out.begin() + DELAY + long(input.size())};
}

double energy_db(const std::vector<float>& x, size_t from, size_t to) {
  double e = 0;
  for (size_t i = from; i < to; ++i) e += double(x[i]) * x[i];
  return 10.0 * std::log10(e / double(to - from) + 1e-20);
}

std::vector<float> noise(double seconds, double amplitude, const fs::path& scratch) {
  return ffmpeg_f32({"-f", "lavfi", "-i",
                     "anoisesrc=color=pink:amplitude=" + std::to_string(amplitude) +
                         ":seed=7:sample_rate=48000:duration=" + std::to_string(seconds)},
                    scratch);
}

class DeepFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(runtime().handle, nullptr) << runtime().error;
    ASSERT_NE(runtime().create, nullptr) << runtime().error;
    ASSERT_NE(runtime().frame_length, nullptr);
    ASSERT_NE(runtime().process_frame, nullptr);
    ASSERT_NE(runtime().free_state, nullptr);
  }
  test_audio::ScratchDir scratch;
};

}  // namespace

TEST_F(DeepFilter, ReportsFrameLength480At48kHz) {
  void* state = runtime().create(archive().c_str(), 30.0f, nullptr);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(runtime().frame_length(state), 480u);
  runtime().free_state(state);
}

TEST_F(DeepFilter, SuppressesNoiseWithinTheAttenuationLimit) {
  const std::vector<float> n = noise(6.0, 0.1, scratch.path);
  ASSERT_EQ(n.size(), size_t(6 * RATE));
  const size_t from = RATE, to = n.size();  // after the model has settled
  const double in_db = energy_db(n, from, to);
  const double out30 = in_db - energy_db(suppress(n, 30.0f), from, to);
  const double out6 = in_db - energy_db(suppress(n, 6.0f), from, to);
  EXPECT_GE(out30, 6.0) << "noise lowered by only " << out30 << " dB";
  EXPECT_LE(out30, 30.0 + 3.0);
  EXPECT_NEAR(out6, 6.0, 2.0) << "a 6 dB limit lowered noise by " << out6 << " dB";
}

TEST_F(DeepFilter, KeepsSpeechAlignedExactly1440SamplesLateAndCleaner) {
  const std::vector<float> clean = ffmpeg_f32({"-i", FIXTURES + "/speech/jfk.wav"}, scratch.path);
  ASSERT_GT(clean.size(), size_t(10 * RATE));
  const std::vector<float> n = noise(double(clean.size()) / RATE + 1.0, 0.05, scratch.path);
  ASSERT_GE(n.size(), clean.size());
  std::vector<float> noisy(clean.size());
  for (size_t i = 0; i < clean.size(); ++i) noisy[i] = clean[i] + n[i];

  // Raw delay: correlate the unshifted output with the clean speech.
  Runtime& r = runtime();
  void* state = r.create(archive().c_str(), 30.0f, nullptr);
  ASSERT_NE(state, nullptr);
  std::vector<float> raw(noisy.size() / 480 * 480);
  for (size_t i = 0; i + 480 <= raw.size(); i += 480) r.process_frame(state, noisy.data() + i, raw.data() + i);
  r.free_state(state);
  const size_t a = 2 * RATE, b = 4 * RATE;  // a stretch of speech
  long best_lag = -1;
  double best = -1e300;
  for (long lag = 0; lag <= 3000; ++lag) {
    double c = 0;
    for (size_t i = a; i < b; ++i) c += double(clean[i]) * raw[i + size_t(lag)];
    if (c > best) best = c, best_lag = lag;
  }
  EXPECT_EQ(best_lag, DELAY);

  // Shifted back, the output keeps the length; in the pauses of the speech the
  // noise is much lower, while the speech itself keeps most of its energy.
  const std::vector<float> out = suppress(noisy, 30.0f);
  ASSERT_EQ(out.size(), noisy.size());
  double pause_in = 0, pause_out = 0, voice_clean = 0, voice_out = 0;
  size_t pauses = 0, voiced = 0;
  for (size_t i = RATE; i + 480 <= clean.size(); i += 480) {
    const double c = energy_db(clean, i, i + 480);
    if (c < -40.0) {  // the quietest fifth of the recording
      pause_in += std::pow(10.0, energy_db(noisy, i, i + 480) / 10), pause_out += std::pow(10.0, energy_db(out, i, i + 480) / 10);
      ++pauses;
    } else if (c > -20.0) {
      voice_clean += std::pow(10.0, c / 10), voice_out += std::pow(10.0, energy_db(out, i, i + 480) / 10);
      ++voiced;
    }
  }
  ASSERT_GT(pauses, 50u);
  ASSERT_GT(voiced, 200u);
  const double pause_drop = 10 * std::log10(pause_in / pause_out);
  const double voice_drop = 10 * std::log10(voice_clean / voice_out);
  EXPECT_GE(pause_drop, 6.0) << "noise in pauses lowered by only " << pause_drop << " dB";
  EXPECT_LE(voice_drop, 6.0) << "speech lowered by " << voice_drop << " dB";
}

// The DeepFilterNet runtime: libdeepfilter.so loaded by path from the asset
// folder laid out beside the test binary, driven through its four C functions
// on speech and noise made with ffmpeg.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "test_audio.h"

namespace {

const std::string FIXTURES = RAVIK_FIXTURES;
constexpr int RATE = 48000;
// DeepFilterNet3 adds one STFT hop of analysis delay plus two frames of
// lookahead: 3 x 480 samples.
constexpr long DELAY = 1440;

std::filesystem::path asset_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "deepfilter"; }

struct Runtime {
  void* handle = nullptr;
  void* (*create)(const char*, float, const char*) = nullptr;
  size_t (*frame_length)(void*) = nullptr;
  float (*process_frame)(void*, float*, float*) = nullptr;
  void (*free_state)(void*) = nullptr;

  Runtime() {
    handle = dlopen((asset_dir() / "_native/libdeepfilter.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    create = reinterpret_cast<decltype(create)>(dlsym(handle, "df_create"));
    frame_length = reinterpret_cast<decltype(frame_length)>(dlsym(handle, "df_get_frame_length"));
    process_frame = reinterpret_cast<decltype(process_frame)>(dlsym(handle, "df_process_frame"));
    free_state = reinterpret_cast<decltype(free_state)>(dlsym(handle, "df_free"));
  }
  ~Runtime() {
    if (handle) dlclose(handle);
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
};

Runtime& runtime() {
  static Runtime r;
  return r;
}

std::string archive() { return (asset_dir() / "_models/DeepFilterNet3_onnx.tar.gz").string(); }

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

std::vector<float> noise(double seconds, double amplitude, const std::filesystem::path& scratch) {
  return test_audio::ffmpeg_f32("-f lavfi -i anoisesrc=color=pink:amplitude=" + std::to_string(amplitude) +
                                    ":seed=7:sample_rate=48000:duration=" + std::to_string(seconds),
                                RATE, scratch);
}

class DeepFilter : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(runtime().handle, nullptr) << dlerror();
    ASSERT_NE(runtime().create, nullptr);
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
  const std::vector<float> clean =
      test_audio::ffmpeg_f32("-i \"" + FIXTURES + "/speech/jfk.wav\"", RATE, scratch.path);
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

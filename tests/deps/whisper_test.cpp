// whisper.cpp: load the CPU backend variant that suits this processor, load a
// GGML model with GPU use off and run whisper_full over jfk.wav with the
// parameters the engine uses.
#include <whisper.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_audio.h"
#include "whisper_params.h"

namespace {

const std::string FIXTURES = RAVIK_FIXTURES;

// whisper.cpp and ggml print to stdout/stderr by default; the engine keeps
// stdout for its own events, so every library line is captured here instead.
std::mutex log_mutex;
std::string library_log;

void capture_log(ggml_log_level, const char* text, void*) {
  std::lock_guard lock(log_mutex);
  library_log += text;
}

struct Segment {
  std::string text;
  int64_t t0, t1;
};

struct Context {
  whisper_context* ctx = nullptr;
  explicit Context(const std::string& path) {
    whisper_log_set(capture_log, nullptr);
    ggml_log_set(capture_log, nullptr);
    if (!load_cpu_backend_beside_program()) return;
    whisper_context_params cparams = whisper_context_default_params();
    cparams.use_gpu = false;
    ctx = whisper_init_from_file_with_params(path.c_str(), cparams);
  }
  ~Context() { whisper_free(ctx); }
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
};

std::vector<Segment> transcribe(whisper_context* ctx, const std::vector<float>& pcm, int* status) {
  const whisper_full_params p = recognition_params();
  *status = whisper_full(ctx, p, pcm.data(), int(pcm.size()));
  std::vector<Segment> out;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i)
    out.push_back({whisper_full_get_segment_text(ctx, i), whisper_full_get_segment_t0(ctx, i),
                   whisper_full_get_segment_t1(ctx, i)});
  return out;
}

std::vector<float> jfk() {
  const test_audio::Wav wav = test_audio::read_wav(FIXTURES + "/speech/jfk.wav");
  EXPECT_EQ(wav.sample_rate, WHISPER_SAMPLE_RATE);
  EXPECT_EQ(wav.channels, 1);
  return wav.samples;
}

std::string letters_only(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c)) out += char(std::tolower(c));
    else if (std::isspace(c) && !out.empty() && out.back() != ' ') out += ' ';
  }
  return out;
}

}  // namespace

// The best variant for this processor is the one registered: it is never
// the baseline x64 build on a machine with AVX2.
TEST(Whisper, CpuBackendVariantFitsTheProcessor) {
  ggml_log_set(capture_log, nullptr);
  ASSERT_TRUE(load_cpu_backend_beside_program()) << library_log;
  const std::string folder = std::filesystem::canonical("/proc/self/exe").parent_path().string();
  EXPECT_NE(library_log.find("loaded CPU backend from " + folder + "/libggml-cpu-"), std::string::npos) << library_log;
  ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
  ASSERT_NE(cpu, nullptr);
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(cpu);
  auto features = (ggml_backend_get_features_t)ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features");
  ASSERT_NE(features, nullptr);
  std::vector<std::string> names;
  for (const ggml_backend_feature* f = features(reg); f && f->name; ++f) names.push_back(f->name);
  const bool avx2 = __builtin_cpu_supports("avx2");
  const bool avx512 = __builtin_cpu_supports("avx512f");
  EXPECT_EQ(std::count(names.begin(), names.end(), "AVX2") > 0, avx2) << testing::PrintToString(names);
  EXPECT_EQ(std::count(names.begin(), names.end(), "AVX512") > 0, avx512) << testing::PrintToString(names);
}

TEST(Whisper, MissingModelFileGivesNoContext) {
  Context model(FIXTURES + "/whisper-empty/does-not-exist.bin");
  EXPECT_EQ(model.ctx, nullptr);
}

TEST(Whisper, EmptyModelLoadsAndRunsWholePipelineWithoutText) {
  Context model(FIXTURES + "/whisper-empty/ggml-base.bin");
  ASSERT_NE(model.ctx, nullptr) << library_log;
  const std::vector<float> pcm = jfk();
  ASSERT_GT(pcm.size(), size_t(10 * WHISPER_SAMPLE_RATE));
  int status = -1;
  const std::vector<Segment> segments = transcribe(model.ctx, pcm, &status);
  EXPECT_EQ(status, 0) << library_log;
  for (const Segment& s : segments) {
    EXPECT_LE(s.t0, s.t1);
    EXPECT_EQ(letters_only(s.text).find_first_not_of(' '), std::string::npos) << s.text;
  }
  // The loader's messages went to our callback, not to stdout.
  std::lock_guard lock(log_mutex);
  EXPECT_NE(library_log.find("whisper_"), std::string::npos);
}

TEST(Whisper, BaseModelTranscribesJfk) {
  Context model(RAVIK_TEST_WHISPER_MODEL);
  ASSERT_NE(model.ctx, nullptr) << library_log;
  int status = -1;
  const std::vector<Segment> segments = transcribe(model.ctx, jfk(), &status);
  ASSERT_EQ(status, 0);
  ASSERT_FALSE(segments.empty());
  std::string text;
  int64_t last_t1 = 0;
  for (const Segment& s : segments) {
    EXPECT_LE(s.t0, s.t1);
    EXPECT_LE(s.text.size(), size_t(72 + 8));  // max_len is in characters, with split slack
    last_t1 = s.t1;
    text += s.text + " ";
  }
  EXPECT_NE(letters_only(text).find("ask not what your country can do for you"), std::string::npos) << text;
  EXPECT_GT(last_t1, 900);  // hundredths of a second; the speech runs about 11 s
}

// whisper.cpp: load the CPU backend variant that suits this processor, load a
// GGML model with GPU use off and run whisper_full over jfk.wav with the
// parameters the engine uses.
#include <whisper.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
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

std::filesystem::path program_folder() {
  std::error_code ec;
  const std::filesystem::path program = ravik::executable_file(ec);
  return ec ? std::filesystem::path() : program.parent_path();
}

bool load_cpu_backend_beside_program() { return load_cpu_backend(program_folder()); }

// A model file read through whisper.cpp's loader from a stream opened here,
// by a path in the system's own form: whisper.cpp itself reads a path as the
// system's narrow text, which is not UTF-8 on Windows.
struct StreamLoader {
  std::ifstream in;
  bool closed = false;
  explicit StreamLoader(const std::filesystem::path& path) : in(path, std::ios::binary) {}
  whisper_model_loader loader() {
    whisper_model_loader l{};
    l.context = this;
    l.read = [](void* self, void* out, size_t n) -> size_t {
      std::ifstream& in = static_cast<StreamLoader*>(self)->in;
      in.read(static_cast<char*>(out), std::streamsize(n));
      return size_t(in.gcount());
    };
    l.eof = [](void* self) { return static_cast<StreamLoader*>(self)->in.eof(); };
    l.close = [](void* self) {
      static_cast<StreamLoader*>(self)->in.close();
      static_cast<StreamLoader*>(self)->closed = true;
    };
    return l;
  }
};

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
// the baseline x64 build on a machine with AVX2. Its matrix products are
// llamafile's tiled kernels, without which float16 weights are multiplied
// one dot product at a time, a quarter slower.
TEST(Whisper, CpuBackendVariantFitsTheProcessor) {
  ggml_log_set(capture_log, nullptr);
  ASSERT_TRUE(load_cpu_backend_beside_program()) << library_log;
  // ggml names the file it loaded: one of the variants beside the program.
  const std::string from = "loaded CPU backend from " + ravik::utf8_path(program_folder() / "");
  const size_t at = library_log.find(from);
  ASSERT_NE(at, std::string::npos) << library_log;
  const std::string file = library_log.substr(at + from.size(), library_log.find('\n', at) - at - from.size());
  EXPECT_TRUE(std::regex_match(file, std::regex(R"((lib)?ggml-cpu-[a-z0-9]+\.(so|dll))"))) << file;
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
  EXPECT_EQ(std::count(names.begin(), names.end(), "LLAMAFILE"), 1) << testing::PrintToString(names);
}

TEST(Whisper, MissingModelFileGivesNoContext) {
  Context model(FIXTURES + "/whisper-empty/does-not-exist.bin");
  EXPECT_EQ(model.ctx, nullptr);
}

// The loader interface over a file whose folder name is not ASCII, which the
// engine opens itself: the same model as from its path.
TEST(Whisper, ModelLoaderReadsAFileInANonAsciiFolder) {
  whisper_log_set(capture_log, nullptr);
  ggml_log_set(capture_log, nullptr);
  ASSERT_TRUE(load_cpu_backend_beside_program()) << library_log;
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  const std::string original = FIXTURES + "/whisper-empty/ggml-base.bin";
  whisper_context* by_path = whisper_init_from_file_with_params(original.c_str(), cparams);
  ASSERT_NE(by_path, nullptr) << library_log;
  const int n_vocab = whisper_model_n_vocab(by_path);
  whisper_free(by_path);

  test_audio::ScratchDir dir;
  const std::filesystem::path folder = dir.path / std::filesystem::path(u8"mod\u00e8les \u00fc\u6a21\u578b");
  std::filesystem::create_directory(folder);
  std::filesystem::copy_file(ravik::os_path(original), folder / "ggml-base.bin");
  StreamLoader file(folder / "ggml-base.bin");
  ASSERT_TRUE(file.in.is_open());
  whisper_model_loader loader = file.loader();
  whisper_context* ctx = whisper_init_with_params_no_state(&loader, cparams);
  ASSERT_NE(ctx, nullptr) << library_log;
  EXPECT_TRUE(file.closed);
  EXPECT_GT(n_vocab, 50000);
  EXPECT_EQ(whisper_model_n_vocab(ctx), n_vocab);
  whisper_free(ctx);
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

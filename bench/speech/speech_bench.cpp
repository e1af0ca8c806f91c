// Times whisper.cpp recognition and Silero windows on ONNX Runtime with the
// parameters the engine uses.
//   speech_bench whisper MODEL WAV   prints "seconds <wall time of whisper_full>"
//   speech_bench silero MODEL WAV    prints "windows_per_second <n>"
#include <onnxruntime_cxx_api.h>
#include <whisper.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "test_audio.h"
#include "whisper_params.h"

namespace {

void quiet(ggml_log_level, const char*, void*) {}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int bench_whisper(const std::string& model, const std::string& wav) {
  whisper_log_set(quiet, nullptr);
  ggml_log_set(quiet, nullptr);
  if (!load_cpu_backend(std::filesystem::canonical("/proc/self/exe").parent_path())) return std::fprintf(stderr, "no CPU backend beside the program\n"), 1;
  const std::vector<float> pcm = test_audio::read_wav(wav).samples;
  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  whisper_context* ctx = whisper_init_from_file_with_params(model.c_str(), cparams);
  if (!ctx) return std::fprintf(stderr, "cannot load %s\n", model.c_str()), 1;
  const whisper_full_params p = recognition_params();
  const auto t0 = std::chrono::steady_clock::now();
  const int rc = whisper_full(ctx, p, pcm.data(), int(pcm.size()));
  const double s = seconds_since(t0);
  std::string text;
  for (int i = 0; i < whisper_full_n_segments(ctx); ++i) text += whisper_full_get_segment_text(ctx, i);
  whisper_free(ctx);
  if (rc != 0) return std::fprintf(stderr, "whisper_full failed: %d\n", rc), 1;
  std::printf("seconds %.3f\ntext %s\n", s, text.c_str());
  return 0;
}

int bench_silero(const std::string& model, const std::string& wav) {
  const std::vector<float> pcm = test_audio::read_wav(wav).samples;
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "silero-bench"};
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  options.SetInterOpNumThreads(1);
  Ort::Session session(env, model.c_str(), options);
  Ort::AllocatorWithDefaultOptions alloc;
  const std::string out0 = session.GetOutputNameAllocated(0, alloc).get();
  const std::string out1 = session.GetOutputNameAllocated(1, alloc).get();
  const char* in_names[] = {"input", "state", "sr"};
  const char* out_names[] = {out0.c_str(), out1.c_str()};
  Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> input(576, 0.0f), state(256, 0.0f);
  int64_t sr = 16000;
  const std::array<int64_t, 2> ishape{1, 576};
  const std::array<int64_t, 3> sshape{2, 1, 128};
  size_t windows = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int pass = 0; pass < 5; ++pass) {
    for (size_t start = 0; start + 512 <= pcm.size(); start += 512, ++windows) {
      std::copy(input.end() - 64, input.end(), input.begin());
      std::copy(pcm.begin() + long(start), pcm.begin() + long(start + 512), input.begin() + 64);
      std::array<Ort::Value, 3> inputs{
          Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), ishape.data(), ishape.size()),
          Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), sshape.data(), sshape.size()),
          Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, nullptr, 0)};
      auto outputs = session.Run(Ort::RunOptions{nullptr}, in_names, inputs.data(), 3, out_names, 2);
      const float* next = outputs[1].GetTensorData<float>();
      std::copy(next, next + state.size(), state.begin());
    }
  }
  std::printf("windows_per_second %.0f\n", double(windows) / seconds_since(t0));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return std::fprintf(stderr, "usage: speech_bench whisper|silero MODEL WAV\n"), 2;
  // As in the engine: ONNX Runtime keeps no identifier or event store.
  setenv("ORT_DISABLE_TELEMETRY", "1", 1);
  const std::string mode = argv[1];
  try {
    if (mode == "whisper") return bench_whisper(argv[2], argv[3]);
    if (mode == "silero") return bench_silero(argv[2], argv[3]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 2;
}

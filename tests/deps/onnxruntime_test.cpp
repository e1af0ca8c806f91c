// ONNX Runtime: the Silero voice-activity model over jfk.wav in 512-sample
// windows, one intra-op and one inter-op thread, CPU provider only. The same
// test program runs on Linux and, cross-built, on Windows.
#include <onnxruntime_cxx_api.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <string>
#include <vector>

#include "test_audio.h"

namespace {

const std::string FIXTURES = RAVIK_FIXTURES;
constexpr size_t WINDOW = 512;
constexpr size_t CONTEXT = 64;

struct Silero {
  Ort::Env env{ORT_LOGGING_LEVEL_ERROR, "silero-test"};
  Ort::Session session{nullptr};
  std::vector<std::string> output_names;  // the probability first, then the next state

  Silero() {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    options.SetInterOpNumThreads(1);
    // No provider is appended, so the session runs on the CPU provider alone.
    // The path in the system's own form (wide characters on Windows).
    session = Ort::Session(env, std::filesystem::path(FIXTURES + "/silero-v6/silero.onnx").c_str(), options);
    Ort::AllocatorWithDefaultOptions alloc;
    for (size_t i = 0; i < session.GetOutputCount(); ++i)
      output_names.emplace_back(session.GetOutputNameAllocated(i, alloc).get());
  }

  // Speech probability of every full 512-sample window of 16 kHz audio.
  std::vector<float> probabilities(const std::vector<float>& pcm) {
    Ort::MemoryInfo mem = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
    std::vector<float> input(CONTEXT + WINDOW, 0.0f);
    std::vector<float> state(2 * 1 * 128, 0.0f);
    int64_t sr = 16000;
    const std::array<int64_t, 2> input_shape{1, int64_t(CONTEXT + WINDOW)};
    const std::array<int64_t, 3> state_shape{2, 1, 128};
    const char* input_names[] = {"input", "state", "sr"};
    const char* outs[] = {output_names.at(0).c_str(), output_names.at(1).c_str()};
    std::vector<float> out;
    for (size_t start = 0; start + WINDOW <= pcm.size(); start += WINDOW) {
      // The first 64 values carry the end of the previous 576-value input.
      std::copy(input.end() - CONTEXT, input.end(), input.begin());
      std::copy(pcm.begin() + long(start), pcm.begin() + long(start + WINDOW), input.begin() + CONTEXT);
      std::array<Ort::Value, 3> inputs{
          Ort::Value::CreateTensor<float>(mem, input.data(), input.size(), input_shape.data(), input_shape.size()),
          Ort::Value::CreateTensor<float>(mem, state.data(), state.size(), state_shape.data(), state_shape.size()),
          Ort::Value::CreateTensor<int64_t>(mem, &sr, 1, nullptr, 0)};
      std::vector<Ort::Value> outputs =
          session.Run(Ort::RunOptions{nullptr}, input_names, inputs.data(), inputs.size(), outs, 2);
      out.push_back(outputs[0].GetTensorData<float>()[0]);
      const float* next = outputs[1].GetTensorData<float>();
      std::copy(next, next + state.size(), state.begin());
    }
    return out;
  }
};

}  // namespace

TEST(OnnxRuntime, SileroModelHasTheExpectedInterface) {
  Silero silero;
  ASSERT_EQ(silero.session.GetInputCount(), 3u);
  ASSERT_EQ(silero.session.GetOutputCount(), 2u);
  Ort::AllocatorWithDefaultOptions alloc;
  EXPECT_EQ(std::string(silero.session.GetInputNameAllocated(0, alloc).get()), "input");
  EXPECT_EQ(std::string(silero.session.GetInputNameAllocated(1, alloc).get()), "state");
  EXPECT_EQ(std::string(silero.session.GetInputNameAllocated(2, alloc).get()), "sr");
  EXPECT_EQ(silero.session.GetInputTypeInfo(2).GetTensorTypeAndShapeInfo().GetElementType(),
            ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64);
}

TEST(OnnxRuntime, SileroFindsSpeechInJfkAndNoneInSilence) {
  Silero silero;
  const test_audio::Wav wav = test_audio::read_wav(FIXTURES + "/speech/jfk.wav");
  ASSERT_EQ(wav.sample_rate, 16000);
  const std::vector<float> speech = silero.probabilities(wav.samples);
  ASSERT_EQ(speech.size(), wav.samples.size() / WINDOW);
  const size_t voiced = size_t(std::count_if(speech.begin(), speech.end(), [](float p) { return p >= 0.5f; }));
  EXPECT_GT(voiced, speech.size() / 4);  // most of the 11 s is speech

  const std::vector<float> silence = silero.probabilities(std::vector<float>(16000 * 3, 0.0f));
  ASSERT_FALSE(silence.empty());
  EXPECT_LT(*std::max_element(silence.begin(), silence.end()), 0.5f);
}

// The probabilities of the Linux library, to six digits, in speech, in the
// pauses between its phrases and at both ends: another build of the same
// release (the Windows DLL) must compute the same.
TEST(OnnxRuntime, SileroGivesTheSameProbabilitiesOnEverySystem) {
  struct Window {
    size_t index;
    double probability;
  };
  const Window expected[] = {{0, 0.001670},   {20, 0.982173},  {34, 0.996270},  {74, 0.029287},  {114, 0.995552},
                             {154, 0.054312}, {194, 0.999799}, {274, 0.999330}, {330, 0.561027}, {342, 0.876224}};
  Silero silero;
  const std::vector<float> speech = silero.probabilities(test_audio::read_wav(FIXTURES + "/speech/jfk.wav").samples);
  ASSERT_EQ(speech.size(), 343u);
  for (const Window& w : expected) EXPECT_NEAR(speech[w.index], w.probability, 5e-7) << "window " << w.index;
}

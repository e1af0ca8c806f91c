// CTranslate2: an int8 Transformer on the CPU with beam search, created from
// a model folder and released by destroying the translator.
#include <ctranslate2/translator.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

const std::string FIXTURES = RAVIK_FIXTURES;

std::unique_ptr<ctranslate2::Translator> load_translator(const std::string& folder) {
  ctranslate2::models::ModelLoader loader(folder);
  loader.device = ctranslate2::Device::CPU;
  loader.compute_type = ctranslate2::ComputeType::INT8;
  loader.num_replicas_per_device = 1;  // inter_threads
  ctranslate2::ReplicaPoolConfig config;
  const unsigned hw = std::thread::hardware_concurrency();
  config.num_threads_per_replica = hw == 0 ? 2 : std::min(4u, hw);  // intra_threads
  return std::make_unique<ctranslate2::Translator>(loader, config);
}

std::vector<std::string> translate(ctranslate2::Translator& translator, std::vector<std::string> tokens,
                                   bool end_marker = true) {
  if (end_marker) tokens.push_back("</s>");
  ctranslate2::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = 512;
  const std::vector<ctranslate2::TranslationResult> results = translator.translate_batch({tokens}, options);
  EXPECT_EQ(results.size(), 1u);
  std::vector<std::string> out;
  for (const std::string& t : results.at(0).output())
    if (t != "</s>" && t != "<pad>") out.push_back(t);
  return out;
}

}  // namespace

TEST(CTranslate2, TranslatesArabicLettersToLatinWithInt8BeamSearch) {
  auto translator = load_translator(FIXTURES + "/ct2-aren");
  ASSERT_EQ(translator->num_replicas(), 1u);
  const std::vector<std::string> source{"آ", "ت", "ز", "م", "و", "ن"};
  const std::vector<std::string> expected{"a", "t", "z", "m", "o", "n"};
  // This tiny model was trained without a source end marker: given the bare
  // letters it answers exactly. With "</s>" appended (as the engine does for
  // OPUS-MT models) it is outside its training; the first five letters stay,
  // the rest depends on the GEMM backend (Ruy here gives "n e", the MKL
  // build of the official wheel "u n e").
  EXPECT_EQ(translate(*translator, source, false), expected);
  const std::vector<std::string> with_marker = translate(*translator, source);
  ASSERT_GE(with_marker.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(with_marker.begin(), with_marker.begin() + 5),
            std::vector<std::string>(expected.begin(), expected.begin() + 5));

  // Releasing the model is destroying the translator; a new one loads again.
  translator.reset();
  translator = load_translator(FIXTURES + "/ct2-aren");
  EXPECT_EQ(translate(*translator, {"م", "و", "ن"}, false), (std::vector<std::string>{"m", "o", "n"}));
}

TEST(CTranslate2, MissingModelFolderThrowsWithReadableMessage) {
  try {
    load_translator(FIXTURES + "/ct2-aren-missing");
    FAIL() << "expected an exception";
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("ct2-aren-missing"), std::string::npos) << e.what();
  }
}

// SentencePiece: a small model trained here with SentencePiece's trainer (the
// library behind spm_train), then loaded to encode a text into pieces and
// decode the pieces back. Paths are UTF-8 text on every system, and a folder
// whose name is not ASCII holds the model.
#include <sentencepiece_processor.h>
#include <sentencepiece_trainer.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "test_audio.h"

namespace {

std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

TEST(SentencePiece, TrainedModelEncodesIntoPiecesAndDecodesBack) {
  test_audio::ScratchDir dir;
  const std::filesystem::path folder = dir.path / std::filesystem::path(u8"mod\u00e8les \u00fc\u6a21\u578b");
  std::filesystem::create_directory(folder);
  const std::string corpus = utf8(folder / "corpus.txt");
  {
    std::ofstream out(folder / "corpus.txt");
    const char* lines[] = {
        "And so my fellow Americans ask not what your country can do for you",
        "ask what you can do for your country",
        "The quick brown fox jumps over the lazy dog",
        "A translation model reads subword pieces and writes subword pieces",
        "Speech recognition turns sound into words and words into captions",
    };
    for (int i = 0; i < 40; ++i)
      for (const char* l : lines) out << l << "\n";
  }
  const std::string prefix = utf8(folder / "source");
  const auto trained = sentencepiece::SentencePieceTrainer::Train(std::unordered_map<std::string, std::string>{
      {"input", corpus},
      {"model_prefix", prefix},
      {"vocab_size", "60"},
      {"model_type", "unigram"},
      {"character_coverage", "1.0"},
  });
  ASSERT_TRUE(trained.ok()) << trained.ToString();
  ASSERT_TRUE(std::filesystem::is_regular_file(folder / "source.model"));

  sentencepiece::SentencePieceProcessor sp;
  const auto status = sp.Load(prefix + ".model");
  ASSERT_TRUE(status.ok()) << status.ToString();
  EXPECT_EQ(sp.GetPieceSize(), 60);

  const std::string text = "ask not what your country can do for you";
  std::vector<std::string> pieces;
  ASSERT_TRUE(sp.Encode(text, &pieces).ok());
  EXPECT_GT(pieces.size(), 1u);
  EXPECT_LT(pieces.size(), text.size());  // pieces are longer than single characters
  EXPECT_EQ(pieces.front().rfind("\xE2\x96\x81", 0), 0u);  // words start with U+2581

  std::string back;
  ASSERT_TRUE(sp.Decode(pieces, &back).ok());
  EXPECT_EQ(back, text);
}

TEST(SentencePiece, MissingModelFileReportsAnError) {
  sentencepiece::SentencePieceProcessor sp;
  EXPECT_FALSE(sp.Load("/nonexistent/source.spm").ok());
}

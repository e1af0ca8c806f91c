// SentencePiece: a small model trained here with Debian's spm_train, then
// loaded to encode a text into pieces and decode the pieces back.
#include <sentencepiece_processor.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "test_audio.h"

TEST(SentencePiece, TrainedModelEncodesIntoPiecesAndDecodesBack) {
  test_audio::ScratchDir dir;
  const std::string corpus = (dir.path / "corpus.txt").string();
  {
    std::ofstream out(corpus);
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
  const std::string prefix = (dir.path / "source").string();
  const std::string cmd = "spm_train --input=" + corpus + " --model_prefix=" + prefix +
                          " --vocab_size=60 --model_type=unigram --character_coverage=1.0 > " +
                          (dir.path / "train.log").string() + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;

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

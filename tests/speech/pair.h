// A translation pack folder made from the tiny Arabic-to-Latin CTranslate2
// fixture and two character-level SentencePiece models trained with
// spm_train, so that encoding yields exactly the fixture's tokens.
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

namespace speech_tests {

namespace fs = std::filesystem;

// The fixture's source letters; "آتزمون" translates to "atzmone".
extern const std::vector<std::string> ARABIC;
// The names of the files a pair pack holds.
extern const std::vector<std::string> PAIR_FILES;

struct PairPack {
    testing_support::TempDir dir;
    fs::path folder = dir / "ar-en";
    PairPack();
};

std::string repeat(const std::vector<std::string>& letters, size_t count);

}  // namespace speech_tests

/*
 * Builds a translation pack folder for tests from ready fixture files and two freshly trained
 * character models. The constructor copies the fixture files, trains a source model on the Arabic
 * letters and a target model on a to z, then moves both into the pack. A separate helper makes
 * text of a chosen length by cycling through a list of letters.
 */
#include "pair.h"

#include <fstream>

namespace speech_tests {

const std::vector<std::string> ARABIC{"آ", "ت", "ز", "م", "و", "ن"};
const std::vector<std::string> PAIR_FILES{"model.bin", "source_vocabulary.txt", "target_vocabulary.txt", "source.spm",
                                          "target.spm"};

namespace {

// The vocabulary is three larger than the letter count, for SentencePiece's unknown, start and end
// pieces.
void train(const fs::path& folder, const std::string& name, const std::vector<std::string>& letters) {
    const fs::path corpus = folder / (name + ".txt");
    {
        // The inner scope closes the corpus, so it is fully written before spm_train reads it.
        std::ofstream out(corpus);
        for (size_t shift = 0; shift < letters.size(); ++shift) {
            // Each line starts one letter later: a, b, c give abc, bca, cab.
            for (size_t i = 0; i < letters.size(); ++i) out << letters[(i + shift) % letters.size()];
            out << "\n";
        }
    }
    // Without the dummy prefix no "▁" piece is added: the letters are the pieces.
    testing_support::run_tool({"spm_train", "--input=" + corpus.string(), "--model_prefix=" + (folder / name).string(),
                               "--model_type=char", "--vocab_size=" + std::to_string(letters.size() + 3),
                               "--character_coverage=1.0", "--add_dummy_prefix=false",
                               "--normalization_rule_name=identity"});
    fs::rename(folder / (name + ".model"), folder / (name + ".spm"));
}

}  // namespace

PairPack::PairPack() {
    fs::create_directories(folder);
    for (const char* name : {"model.bin", "source_vocabulary.txt", "target_vocabulary.txt"})
        fs::copy_file(testing_support::FIXTURES / "ct2-aren" / name, folder / name);
    train(dir.path, "source", ARABIC);
    std::vector<std::string> latin;
    for (char c = 'a'; c <= 'z'; ++c) latin.emplace_back(1, c);
    train(dir.path, "target", latin);
    // Only the models move; corpora and spm_train's vocabulary files stay outside the pack.
    fs::rename(dir / "source.spm", folder / "source.spm");
    fs::rename(dir / "target.spm", folder / "target.spm");
}

// An empty list is allowed only with a count of 0, since the index is taken modulo its size.
std::string repeat(const std::vector<std::string>& letters, size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += letters[i % letters.size()];
    return text;
}

}  // namespace speech_tests

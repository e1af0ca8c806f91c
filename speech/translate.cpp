// Translation: SentencePiece cuts each text into pieces, CTranslate2
// translates them in chunks, and the target model joins the pieces again.
#include <ctranslate2/translator.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <thread>

#include "packs/packs.h"
#include "speech/speech.h"

namespace ravik {

namespace {

std::unique_ptr<sentencepiece::SentencePieceProcessor> subword_model(const fs::path& path) {
    auto model = std::make_unique<sentencepiece::SentencePieceProcessor>();
    const auto loaded = model->Load(utf8_path(path));
    if (!loaded.ok()) throw Failure(loaded.ToString());
    return model;
}

// The model's files, opened through the system's own form of their paths
// (CTranslate2's own reader opens a narrow path, the ANSI code page's on
// Windows).
struct ModelFolder : ctranslate2::models::ModelReader {
    fs::path folder;
    explicit ModelFolder(fs::path f) : folder(std::move(f)) {}
    std::string get_model_id() const override { return utf8_path(folder); }
    std::unique_ptr<std::istream> get_file(const std::string& filename, const bool binary) override {
        const auto mode = binary ? std::ios_base::in | std::ios_base::binary : std::ios_base::in;
        auto stream = std::make_unique<std::ifstream>(folder / os_path(filename), mode);
        if (!*stream) return nullptr;
        return stream;
    }
};

// Drops the model's weights and cached buffers ahead of the translator itself.
struct Translator {
    std::unique_ptr<ctranslate2::Translator> pool;
    explicit Translator(const fs::path& folder) {
        ctranslate2::models::ModelLoader loader(std::make_shared<ModelFolder>(folder));
        loader.device = ctranslate2::Device::CPU;
        loader.compute_type = ctranslate2::ComputeType::INT8;
        loader.num_replicas_per_device = 1;  // inter_threads
        ctranslate2::ReplicaPoolConfig config;
        config.num_threads_per_replica = size_t(speech_threads(std::thread::hardware_concurrency()));  // intra_threads
        pool = std::make_unique<ctranslate2::Translator>(loader, config);
    }
    ~Translator() {
        if (!pool) return;
        pool->detach_models();
        pool->clear_cache();
    }
    Translator(const Translator&) = delete;
    Translator& operator=(const Translator&) = delete;

    std::vector<std::string> run(const std::vector<std::string>& tokens) {
        ctranslate2::TranslationOptions options;
        options.beam_size = 4;
        options.max_decoding_length = 512;
        const std::vector<ctranslate2::TranslationResult> results = pool->translate_batch({tokens}, options);
        std::vector<std::string> out;
        for (const std::string& token : results.at(0).output())
            if (token != "</s>" && token != "<pad>") out.push_back(token);
        return out;
    }
};

std::string decoded(const sentencepiece::SentencePieceProcessor& model, const std::vector<std::string>& pieces) {
    std::string text;
    const auto done = model.Decode(pieces, &text);
    if (!done.ok()) throw Failure(done.ToString());
    return text;
}

}  // namespace

std::vector<std::vector<std::string>> translation_chunks(const std::vector<std::string>& pieces) {
    std::vector<std::vector<std::string>> chunks;
    for (size_t at = 0; at < pieces.size(); at += TRANSLATE_CHUNK) {
        const size_t end = std::min(pieces.size(), at + TRANSLATE_CHUNK);
        std::vector<std::string> chunk(pieces.begin() + long(at), pieces.begin() + long(end));
        chunk.push_back("</s>");
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

std::vector<Segment> translate(const std::vector<Segment>& segments, const std::string& pair) {
    return translate_with(segments, require(pair));
}

std::vector<Segment> translate_with(const std::vector<Segment>& segments, const fs::path& pack_folder) {
    const auto source = subword_model(pack_folder / "source.spm");
    const auto target = subword_model(pack_folder / "target.spm");
    Translator translator(pack_folder);
    std::vector<Segment> result;
    result.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        check();
        std::vector<std::string> pieces;
        const auto encoded = source->Encode(segments[i].text, &pieces);
        if (!encoded.ok()) throw Failure(encoded.ToString());
        std::string text;
        bool first = true;
        for (const auto& chunk : translation_chunks(pieces)) {
            if (!first) text += " ";
            text += decoded(*target, translator.run(chunk));
            first = false;
        }
        Segment translated = segments[i];
        translated.text = text;
        result.push_back(translated);
        status("Translating", double(i + 1) / double(segments.size()));
    }
    return result;
}

}  // namespace ravik

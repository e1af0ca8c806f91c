// Translation: SentencePiece cuts each text into pieces, CTranslate2
// translates them in chunks, and the target model joins the pieces again.
#include <ctranslate2/translator.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <exception>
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

// Drops the model's weights and cached buffers ahead of the translator itself.
struct Translator {
    std::unique_ptr<ctranslate2::Translator> pool;
    std::set<std::string> special;
    Translator(const TranslationModel& model) : special(model.special) {
        ctranslate2::models::ModelLoader loader(model.reader);
        loader.device = ctranslate2::Device::CPU;
        loader.compute_type = ctranslate2::ComputeType::INT8;
        loader.num_replicas_per_device = 1;  // inter_threads
        ctranslate2::ReplicaPoolConfig config;
        config.num_threads_per_replica = size_t(speech_threads(std::thread::hardware_concurrency()));  // intra_threads
        // The model is loaded on a thread of its own that ends with the
        // load: the OpenMP workers the load starts end with it. Left idle
        // beside the translating ones, they made OpenMP count more threads
        // than processors on a machine of 4, and then its workers sleep at
        // every barrier instead of waiting briefly: 6 times as slow.
        std::exception_ptr failed;
        std::thread loading([&] {
            try {
                pool = std::make_unique<ctranslate2::Translator>(loader, config);
            } catch (...) {
                failed = std::current_exception();
            }
        });
        loading.join();
        // What the load read and built the model from, before translating.
        return_free_memory();
        if (failed) std::rethrow_exception(failed);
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
            if (!special.contains(token)) out.push_back(token);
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

std::vector<std::vector<std::string>> translation_chunks(const std::vector<std::string>& pieces,
                                                         const std::vector<std::string>& prefix) {
    std::vector<std::vector<std::string>> chunks;
    for (size_t at = 0; at < pieces.size(); at += TRANSLATE_CHUNK) {
        const size_t end = std::min(pieces.size(), at + TRANSLATE_CHUNK);
        std::vector<std::string> chunk(prefix);
        chunk.insert(chunk.end(), pieces.begin() + long(at), pieces.begin() + long(end));
        chunk.push_back("</s>");
        chunks.push_back(std::move(chunk));
    }
    return chunks;
}

std::vector<Segment> translate(const std::vector<Segment>& segments, const std::string& pair) {
    return translate_with(segments, require(pair), pair);
}

std::vector<Segment> translate_with(const std::vector<Segment>& segments, const fs::path& pack_folder,
                                    const std::string& pair) {
    TranslationModel model = translation_model(pack_folder, pair);
    // T5 cuts and joins with one SentencePiece model: it is loaded once.
    const std::shared_ptr<sentencepiece::SentencePieceProcessor> source = subword_model(model.source_spm);
    const std::shared_ptr<sentencepiece::SentencePieceProcessor> target =
        model.target_spm == model.source_spm ? source : subword_model(model.target_spm);
    for (int id = 0; id < target->GetPieceSize(); ++id)
        if (target->IsControl(id)) model.special.insert(target->IdToPiece(id));
    // The task prefix is cut on its own, so that each chunk of a long text
    // starts with it; its last piece ends at the space before the text.
    std::vector<std::string> prefix;
    if (!model.prefix.empty()) {
        const auto encoded = source->Encode(model.prefix, &prefix);
        if (!encoded.ok()) throw Failure(encoded.ToString());
    }
    Translator translator(model);
    std::vector<Segment> result;
    result.reserve(segments.size());
    for (size_t i = 0; i < segments.size(); ++i) {
        check();
        std::vector<std::string> pieces;
        const auto encoded = source->Encode(segments[i].text, &pieces);
        if (!encoded.ok()) throw Failure(encoded.ToString());
        std::string text;
        bool first = true;
        for (const auto& chunk : translation_chunks(pieces, prefix)) {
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

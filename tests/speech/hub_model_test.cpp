// Translation models as the model hub publishes them: the tiny Marian
// fixture against its conversion by CTranslate2's own converter, damaged
// copies of it, and the real t5-small.
#include <fstream>

#include "packs/packs.h"
#include "speech/speech.h"
#include "support/capture.h"
#include "support/installation.h"
#include "support/support.h"

using namespace ravik;
using testing_support::CaptureStdout;
using testing_support::TempDir;

namespace {

// Tests translation models laid out as on the model hub in three ways: against a reference
// conversion, with the weights rewritten in other layouts and number formats, and with damaged
// copies whose failure text is compared. The fixtures are only read; a test that changes files
// works on a copy in a temporary folder. Safetensors splits a weights file into header and data,
// and its write method builds a consistent file again from chosen tensors, so a rewritten
// checkpoint differs only where the test wants it to. Translations go through quietly, which
// captures what they print.
const fs::path MARIAN = testing_support::FIXTURES / "marian-tiny";

// Binary mode matters on Windows, where text mode would change line ends and stop at a 0x1A byte.
// A file that cannot be opened gives an empty string, not an error.
std::string bytes_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces the whole file, so shorter content leaves no old tail. The case of the cut file depends
// on this: it writes back over the file it has just read.
void write_bytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

std::string model_binary(const TranslationModel& model) { return model_file(model, "model.bin"); }

// A copy of the Marian fixture's hub files in `folder`, writable (the
// fixtures are read-only, and Windows replaces no read-only file).
fs::path hub_copy(const fs::path& folder) {
    fs::create_directories(folder);
    for (const auto& entry : fs::directory_iterator(MARIAN / "hub")) {
        const fs::path copy = folder / entry.path().filename();
        // Without an overwrite option copy_file throws when the target exists, so each call needs
        // a folder that holds none of these names yet.
        fs::copy_file(entry.path(), copy);
        // The add option joins these bits to the ones the copy has; the default would replace them
        // all.
        fs::permissions(copy, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add);
    }
    return folder;
}

// The safetensors file as its header and data, to be rewritten.
struct Safetensors {
    // The ordered type keeps the tensors in the order of the file. A plain JSON object would sort
    // the names and so change the order in which write lays out the data.
    nlohmann::ordered_json header;
    std::string data;

    // The file is an eight-byte little-endian length, a JSON header of that many bytes, then the
    // data of all tensors.
    explicit Safetensors(const fs::path& path) {
        const std::string bytes = bytes_of(path);
        uint64_t n = 0;
        // Goes from the highest byte down, so the result does not depend on the machine's byte
        // order: 10 02 followed by six zero bytes gives 0x0210, or 528. The cast keeps bytes above
        // 127 from becoming negative.
        for (int i = 7; i >= 0; --i) n = (n << 8) | uint8_t(bytes[size_t(i)]);
        header = nlohmann::ordered_json::parse(bytes.substr(8, n));
        // The offsets in the header count from the end of the header, so with the first 8 + n
        // bytes gone they index `data` directly.
        data = bytes.substr(8 + n);
    }
    // The offsets are a half-open range: {16, 48} means the 32 bytes from position 16. An unknown
    // name throws.
    std::string tensor(const std::string& name) const {
        const auto& o = header.at(name).at("data_offsets");
        return data.substr(o[0].get<size_t>(), o[1].get<size_t>() - o[0].get<size_t>());
    }
    // Writes the tensors `names` (all when empty), `recode` applied to each.
    void write(const fs::path& path, const std::vector<std::string>& names = {},
               const std::function<void(nlohmann::ordered_json&, std::string&)>& recode = {}) const {
        nlohmann::ordered_json out = nlohmann::ordered_json::object();
        std::string body;
        for (const auto& [name, value] : header.items()) {
            // The metadata entry has no data_offsets, so tensor() would throw on it. It is left
            // out of the written file.
            if (name == "__metadata__") continue;
            if (!names.empty() && std::find(names.begin(), names.end(), name) == names.end()) continue;
            nlohmann::ordered_json t = value;
            std::string bytes = tensor(name);
            if (recode) recode(t, bytes);
            // Set after `recode`, which may change the number of bytes. The offsets follow what is
            // already in `body`: tensors of 16 and 8 bytes get {0, 16} and {16, 24}, whatever they
            // had in the source.
            t["data_offsets"] = {body.size(), body.size() + bytes.size()};
            out[name] = t;
            body += bytes;
        }
        const std::string text = out.dump();
        std::string length(8, '\0');
        // The reverse of the constructor's loop: a header of 528 bytes is written as 10 02 and six
        // zero bytes.
        for (int i = 0; i < 8; ++i) length[size_t(i)] = char((text.size() >> (8 * i)) & 0xff);
        write_bytes(path, length + text + body);
    }
};

// The names come in header order, without the metadata entry, ready to be passed to write().
std::vector<std::string> names_of(const Safetensors& s) {
    std::vector<std::string> names;
    for (const auto& [name, value] : s.header.items())
        if (name != "__metadata__") names.push_back(name);
    return names;
}

// The times are zero because only the text is compared. The order is that of sentences.json, so
// result i can be checked against the German text of entry i.
std::vector<Segment> english() {
    const Json sentences = Json::parse(bytes_of(MARIAN / "sentences.json"));
    std::vector<Segment> segments;
    for (const auto& s : sentences) segments.push_back({0, 0, s["en"].get<std::string>()});
    return segments;
}

std::vector<std::string> texts(const std::vector<Segment>& segments) {
    std::vector<std::string> out;
    for (const auto& s : segments) out.push_back(s.text);
    return out;
}

// The capture is made before the translation and lasts until the function returns. A failure of
// translate_with passes through to the caller, which the test of damaged checkpoints needs.
std::vector<Segment> quietly(const std::vector<Segment>& segments, const fs::path& folder, const std::string& pair) {
    CaptureStdout capture;
    auto out = translate_with(segments, folder, pair);
    capture.text();
    return out;
}

}  // namespace

TEST(HubModel, MarianFilesGiveTheConvertersModelByteForByte) {
    // Rounded weights could not equal the reference byte for byte, so quantizing is off here.
    const TranslationModel model = translation_model(MARIAN / "hub", "en-de", /*quantize=*/false);
    // EXPECT_TRUE on a comparison keeps a failure short; EXPECT_EQ would print both binaries.
    EXPECT_TRUE(model_binary(model) == bytes_of(MARIAN / "ct2" / "model.bin"));
    EXPECT_TRUE(same_json(Json::parse(model_file(model, "shared_vocabulary.json")),
                          Json::parse(bytes_of(MARIAN / "ct2" / "shared_vocabulary.json"))));
    EXPECT_TRUE(same_json(Json::parse(model_file(model, "config.json")),
                          Json::parse(bytes_of(MARIAN / "ct2" / "config.json"))));
    EXPECT_EQ(model.source_spm, MARIAN / "hub" / "source.spm");
    EXPECT_EQ(model.target_spm, MARIAN / "hub" / "target.spm");
    EXPECT_EQ(model.prefix, "");
    // The padding token starts the decoder and is no word of the output; the
    // unknown token stays, so that what the model could not spell shows.
    EXPECT_TRUE(model.special.contains("</s>") && model.special.contains("<pad>"));
    EXPECT_FALSE(model.special.contains("<unk>"));
}

TEST(HubModel, MarianFilesTranslateAsTheirConversionDoes) {
    TempDir dir;
    const fs::path ct2 = dir / "ct2";
    fs::copy(MARIAN / "ct2", ct2);
    // The conversion folder has no tokenizer models (copy_file would throw if it had), so both
    // sides get the same two from the hub folder.
    fs::copy_file(MARIAN / "hub" / "source.spm", ct2 / "source.spm");
    fs::copy_file(MARIAN / "hub" / "target.spm", ct2 / "target.spm");
    const auto segments = english();
    const auto from_hub = texts(quietly(segments, MARIAN / "hub", "en-de"));
    const auto from_ct2 = texts(quietly(segments, ct2, "en-de"));
    EXPECT_EQ(from_hub, from_ct2);
    // int8 rounding costs so small a model some sentences, not most.
    const Json sentences = Json::parse(bytes_of(MARIAN / "sentences.json"));
    size_t right = 0;
    for (size_t i = 0; i < sentences.size(); ++i) right += from_hub[i] == sentences[i]["de"].get<std::string>();
    // The comparison above would also pass if both sides were equally wrong; this one looks at the
    // real translations. The division rounds down, so 4 right ones are enough for 9 sentences.
    EXPECT_GE(right, sentences.size() / 2) << right;
}

TEST(HubModel, ShardedAndHalfPrecisionWeightsAreRead) {
    TempDir dir;
    const Safetensors weights(MARIAN / "hub" / "model.safetensors");
    const auto names = names_of(weights);
    const auto reference = model_binary(translation_model(MARIAN / "hub", "en-de", false));

    // Two shards and their index, as the hub publishes large models.
    const fs::path sharded = hub_copy(dir / "sharded");
    // With the single file gone, the weights can only come from the shards.
    fs::remove(sharded / "model.safetensors");
    // An odd number of tensors leaves the larger half to the second shard: 5 names split into 2
    // and 3.
    const std::vector<std::string> first(names.begin(), names.begin() + long(names.size() / 2));
    const std::vector<std::string> second(names.begin() + long(names.size() / 2), names.end());
    weights.write(sharded / "model-00001-of-00002.safetensors", first);
    weights.write(sharded / "model-00002-of-00002.safetensors", second);
    Json map = Json::object();
    for (const auto& n : first) map[n] = "model-00001-of-00002.safetensors";
    for (const auto& n : second) map[n] = "model-00002-of-00002.safetensors";
    write_bytes(sharded / "model.safetensors.index.json", Json{{"metadata", Json::object()}, {"weight_map", map}}.dump());
    EXPECT_TRUE(model_binary(translation_model(sharded, "en-de", false)) == reference);

    // bfloat16 keeps the top half of each float32: widened back, the values
    // are the float32 ones with the low half cleared.
    const fs::path half = hub_copy(dir / "bf16");
    const auto to_bf16 = [](nlohmann::ordered_json& t, std::string& bytes) {
        t["dtype"] = "BF16";
        std::string out;
        // In a little-endian float32 the top half is bytes 2 and 3: 1.0 is stored as 00 00 80 3F
        // and keeps 80 3F. The number of elements stays the same, so the shape needs no change.
        for (size_t i = 0; i < bytes.size(); i += 4) out += bytes.substr(i + 2, 2);
        bytes = out;
    };
    weights.write(half / "model.safetensors", {}, to_bf16);
    const fs::path cleared = hub_copy(dir / "cleared");
    weights.write(cleared / "model.safetensors", {}, [](nlohmann::ordered_json&, std::string& bytes) {
        // For example DB 0F 49 40 (3.1415927) becomes 00 00 49 40 (3.140625), the value its
        // bfloat16 form widens to.
        for (size_t i = 0; i < bytes.size(); i += 4) bytes[i] = bytes[i + 1] = 0;
    });
    EXPECT_TRUE(model_binary(translation_model(half, "en-de", false)) ==
                model_binary(translation_model(cleared, "en-de", false)));
    EXPECT_EQ(quietly({{0, 0, "A new security key has been added."}}, half, "en-de").size(), 1u);
}

TEST(HubModel, CheckpointsThatCannotBeUsedFailClearlyAndInstallNothing) {
    const Safetensors weights(MARIAN / "hub" / "model.safetensors");
    const Json config = Json::parse(bytes_of(MARIAN / "hub" / "config.json"));
    const std::string lost = "model.decoder.layers.1.fc2.weight";
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> damage;
        std::string message;
    };
    const std::vector<Case> cases{
        {"unknown architecture",
         [&](const fs::path& f) {
             Json c = config;
             c["model_type"] = "bert";
             write_bytes(f / "config.json", c.dump());
         },
         "models of type \"bert\" are not supported (T5 and Marian models are)."},
        {"a key the architecture needs",
         [&](const fs::path& f) {
             Json c = config;
             c.erase("d_model");
             write_bytes(f / "config.json", c.dump());
         },
         "its config.json lacks \"d_model\"."},
        {"a missing tensor",
         [&](const fs::path& f) {
             auto names = names_of(weights);
             names.erase(std::find(names.begin(), names.end(), lost));
             weights.write(f / "model.safetensors", names);
         },
         "its weights lack \"" + lost + "\"."},
        {"integer weights",
         [&](const fs::path& f) {
             weights.write(f / "model.safetensors", {}, [&](nlohmann::ordered_json& t, std::string& bytes) {
                 // I32 and F32 are both four bytes wide, so shape, length and offsets still agree
                 // and the type is the only thing wrong.
                 if (t["shape"].size() == 2 && t["shape"][0] == 128) {
                     t["dtype"] = "I32";
                     bytes.assign(bytes.size(), '\0');
                 }
             });
         },
         "is stored as I32; only F32, F16 and BF16 weights can be read."},
        {"a cut file",
         [&](const fs::path& f) {
             const std::string bytes = bytes_of(f / "model.safetensors");
             // The header stays as it was, so the tensor that reaches the end of the data now
             // claims bytes that are gone.
             write_bytes(f / "model.safetensors", bytes.substr(0, bytes.size() - 100));
         },
         "describes \"model.shared.weight\" wrongly."},
        {"no weights",
         [&](const fs::path& f) { fs::remove(f / "model.safetensors"); },
         "it has no model.safetensors."},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const fs::path folder = hub_copy(dir / "pack");
        c.damage(folder);
        const std::string failure = testing_support::failure_of([&] { check_translation_pack(folder); });
        EXPECT_EQ(failure.rfind("The translation model cannot be used: ", 0), 0u) << c.name << ": " << failure;
        EXPECT_NE(failure.find(c.message), std::string::npos) << c.name << ": " << failure;
        // Translating with the damaged folder must fail with the very text that the check of the
        // pack gave.
        EXPECT_EQ(testing_support::failure_of([&] { quietly({{0, 0, "A key."}}, folder, "en-de"); }), failure)
            << c.name;
    }
}

// The real t5-small as the hub publishes it: one model for three pairs,
// each chosen by the task prefix that its config.json names.
TEST(HubModel, T5TranslatesEachOfItsPairsWithItsOwnPrefix) {
    const std::vector<Segment> english{{1.5, 3.25, "The house is wonderful."}, {4.0, 6.5, "I like to read books."}};
    const std::map<std::string, std::vector<std::string>> expected{
        {"en-de", {"Das Haus ist wunderbar.", "Ich mag Bücher lesen."}},
        {"en-fr", {"La maison est merveilleuse.", "J'aime lire des livres."}},
        {"en-ro", {"Casa este minunată.", "Îmi place să citesc cărţi."}},
    };
    // `german` holds the expected sentences of the pair at hand, French and Romanian included.
    for (const auto& [pair, german] : expected) {
        const auto out = quietly(english, testing_support::T5_MODEL, pair);
        EXPECT_EQ(texts(out), german) << pair;
        ASSERT_EQ(out.size(), english.size());
        for (size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].start, english[i].start);
            EXPECT_EQ(out[i].end, english[i].end);
        }
    }
    const TranslationModel de = translation_model(testing_support::T5_MODEL, "en-de");
    EXPECT_EQ(de.prefix, "translate English to German: ");
    EXPECT_EQ(de.source_spm, testing_support::T5_MODEL / "spiece.model");
    // Every sentinel of T5's vocabulary is a special token, dropped from the
    // output; the vocabulary covers the model's 32128 embeddings.
    for (const std::string token : {"</s>", "<pad>", "<extra_id_0>", "<extra_id_99>", "<extra_id_127>"})
        EXPECT_TRUE(de.special.contains(token)) << token;
    EXPECT_FALSE(de.special.contains("<unk>"));
    EXPECT_EQ(Json::parse(model_file(de, "shared_vocabulary.json")).size(), 32128u);
    // The pair must be one of the model's tasks.
    EXPECT_EQ(testing_support::failure_of([&] { translation_model(testing_support::T5_MODEL, "en-es"); }),
              "This translation model has no task for the pair en-es.");
    // A task counts in one direction only: en-de is accepted above, de-en is not.
    EXPECT_EQ(testing_support::failure_of([&] { translation_model(testing_support::T5_MODEL, "de-en"); }),
              "This translation model has no task for the pair de-en.");
}

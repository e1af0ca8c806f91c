// Translation models as the model hub publishes them (config.json, the
// weights in safetensors files, SentencePiece models), turned into the model
// CTranslate2 loads: its model.bin, config.json and vocabulary, generated
// while CTranslate2 reads them. The weights are read one row at a time and
// quantized to int8 on the way, so the process never holds a float copy of
// the model, and nothing is written to disk.
//
// The layout is the one CTranslate2's own converter writes (binary version 6,
// TransformerSpec revision 7); the T5 and Marian mappings follow its
// transformers converter.
#include <ctranslate2/models/model_reader.h>
#include <sentencepiece_processor.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <map>
#include <sstream>

#include "speech/speech.h"

namespace ravik {

namespace {

// Throws Failure with one common lead, and being noreturn lets functions such as Checkpoint::get
// end on it without a return. Where a general catch for std::exception follows, a catch for
// Failure stands before it and rethrows, so that the exact message given here reaches the user.
[[noreturn]] void unreadable(const std::string& what) { throw Failure("The translation model cannot be used: " + what); }

// ---- The checkpoint: tensors in one or more safetensors files.

struct Tensor {
    std::string name;
    size_t file = 0;  // index into Checkpoint::files
    // Past read_safetensors this is "F32", "F16" or "BF16" and nothing else; item_size() and
    // RowReader rely on that.
    std::string dtype;
    std::vector<int64_t> shape;
    uint64_t offset = 0;  // of the first byte, from the start of the file

    // A vector is one row.
    int64_t rows() const { return shape.size() < 2 ? 1 : shape[0]; }
    // The product of all dimensions but the first, or the whole length of a vector: {1536, 512}
    // has 512 columns, {512} is one row of 512, and a scalar with no dimensions is one row of one
    // value.
    int64_t columns() const {
        int64_t n = 1;
        for (size_t i = shape.size() < 2 ? 0 : 1; i < shape.size(); ++i) n *= shape[i];
        return n;
    }
    size_t item_size() const { return dtype == "F32" ? 4 : 2; }
};

// The plan's Rows point at the Tensor objects in this map, so the map has to be complete before a
// plan is built on it and must not lose entries afterwards.
struct Checkpoint {
    std::vector<fs::path> files;
    std::map<std::string, Tensor> tensors;

    const Tensor* find(const std::string& name) const {
        const auto it = tensors.find(name);
        return it == tensors.end() ? nullptr : &it->second;
    }
    const Tensor& get(const std::string& name) const {
        if (const Tensor* t = find(name)) return *t;
        unreadable("its weights lack \"" + name + "\".");
    }
    // The first of `names` that the checkpoint holds.
    const Tensor& first(std::initializer_list<std::string> names) const {
        // The order of the names is the order of preference: callers put a stack's own tensor
        // first and the shared one after it. The error names the first choice.
        for (const auto& name : names)
            if (const Tensor* t = find(name)) return *t;
        unreadable("its weights lack \"" + *names.begin() + "\".");
    }
};

// Builds the number from the last byte down, so the result does not depend on the machine's byte
// order: the bytes 10 01 followed by six zeros give 0x0110, which is 272.
uint64_t little_endian(const unsigned char* b) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
    return v;
}

// Reads only the header of one file: eight bytes of length, then that much JSON, which gives each
// tensor's type, shape and place. The weights stay on disk until RowReader fetches them. Calls add
// up in the same checkpoint; a tensor name met again replaces the earlier entry.
void read_safetensors(Checkpoint& checkpoint, const fs::path& path) {
    const std::string file_name = utf8_path(path.filename());
    std::ifstream in(path, std::ios::binary);
    if (!in) unreadable(file_name + " cannot be opened.");
    std::error_code ec;
    const uint64_t file_size = fs::file_size(path, ec);
    unsigned char length[8];
    if (ec || !in.read(reinterpret_cast<char*>(length), 8)) unreadable(file_name + " is not a safetensors file.");
    const uint64_t header_size = little_endian(length);
    // The format itself caps the header at 100 MB.
    if (header_size > 100'000'000 || 8 + header_size > file_size) unreadable(file_name + " is not a safetensors file.");
    // The size was checked against the cap and the file's length first, so a damaged length cannot
    // ask for an enormous string, and 8 + header_size cannot wrap around.
    std::string header(header_size, '\0');
    in.read(header.data(), std::streamsize(header_size));
    // With exceptions switched off, the parser reports bad JSON as a discarded value. The stream
    // is tested along with it, since a short read would leave zeros at the end of the header.
    const auto json = nlohmann::json::parse(header, nullptr, false);
    if (!in || json.is_discarded() || !json.is_object()) unreadable(file_name + " is not a safetensors file.");
    const size_t index = checkpoint.files.size();
    checkpoint.files.push_back(path);
    for (const auto& [name, value] : json.items()) {
        // This entry holds free text about the file, not a tensor, so it has no dtype, shape or
        // offsets to read.
        if (name == "__metadata__") continue;
        Tensor t;
        t.name = name;
        t.file = index;
        // A missing key or a value of the wrong type makes the JSON library throw, and so do the
        // checks below; both end in the one message that the tensor is described wrongly. The
        // message about an unsupported type is a Failure and passes through unchanged.
        try {
            t.dtype = value.at("dtype").get<std::string>();
            t.shape = value.at("shape").get<std::vector<int64_t>>();
            const auto offsets = value.at("data_offsets").get<std::vector<uint64_t>>();
            if (offsets.size() != 2 || offsets[1] < offsets[0]) throw std::runtime_error("offsets");
            if (t.dtype != "F32" && t.dtype != "F16" && t.dtype != "BF16")
                unreadable("\"" + name + "\" is stored as " + t.dtype + "; only F32, F16 and BF16 weights can be read.");
            // The product is kept at 2^40 or below by dividing before multiplying, so it cannot
            // overflow: with a count of 2^30 so far, the next dimension may be at most 1024. Zero
            // dimensions are refused, which also keeps the divisor from becoming zero.
            uint64_t count = 1;
            for (const int64_t d : t.shape) {
                if (d <= 0 || uint64_t(d) > (uint64_t(1) << 40) / count) throw std::runtime_error("shape");
                count *= uint64_t(d);
            }
            // The byte range must fit the shape exactly: an F16 tensor of {32128, 512} has
            // 16,449,536 values and so must span 32,899,072 bytes. RowReader computes row
            // positions from the shape alone and depends on this.
            if (offsets[1] - offsets[0] != count * t.item_size()) throw std::runtime_error("size");
            // The header counts offsets from the end of itself. They are stored from the start of
            // the file, so that a read can seek directly: with a header of 1000 bytes, offset 0
            // becomes 1008.
            t.offset = 8 + header_size + offsets[0];
            if (8 + header_size + offsets[1] > file_size) throw std::runtime_error("size");
        } catch (const Failure&) {
            throw;
        } catch (const std::exception&) {
            unreadable(file_name + " describes \"" + name + "\" wrongly.");
        }
        checkpoint.tensors[name] = std::move(t);
    }
}

// A single model.safetensors takes precedence, and the index is then not looked at. With an index,
// only the file names are taken from it; which tensor lies where comes from each shard's own
// header, so a tensor the index promises but no shard holds is noticed only when a builder asks
// for it.
Checkpoint read_checkpoint(const fs::path& folder) {
    Checkpoint checkpoint;
    if (fs::exists(folder / "model.safetensors")) {
        read_safetensors(checkpoint, folder / "model.safetensors");
        return checkpoint;
    }
    // Sharded weights: the index names the file of every tensor.
    const fs::path index = folder / "model.safetensors.index.json";
    if (!fs::exists(index)) unreadable("it has no model.safetensors.");
    Json map;
    try {
        map = read_json_file(index, "model.safetensors.index.json").at("weight_map");
    } catch (const Failure&) {
        throw;
    } catch (const std::exception&) {
        unreadable("model.safetensors.index.json has no weight map.");
    }
    std::vector<std::string> shards;
    for (const auto& [name, file] : map.items()) {
        if (!file.is_string()) unreadable("model.safetensors.index.json has no weight map.");
        // The name is joined to the model's folder below, so it has to be a bare file name; the
        // separators of both path styles are refused on every platform.
        const std::string shard = file.get<std::string>();
        if (shard.empty() || shard.find('/') != std::string::npos || shard.find('\\') != std::string::npos ||
            shard == "." || shard == "..")
            unreadable("model.safetensors.index.json names a file outside the model.");
        // The index repeats a shard's name for each tensor in it. Every shard is listed once, so
        // its header is read once and it takes one place in Checkpoint::files.
        if (std::find(shards.begin(), shards.end(), shard) == shards.end()) shards.push_back(shard);
    }
    for (const auto& shard : shards) {
        if (!fs::exists(folder / os_path(shard))) unreadable("it lacks the weights file " + shard + ".");
        read_safetensors(checkpoint, folder / os_path(shard));
    }
    return checkpoint;
}

// Moves the exponent from a bias of 15 to one of 127 and widens the mantissa from 10 to 23 bits,
// hence the shift by 13. 0x3C00 has exponent 15, which becomes 127, and gives 1.0; 0xC000 has the
// sign bit and exponent 16, and gives -2.0.
float half_to_float(uint16_t h) {
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    uint32_t exponent = (h >> 10) & 0x1f;
    uint32_t mantissa = h & 0x3ff;
    uint32_t bits;
    if (exponent == 0) {
        if (mantissa == 0) {
            bits = sign;
        } else {  // subnormal: normalise
            // A half subnormal is a normal number as a float. The mantissa is shifted up until its
            // leading bit reaches 0x400, the exponent dropping by one each time, and that bit is
            // then masked off as implied. For 0x0200 one shift is enough: the exponent goes from
            // 113 to 112, which is 2^-15.
            exponent = 127 - 15 + 1;
            while (!(mantissa & 0x400)) {
                mantissa <<= 1;
                --exponent;
            }
            bits = sign | (exponent << 23) | ((mantissa & 0x3ff) << 13);
        }
    } else if (exponent == 31) {
        // Infinity and NaN keep the all-ones exponent: a zero mantissa stays infinity, and any
        // other stays NaN.
        bits = sign | 0x7f800000 | (mantissa << 13);
    } else {
        bits = sign | ((exponent + 127 - 15) << 23) | (mantissa << 13);
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

// ---- The model CTranslate2 loads, described variable by variable.

enum Type : uint8_t { FLOAT32 = 0, INT8 = 1, INT16 = 2, INT32 = 3 };

// Rows of the checkpoint: the first `rows` rows of `tensor`.
struct Rows {
    // Points into Checkpoint::tensors and owns nothing.
    const Tensor* tensor;
    // May be fewer than the tensor has, which is how Marian's padding row at the end of the
    // embeddings is left out.
    int64_t rows;
};

// One entry of model.bin. Its values come from exactly one source: from `bytes`, from `rows` read
// while streaming, or, for a scales entry, from what quantizing the variable before it produced.
// An empty shape means a scalar.
struct Variable {
    std::string name;
    std::vector<int64_t> shape;
    Type type = FLOAT32;
    std::string bytes;       // a scalar or a computed tensor
    std::vector<Rows> rows;  // or rows of the checkpoint, stacked
    bool quantized = false;  // rows as int8, followed by a "_scale" variable
    bool scales = false;     // the per-row scales of the variable before it

    // The size in bytes when quantized weights are written as int8: {65000, 512} takes 33,280,000
    // bytes, and its scales 260,000. ModelBinary multiplies by four when it writes those weights
    // as floats.
    uint64_t payload() const {
        // Must be tested first: a scales entry has neither rows nor bytes, and would otherwise
        // count as empty.
        if (scales) return uint64_t(shape[0]) * 4;
        if (rows.empty()) return bytes.size();
        uint64_t n = 1;
        for (const int64_t d : shape) n *= uint64_t(d);
        return n * (quantized ? 1 : 4);
    }
};

// The value's bytes as they lie in memory, thus in the machine's own byte order.
template <typename T>
std::string raw(T value) {
    std::string s(sizeof(T), '\0');
    std::memcpy(s.data(), &value, sizeof(T));
    return s;
}

// A 16-bit length that counts the closing null, the text, then the null: "abc" is written as
// length 4 and four bytes. The text may be at most 65,534 bytes long for the length to fit.
std::string ct2_string(const std::string& s) { return raw(uint16_t(s.size() + 1)) + s + '\0'; }

// Collects what model.bin will hold without touching the weights themselves. The sorted map
// matters beyond the file's order: the streaming code needs each "_scale" entry to follow its
// weight before another quantized variable comes, which the names used here ensure.
struct Plan {
    std::map<std::string, Variable> variables;           // by name, the order of the file
    std::map<std::string, std::string> aliases;          // alias -> variable
    Checkpoint checkpoint;

    // Scalars are not shared between names, and setting one again replaces it.
    void scalar(const std::string& name, Type type, const std::string& bytes) {
        variables[name] = Variable{name, {}, type, bytes, {}, false, false};
    }
    void flag(const std::string& name, bool v) { scalar(name, INT8, raw(int8_t(v))); }
    void int8(const std::string& name, int v) { scalar(name, INT8, raw(int8_t(v))); }
    void int16(const std::string& name, int v) { scalar(name, INT16, raw(int16_t(v))); }
    void int32(const std::string& name, int v) { scalar(name, INT32, raw(int32_t(v))); }
    void float32(const std::string& name, float v) { scalar(name, FLOAT32, raw(v)); }

    // `rows` of the checkpoint under `name`, all of one width; quantized
    // weights get their scales beside them. What two names hold alike is
    // stored once, under the name that sorts first, and the other is an
    // alias of it, as the converter does it.
    void tensor(const std::string& name, std::vector<Rows> parts, bool quantize,
                std::vector<int64_t> shape = {}) {
        int64_t count = 0;
        for (const auto& p : parts) {
            if (p.tensor->columns() != parts[0].tensor->columns())
                unreadable("\"" + p.tensor->name + "\" does not match \"" + parts[0].tensor->name + "\" in size.");
            count += p.rows;
        }
        // With no shape given, the first part supplies it and the rows are added up: three parts
        // of {512, 512} become {1536, 512}. A single vector of 512 stays {512} instead of turning
        // into a matrix of one row.
        if (shape.empty()) {
            const Tensor& t = *parts[0].tensor;
            if (t.shape.size() < 2) {
                shape = {count * t.columns()};
            } else {
                shape = t.shape;
                shape[0] = count;
            }
        }
        // The tensors and row counts in order, such as "shared.weight#32128;", identify the
        // contents without reading them. Neither the quantization nor the shape is part of the
        // key, so two names that ask for the same rows must ask for them in the same form.
        std::string key;
        for (const auto& p : parts) key += p.tensor->name + "#" + std::to_string(p.rows) + ";";
        Variable v{name, shape, quantize ? INT8 : FLOAT32, {}, std::move(parts), quantize, false};
        share(key, std::move(v));
    }
    void computed(const std::string& name, std::vector<int64_t> shape, const std::vector<float>& values) {
        std::string bytes(values.size() * 4, '\0');
        std::memcpy(bytes.data(), values.data(), bytes.size());
        // The values themselves are the key, so the equal position tables of Marian's encoder and
        // decoder end up as one variable and an alias.
        std::string key = bytes;
        share(key, Variable{name, std::move(shape), FLOAT32, std::move(bytes), {}, false, false});
    }

private:
    // Decides which name keeps the values. In a tied T5 model "encoder/embeddings_0/weight"
    // arrives first and is stored; "decoder/embeddings/weight" sorts before it and takes over,
    // leaving the encoder's name as an alias; "decoder/projection/weight" sorts after the holder
    // and becomes an alias at once.
    void share(const std::string& key, Variable v) {
        const std::string name = v.name;
        const bool quantize = v.quantized;
        const auto it = shared.find(key);
        if (it == shared.end()) {
            shared[key] = name;
            place(std::move(v));
            return;
        }
        // A copy, because the map entry it comes from is overwritten with the new name further
        // down.
        std::string holder = it->second;
        if (holder < name) {
            aliases[name] = holder;
            return;
        }
        // The new name sorts first: it takes the values over.
        variables.erase(holder);
        if (quantize) variables.erase(holder + "_scale");
        // Aliases of the old holder are pointed at the new one. An alias therefore always names a
        // stored variable, never another alias, and a single lookup resolves it.
        for (auto& [alias, target] : aliases)
            if (target == holder) target = name;
        aliases[holder] = name;
        it->second = name;
        place(std::move(v));
    }
    // Stores the variable and, if it is quantized, an entry for its scales with one float per row:
    // a weight of {1536, 512} gets a "_scale" of {1536}.
    void place(Variable v) {
        const std::string name = v.name;
        const int64_t rows = v.shape.empty() ? 1 : v.shape[0];
        const bool quantize = v.quantized;
        variables[name] = std::move(v);
        if (quantize) variables[name + "_scale"] = Variable{name + "_scale", {rows}, FLOAT32, {}, {}, false, true};
    }

public:
    std::map<std::string, std::string> shared;  // what a variable holds -> its name
};

// One tensor's rows, checked against the width it must have.
Rows whole(const Tensor& t, int64_t columns, int64_t rows = -1) {
    // The row count is checked only if one is given; -1 accepts any. A vector counts as one row,
    // so a norm weight of {512} passes for 512 columns and 1 row. More than two dimensions are
    // refused even where the product of the rest would fit.
    if (t.columns() != columns || (rows >= 0 && t.rows() != rows) || (t.shape.size() > 2))
        unreadable("\"" + t.name + "\" has an unexpected shape.");
    return {&t, t.rows()};
}

Json config_value(const Json& config, const std::string& key) {
    // A key set to null counts as missing, as many hub configurations write null for a value they
    // leave open.
    if (!config.contains(key) || config[key].is_null()) unreadable("its config.json lacks \"" + key + "\".");
    return config[key];
}

int config_int(const Json& config, const std::string& key, std::optional<int> fallback = std::nullopt) {
    // The fallback stands in only for a missing or null key. A value that is there but unusable
    // still raises the error below instead of being replaced quietly.
    if (fallback && (!config.contains(key) || config[key].is_null())) return *fallback;
    const Json v = config_value(config, key);
    // Sizes must be whole numbers from 1 to 1,000,000. That rules out a division by zero heads,
    // and keeps a product such as 4 * d_model within an int.
    if (!v.is_number_integer() || v.get<long long>() <= 0 || v.get<long long>() > 1'000'000)
        unreadable("its config.json holds an unusable \"" + key + "\".");
    return v.get<int>();
}

// Gives CTranslate2's own number for an activation, which stack_settings stores as int8; the
// numbers must agree with that library. Several hub names are spellings of one function and share
// a number, as "swish" and "silu" do.
int activation(const std::string& name) {
    static const std::map<std::string, int> known{
        {"relu", 0},          {"gelu_new", 1}, {"gelu_fast", 1}, {"gelu_pytorch_tanh", 1},
        {"swish", 2},         {"silu", 2},     {"gelu", 3},      {"quick_gelu", 4},
    };
    const auto it = known.find(name);
    if (it == known.end()) unreadable("its activation \"" + name + "\" is not supported.");
    return it->second;
}

std::string attention_prefix(const std::string& stack, int layer, const std::string& kind) {
    return stack + "/layer_" + std::to_string(layer) + "/" + kind;
}

// What CTranslate2's Transformer reads of each stack as variables.
void stack_settings(Plan& p, const std::string& stack, int heads, bool pre_norm, int act, bool zero_start) {
    p.int16(stack + "/num_heads", heads);
    p.flag(stack + "/pre_norm", pre_norm);
    p.int8(stack + "/activation", act);
    // The name of the stack selects the rest, so it has to be exactly "encoder" or "decoder";
    // anything else would be given the encoder's settings.
    if (stack == "decoder") {
        p.int16("decoder/alignment_layer", -1);
        p.int16("decoder/alignment_heads", 1);
        p.flag("decoder/alibi", false);
        p.flag("decoder/alibi_use_positive_positions", false);
        p.flag("decoder/scale_alibi", false);
        // True for Marian, whose decoder takes a zero embedding at its first step; false for T5,
        // which starts from the embedding of its start token.
        p.flag("decoder/start_from_zero_embedding", zero_start);
    } else {
        p.int8("encoder/embeddings_merge", 0);
        p.flag("encoder/multi_query_attention", false);
    }
}

// ---- T5 (google-t5/t5-small and its family).

struct BuiltModel {
    Plan plan;
    Json config;                      // CTranslate2's config.json
    std::vector<std::string> tokens;  // the shared vocabulary
    std::set<std::string> special;
    // Removed again from the special tokens in translation_model().
    std::string unknown;
    Json task_prefixes = Json::object();  // "de" etc. -> prefix, for English sources
    fs::path source_spm, target_spm;
};

// The file is looked for first so that the error can name it. The result is never null: either the
// model loaded or a Failure was thrown.
std::unique_ptr<sentencepiece::SentencePieceProcessor> load_spm(const fs::path& path) {
    auto model = std::make_unique<sentencepiece::SentencePieceProcessor>();
    if (!fs::exists(path)) unreadable("it lacks " + utf8_path(path.filename()) + ".");
    const auto loaded = model->Load(utf8_path(path));
    if (!loaded.ok()) throw Failure(loaded.ToString());
    return model;
}

// Takes the sizes from the hub's configuration, maps each T5 tensor to its CTranslate2 name in the
// plan, then builds the vocabulary and config.json. The plan's checkpoint must already be read,
// since the plan keeps pointers into it.
void build_t5(BuiltModel& m, const Json& hf, const fs::path& folder) {
    Plan& p = m.plan;
    const Checkpoint& ck = p.checkpoint;
    const int d_model = config_int(hf, "d_model");
    const int heads = config_int(hf, "num_heads");
    const int layers = config_int(hf, "num_layers");
    const int decoder_layers = config_int(hf, "num_decoder_layers", layers);
    const int vocab = config_int(hf, "vocab_size");
    // The width of one head; 512 over 8 heads gives 64 when the configuration is silent. The check
    // below insists that the heads together make up exactly the model's width, and the widths
    // required of the attention output weights rest on that.
    const int d_kv = config_int(hf, "d_kv", d_model / heads);
    const int d_ff = config_int(hf, "d_ff", 4 * d_model);
    const int max_distance = config_int(hf, "relative_attention_max_distance", 128);
    if (d_kv * heads != d_model) unreadable("attention of " + std::to_string(heads) + " heads of " +
                                            std::to_string(d_kv) + " does not span the model's width.");
    // "gated-gelu" is split here into the flag `gated` and the name "gelu" by cutting the six
    // characters of "gated-"; plain "relu" is left as it is.
    std::string ffn = hf.value("feed_forward_proj", "relu");
    const bool gated = ffn.rfind("gated-", 0) == 0;
    if (gated) ffn = ffn.substr(6);
    // transformers runs "gated-gelu" with the tanh approximation.
    const int act = activation(gated && ffn == "gelu" ? "gelu_new" : ffn);
    const bool tied = hf.value("tie_word_embeddings", true);

    const Tensor& shared = ck.first({"shared.weight", "encoder.embed_tokens.weight"});
    // Each stack prefers an embedding of its own and falls back to the shared one. When both fall
    // back, the plan sees the same tensor and stores it once.
    const Rows encoder_embeddings = whole(ck.first({"encoder.embed_tokens.weight", "shared.weight"}), d_model, vocab);
    const Rows decoder_embeddings = whole(ck.first({"decoder.embed_tokens.weight", "shared.weight"}), d_model, vocab);
    const Tensor* head = tied ? nullptr : ck.find("lm_head.weight");
    const Rows projection = whole(head ? *head : ck.first({"lm_head.weight", "decoder.embed_tokens.weight",
                                                          shared.name}),
                                  d_model, vocab);

    for (const std::string stack : {"encoder", "decoder"}) {
        const bool decoder = stack == "decoder";
        const int count = decoder ? decoder_layers : layers;
        stack_settings(p, stack, heads, true, act, false);
        p.flag(stack + "/scale_embeddings", false);
        // T5's norms have a weight but no bias, so only a gamma is written and no beta.
        p.tensor(stack + "/layer_norm/gamma", {whole(ck.get(stack + ".final_layer_norm.weight"), d_model, 1)}, false);
        if (decoder) {
            p.tensor("decoder/embeddings/weight", {decoder_embeddings}, true);
            p.tensor("decoder/projection/weight", {projection}, true);
            // T5 multiplies the decoder's output by d_model^-0.5 before a projection tied to the
            // embeddings: about 0.0442 for a width of 512. A model with its own output weights
            // must not be scaled this way.
            if (tied) p.float32("decoder/scale_outputs", float(std::pow(double(d_model), -0.5)));
        } else {
            p.tensor("encoder/embeddings_0/weight", {encoder_embeddings}, true);
        }
        // The checkpoint keeps this table in the first block only, though every layer of the stack
        // uses it. Each layer below is given the same rows, which the plan stores once and aliases
        // for the others.
        const std::string bias = stack + ".block.0.layer.0.SelfAttention.relative_attention_bias.weight";
        const Rows relative = whole(ck.get(bias), heads);
        for (int i = 0; i < count; ++i) {
            const std::string block = stack + ".block." + std::to_string(i) + ".layer.";
            // Checks only the input width, the columns of a weight. The number of rows is taken
            // from the file as it is.
            const auto linear = [&](const std::string& name, int in) { return whole(ck.get(block + name), in); };
            const std::string self = attention_prefix(stack, i, "self_attention");
            p.tensor(self + "/layer_norm/gamma", {whole(ck.get(block + "0.layer_norm.weight"), d_model, 1)}, false);
            // Query, key and value are stacked in this order into one weight, since self-attention
            // computes all three from the same input; with a width of 512 the result is {1536,
            // 512}. Another order would load without complaint and give wrong attention.
            p.tensor(self + "/linear_0/weight",
                     {linear("0.SelfAttention.q.weight", d_model), linear("0.SelfAttention.k.weight", d_model),
                      linear("0.SelfAttention.v.weight", d_model)},
                     true);
            p.tensor(self + "/linear_1/weight", {linear("0.SelfAttention.o.weight", d_model)}, true);
            // T5 does not divide its attention scores by the root of the head width, so the factor
            // is set to 1 explicitly.
            p.float32(self + "/queries_scale", 1.0f);
            p.tensor(self + "/relative_attention_bias", {relative}, false);
            p.int32(self + "/relative_attention_max_distance", max_distance);
            // Index of the feed-forward part within a T5 block: 1 in the encoder, but 2 in the
            // decoder, where cross-attention takes place 1.
            int next = 1;
            if (decoder) {
                const std::string cross = attention_prefix(stack, i, "attention");
                p.tensor(cross + "/layer_norm/gamma", {whole(ck.get(block + "1.layer_norm.weight"), d_model, 1)},
                         false);
                // In cross-attention the queries come from the decoder, the keys and values from
                // the encoder's output. The query weight therefore stands alone, key and value are
                // stacked, and the output weight moves on to linear_2.
                p.tensor(cross + "/linear_0/weight", {linear("1.EncDecAttention.q.weight", d_model)}, true);
                p.tensor(cross + "/linear_1/weight",
                         {linear("1.EncDecAttention.k.weight", d_model), linear("1.EncDecAttention.v.weight", d_model)},
                         true);
                p.tensor(cross + "/linear_2/weight", {linear("1.EncDecAttention.o.weight", d_model)}, true);
                p.float32(cross + "/queries_scale", 1.0f);
                next = 2;
            }
            const std::string f = std::to_string(next) + ".";
            const std::string out = attention_prefix(stack, i, "ffn");
            p.tensor(out + "/layer_norm/gamma", {whole(ck.get(block + f + "layer_norm.weight"), d_model, 1)}, false);
            if (gated) {
                // In a gated layer wi_0 goes through the activation and wi_1 does not; the two
                // results are multiplied. Swapping them would still pass the size checks.
                p.tensor(out + "/linear_0/weight", {linear(f + "DenseReluDense.wi_0.weight", d_model)}, true);
                p.tensor(out + "/linear_0_noact/weight", {linear(f + "DenseReluDense.wi_1.weight", d_model)}, true);
            } else {
                p.tensor(out + "/linear_0/weight", {linear(f + "DenseReluDense.wi.weight", d_model)}, true);
            }
            p.tensor(out + "/linear_1/weight", {linear(f + "DenseReluDense.wo.weight", d_ff)}, true);
        }
    }

    // The vocabulary: the SentencePiece model's pieces, then T5's sentinels
    // up to the model's size, numbered as its tokenizer numbers them.
    m.source_spm = m.target_spm = folder / "spiece.model";
    const auto spm = load_spm(m.source_spm);
    const int pieces = spm->GetPieceSize();
    if (pieces > vocab) unreadable("spiece.model holds more pieces than the model has embeddings.");
    for (int id = 0; id < pieces; ++id) {
        m.tokens.push_back(spm->IdToPiece(id));
        if (spm->IsControl(id)) m.special.insert(m.tokens.back());
    }
    // At most 100 sentinels count downwards, and the ids after them count up. With 32,000 pieces
    // and a vocabulary of 32,128, id 32000 is <extra_id_99>, 32099 is <extra_id_0>, 32100 is
    // <extra_id_100> and 32127 is <extra_id_127>, so no name occurs twice.
    const int extra = std::min(100, vocab - pieces);
    for (int id = pieces; id < vocab; ++id) {
        const int n = id - pieces < extra ? extra - 1 - (id - pieces) : id - pieces;
        m.tokens.push_back("<extra_id_" + std::to_string(n) + ">");
        m.special.insert(m.tokens.back());
    }
    // CTranslate2's config.json names tokens by their text, so ids are looked up in the finished
    // vocabulary. A missing or non-integer id takes the fallback; one outside the vocabulary is an
    // error.
    const auto token = [&](const std::string& key, int fallback) {
        const int id = hf.contains(key) && hf[key].is_number_integer() ? hf[key].get<int>() : fallback;
        if (id < 0 || id >= vocab) unreadable("its config.json holds an unusable \"" + key + "\".");
        return m.tokens[size_t(id)];
    };
    m.unknown = spm->IdToPiece(spm->unk_id());
    const std::string pad = token("pad_token_id", 0);
    m.config = Json{{"add_source_bos", false},
                    {"add_source_eos", false},
                    {"bos_token", pad},
                    {"decoder_start_token", token("decoder_start_token_id", 0)},
                    {"eos_token", token("eos_token_id", 1)},
                    {"layer_norm_epsilon", nullptr},
                    {"multi_query_attention", false},
                    {"unk_token", m.unknown}};
    if (hf.contains("task_specific_params") && hf["task_specific_params"].is_object())
        for (const auto& [task, params] : hf["task_specific_params"].items()) {
            // The rest of the task's name becomes the key: "translation_en_to_de" stores its
            // prefix under "de". Tasks of other kinds, such as summarization, are passed over.
            const std::string lead = "translation_en_to_";
            if (task.rfind(lead, 0) == 0 && params.is_object() && params.contains("prefix") &&
                params["prefix"].is_string())
                m.task_prefixes[task.substr(lead.size())] = params["prefix"];
        }
}

// ---- Marian (the OPUS-MT models of Helsinki-NLP).

std::vector<float> sinusoids(int positions, int width) {
    // transformers' MarianSinusoidalPositionalEmbedding: sines of the even
    // frequencies in the first half, cosines of the odd ones in the second,
    // worked out in double precision.
    std::vector<float> out(size_t(positions) * size_t(width));
    // An odd width has one sine more than cosines: with 5 columns the sines fill 0 to 2 and the
    // cosines 3 and 4.
    const int half = width % 2 == 0 ? width / 2 : width / 2 + 1;
    for (int pos = 0; pos < positions; ++pos)
        for (int j = 0; j < width; ++j) {
            // The integer division j / 2 gives each sine and the cosine after it the same
            // frequency. For width 4 and position 1 the angles are 1, 1, 0.01 and 0.01, and the
            // row reads sin 1, sin 0.01, cos 1, cos 0.01.
            const double angle = double(pos) / std::pow(10000.0, 2.0 * double(j / 2) / double(width));
            float* row = &out[size_t(pos) * size_t(width)];
            if (j % 2 == 0)
                row[j / 2] = float(std::sin(angle));
            else
                row[half + j / 2] = float(std::cos(angle));
        }
    return out;
}

// Declared ahead because build_marian needs it, while its body needs the RowReader defined further
// down.
bool all_zero(const Checkpoint& ck, const Tensor& t);

// Does for Marian what build_t5 does for T5. It first refuses the variants this mapping cannot
// express, then reads the vocabulary, fills the plan and settles the special tokens.
void build_marian(BuiltModel& m, const Json& hf, const fs::path& folder) {
    Plan& p = m.plan;
    const Checkpoint& ck = p.checkpoint;
    const int d_model = config_int(hf, "d_model");
    const int encoder_layers = config_int(hf, "encoder_layers");
    const int decoder_layers = config_int(hf, "decoder_layers");
    const int heads = config_int(hf, "encoder_attention_heads");
    if (config_int(hf, "decoder_attention_heads", heads) != heads)
        unreadable("its encoder and decoder differ in attention heads.");
    const int vocab = config_int(hf, "vocab_size");
    const int pad = config_int(hf, "pad_token_id");
    const int positions = config_int(hf, "max_position_embeddings", 1024);
    const int encoder_ffn = config_int(hf, "encoder_ffn_dim", 4096);
    const int decoder_ffn = config_int(hf, "decoder_ffn_dim", 4096);
    const int act = activation(hf.value("activation_function", "gelu"));
    if (!hf.value("share_encoder_decoder_embeddings", true) || hf.value("separate_vocabs", false))
        unreadable("models with separate source and target vocabularies are not supported.");
    if (hf.value("normalize_before", false)) unreadable("pre-norm Marian models are not supported.");
    // The padding token, last in the vocabulary, only starts the decoder
    // from a zero embedding, which CTranslate2 does by itself: it is left
    // out, as the original Marian vocabulary has no such token.
    if (pad != vocab - 1) unreadable("its padding token is not the last of its vocabulary.");
    // Ids run from 0 to kept - 1: with 58,101 entries the padding token is id 58100, and 58,100
    // tokens and embedding rows remain.
    const int kept = vocab - 1;

    // The vocabulary, in the order of its ids.
    Json words;
    try {
        words = read_json_file(folder / "vocab.json", "vocab.json");
    } catch (const Failure&) {
        unreadable("it lacks a readable vocab.json.");
    }
    if (!words.is_object()) unreadable("vocab.json is not a vocabulary.");
    // An empty string marks an id that no word has claimed; the loop below turns such a gap into
    // an error. Ids at or past the vocabulary's size are ignored, as the model has no embedding
    // for them.
    std::vector<std::string> by_id(static_cast<size_t>(vocab));
    for (const auto& [word, id] : words.items()) {
        if (!id.is_number_integer() || id.get<long long>() < 0) unreadable("vocab.json is not a vocabulary.");
        if (id.get<long long>() < vocab) by_id[size_t(id.get<long long>())] = word;
    }
    for (int i = 0; i < kept; ++i)
        if (by_id[size_t(i)].empty()) unreadable("vocab.json has no token " + std::to_string(i) + ".");
    m.tokens.assign(by_id.begin(), by_id.begin() + kept);

    const Tensor& shared = ck.first({"model.shared.weight", "model.encoder.embed_tokens.weight"});
    // The tensor is checked at its full size, padding row included; the Rows returned then stop
    // one row short. Because the padding row is the last, no other id shifts.
    const auto embeddings = [&](const Tensor& t) {
        whole(t, d_model, vocab);
        return Rows{&t, kept};
    };
    p.tensor("decoder/embeddings/weight",
             {embeddings(ck.first({"model.decoder.embed_tokens.weight", shared.name}))}, true);
    p.tensor("decoder/projection/weight",
             {embeddings(ck.first({"lm_head.weight", "model.decoder.embed_tokens.weight", shared.name}))}, true);
    p.tensor("encoder/embeddings_0/weight",
             {embeddings(ck.first({"model.encoder.embed_tokens.weight", shared.name}))}, true);
    // A bias of nothing but zeros adds nothing and is left out, so it is read here, while the plan
    // is still being built. Any other is entered directly instead of through tensor(), since its
    // shape has to be {kept} while the stored row is one value longer.
    if (const Tensor* bias = ck.find("final_logits_bias"); bias && !all_zero(ck, *bias)) {
        if (bias->shape.size() != 2 || bias->shape[0] != 1 || bias->shape[1] != vocab)
            unreadable("\"final_logits_bias\" has an unexpected shape.");
        // One row of the whole vocabulary: served as that row's first `kept` values.
        p.variables["decoder/projection/bias"] =
            Variable{"decoder/projection/bias", {kept}, FLOAT32, {}, {Rows{bias, 1}}, false, false};
    }

    // The factor on the embeddings is the root of the model's width if the configuration asks for
    // it, about 22.63 for 512, and otherwise 1.
    const float scale = hf.value("scale_embedding", false) ? float(std::sqrt(double(d_model))) : 1.0f;
    for (const std::string stack : {"encoder", "decoder"}) {
        const bool decoder = stack == "decoder";
        const std::string hub = "model." + stack + ".";
        // Unlike T5, the norms come after each sublayer, so pre_norm is false.
        stack_settings(p, stack, heads, false, act, true);
        p.float32(stack + "/scale_embeddings", scale);
        // Positions stored in the checkpoint are preferred, with as many rows as they have. Only
        // without them is the table computed, and then max_position_embeddings sets its length.
        if (const Tensor* stored = ck.find(hub + "embed_positions.weight"))
            p.tensor(stack + "/position_encodings/encodings", {whole(*stored, d_model)}, false);
        else
            p.computed(stack + "/position_encodings/encodings", {positions, d_model}, sinusoids(positions, d_model));
        const int count = decoder ? decoder_layers : encoder_layers;
        const int ffn = decoder ? decoder_ffn : encoder_ffn;
        for (int i = 0; i < count; ++i) {
            const std::string layer = hub + "layers." + std::to_string(i) + ".";
            const auto rows = [&](const std::string& name, int in) { return whole(ck.get(layer + name), in); };
            // Marian's norms have both a weight and a bias, written as gamma and beta. Each must
            // be a single row of the model's width.
            const auto norm = [&](const std::string& to, const std::string& from) {
                p.tensor(to + "/gamma", {whole(ck.get(layer + from + ".weight"), d_model, 1)}, false);
                p.tensor(to + "/beta", {whole(ck.get(layer + from + ".bias"), d_model, 1)}, false);
            };
            const auto bias = [&](const std::string& name) { return whole(ck.get(layer + name + ".bias"), d_model, 1); };
            const auto one = [&](const std::string& name) { return whole(ck.get(layer + name + ".bias"), d_model, 1); };
            const std::string self = attention_prefix(stack, i, "self_attention");
            norm(self + "/layer_norm", "self_attn_layer_norm");
            p.tensor(self + "/linear_0/weight",
                     {rows("self_attn.q_proj.weight", d_model), rows("self_attn.k_proj.weight", d_model),
                      rows("self_attn.v_proj.weight", d_model)},
                     true);
            // Biases are vectors of d_model values; stacked, they read as one.
            p.tensor(self + "/linear_0/bias",
                     {one("self_attn.q_proj"), one("self_attn.k_proj"), one("self_attn.v_proj")}, false,
                     {3 * int64_t(d_model)});
            p.tensor(self + "/linear_1/weight", {rows("self_attn.out_proj.weight", d_model)}, true);
            p.tensor(self + "/linear_1/bias", {bias("self_attn.out_proj")}, false, {d_model});
            if (decoder) {
                const std::string cross = attention_prefix(stack, i, "attention");
                norm(cross + "/layer_norm", "encoder_attn_layer_norm");
                p.tensor(cross + "/linear_0/weight", {rows("encoder_attn.q_proj.weight", d_model)}, true);
                p.tensor(cross + "/linear_0/bias", {bias("encoder_attn.q_proj")}, false, {d_model});
                p.tensor(cross + "/linear_1/weight",
                         {rows("encoder_attn.k_proj.weight", d_model), rows("encoder_attn.v_proj.weight", d_model)},
                         true);
                p.tensor(cross + "/linear_1/bias", {one("encoder_attn.k_proj"), one("encoder_attn.v_proj")}, false,
                         {2 * int64_t(d_model)});
                p.tensor(cross + "/linear_2/weight", {rows("encoder_attn.out_proj.weight", d_model)}, true);
                p.tensor(cross + "/linear_2/bias", {bias("encoder_attn.out_proj")}, false, {d_model});
            }
            const std::string out = attention_prefix(stack, i, "ffn");
            // Despite its name, "final_layer_norm" belongs to the feed-forward part of each layer,
            // not to the end of the stack.
            norm(out + "/layer_norm", "final_layer_norm");
            p.tensor(out + "/linear_0/weight", {rows("fc1.weight", d_model)}, true);
            // The bias has one value per output of fc1, so its length is the inner width and not
            // d_model. The fc2 bias below is back at d_model.
            p.tensor(out + "/linear_0/bias", {whole(ck.get(layer + "fc1.bias"), ffn, 1)}, false, {ffn});
            p.tensor(out + "/linear_1/weight", {rows("fc2.weight", ffn)}, true);
            p.tensor(out + "/linear_1/bias", {bias("fc2")}, false, {d_model});
        }
    }

    m.source_spm = folder / "source.spm";
    m.target_spm = folder / "target.spm";
    // Loaded only to know that they load; the translation loads its own.
    load_spm(m.source_spm);
    load_spm(m.target_spm);
    std::string eos = "</s>", unk = "<unk>";
    try {
        const Json tokenizer = read_json_file(folder / "tokenizer_config.json", "tokenizer_config.json");
        if (tokenizer.contains("eos_token") && tokenizer["eos_token"].is_string()) eos = tokenizer["eos_token"];
        if (tokenizer.contains("unk_token") && tokenizer["unk_token"].is_string()) unk = tokenizer["unk_token"];
        if (tokenizer.contains("added_tokens_decoder") && tokenizer["added_tokens_decoder"].is_object())
            for (const auto& [id, token] : tokenizer["added_tokens_decoder"].items())
                if (token.is_object() && token.value("special", false) && token.contains("content") &&
                    token["content"].is_string())
                    m.special.insert(token["content"].get<std::string>());
    } catch (const Failure&) {
        // Older hub copies have no tokenizer_config.json: MarianTokenizer's defaults.
    }
    // "<pad>" counts as special even though it was dropped from the token list above.
    m.special.insert({eos, "<pad>"});
    // The end token also starts the decoder in the configuration below, so a vocabulary without it
    // could neither begin nor finish a translation.
    if (std::find(m.tokens.begin(), m.tokens.end(), eos) == m.tokens.end())
        unreadable("its vocabulary lacks the end token " + eos + ".");
    m.unknown = unk;
    m.config = Json{{"add_source_bos", false}, {"add_source_eos", false}, {"bos_token", "<s>"},
                    {"decoder_start_token", eos},  {"eos_token", eos},         {"layer_norm_epsilon", nullptr},
                    {"multi_query_attention", false}, {"unk_token", unk}};
}

// ---- Reading rows of the checkpoint.

class RowReader {
public:
    // Keeps a reference to the checkpoint, which must outlive the reader. There is one slot per
    // file, filled when a tensor of that file is first read.
    explicit RowReader(const Checkpoint& ck) : ck_(ck), files_(ck.files.size()) {}
    // Rows [row, row + count) of `t` as float32 values, appended to `out`.
    void read(const Tensor& t, int64_t row, std::vector<float>& out, int64_t count = 1) {
        std::ifstream& in = open(t.file);
        const size_t n = size_t(t.columns()) * size_t(count);
        const size_t row_bytes = size_t(t.columns()) * t.item_size();
        const size_t at = out.size();
        out.resize(at + n);
        // F32 values are read straight into the result. The 16-bit types go through raw_ first and
        // are widened one by one below.
        char* target = t.dtype == "F32" ? reinterpret_cast<char*>(&out[at]) : nullptr;
        if (!target) {
            raw_.resize(n * t.item_size());
            target = raw_.data();
        }
        // Seeks on every call, so rows may be read in any order and readers of several tensors can
        // share one stream per file.
        in.seekg(std::streamoff(t.offset + uint64_t(row) * row_bytes));
        if (!in.read(target, std::streamsize(n * t.item_size())))
            unreadable(utf8_path(ck_.files[t.file].filename()) + " cannot be read.");
        if (t.dtype == "F32") return;
        for (size_t i = 0; i < n; ++i) {
            uint16_t h;
            std::memcpy(&h, &raw_[i * 2], 2);
            // A BF16 value is the upper half of a float32, so shifting it into place is the whole
            // conversion: 0x3F80 becomes 0x3F800000, which is 1.0.
            if (t.dtype == "BF16") {
                const uint32_t bits = uint32_t(h) << 16;
                std::memcpy(&out[at + i], &bits, 4);
            } else {
                out[at + i] = half_to_float(h);
            }
        }
    }

private:
    // Opens a file once and keeps it open for as long as the reader lives.
    std::ifstream& open(size_t file) {
        if (!files_[file]) {
            files_[file] = std::make_unique<std::ifstream>(ck_.files[file], std::ios::binary);
            if (!*files_[file]) unreadable(utf8_path(ck_.files[file].filename()) + " cannot be opened.");
        }
        return *files_[file];
    }
    const Checkpoint& ck_;
    std::vector<std::unique_ptr<std::ifstream>> files_;
    std::vector<char> raw_;
};

// Reads row by row and stops at the first value that is not zero. Negative zero counts as zero;
// NaN does not.
bool all_zero(const Checkpoint& ck, const Tensor& t) {
    RowReader reader(ck);
    std::vector<float> values;
    for (int64_t r = 0; r < t.rows(); ++r) {
        values.clear();
        reader.read(t, r, values);
        for (const float v : values)
            if (v != 0.0f) return false;
    }
    return true;
}

// Quantizes one row to int8 as CTranslate2's converter does: a scale of 127
// over the row's largest magnitude, rounded half to even in float32.
float quantize_row(const float* x, size_t n, int8_t* out) {
    float amax = 0;
    for (size_t i = 0; i < n; ++i) amax = std::max(amax, std::fabs(x[i]));
    // A row of zeros would divide by zero; with 127 its scale is 1 and its values stay 0.
    if (amax == 0) amax = 127.0f;
    // For a tiny magnitude 127 / amax would overflow to infinity. This is the smallest divisor
    // that keeps the scale a finite float.
    amax = std::max(amax, 127.0f / std::numeric_limits<float>::max());
    const float scale = 127.0f / amax;
    // Adding and taking away 1.5 * 2^23 rounds a float of magnitude below
    // 2^22 to the nearest integer, ties to even, as nearbyint does in the
    // default rounding mode, in a form the compiler vectorizes.
    constexpr float ROUND = 12582912.0f;
    for (size_t i = 0; i < n; ++i) {
        // For the row {0.5, -0.25} the scale is 254, and the products 127 and -63.5 become 127 and
        // -64, the tie going to the even number. The constant has to be added and subtracted in
        // this order in plain float arithmetic; compiler options that let the two cancel would
        // remove the rounding.
        const float shifted = x[i] * scale + ROUND;
        out[i] = int8_t(int(shifted - ROUND));
    }
    return scale;
}

// ---- model.bin as a stream, generated as it is read.

struct Step {
    std::string literal;                // bytes as they are
    // Points into the plan's map, which the model held by ModelBinary keeps alive and unchanged.
    const Variable* variable = nullptr;  // or the payload of a variable
};

// The constructor lays out the whole file as steps, literal headers in turn with variables, and
// adds up its length without reading a weight. Reading then works through the steps in order,
// filling a buffer each time the last one runs out, so only about a chunk of the model is in
// memory at once.
class ModelBinary : public std::streambuf {
public:
    ModelBinary(std::shared_ptr<const BuiltModel> model, bool quantize) : model_(std::move(model)), rows_(model_->plan.checkpoint), quantize_(quantize) {
        const Plan& plan = model_->plan;
        std::string head = raw(uint32_t(6)) + ct2_string("TransformerSpec") + raw(uint32_t(7));
        size_t count = 0;
        // The count in the head has to equal the number of entries the next loop writes; both
        // leave out the scales when the weights are written as floats.
        for (const auto& [name, v] : plan.variables)
            if (quantize_ || !v.scales) ++count;
        head += raw(uint32_t(count));
        for (const auto& [name, v] : plan.variables) {
            if (v.scales && !quantize_) continue;
            const bool int8 = v.quantized && quantize_;
            head += ct2_string(name) + raw(uint8_t(v.shape.size()));
            for (const int64_t d : v.shape) head += raw(uint32_t(d));
            // Planned sizes assume int8. Without quantization each value takes four bytes, so
            // {65000, 512} grows from 33,280,000 to 133,120,000.
            const uint64_t payload = v.quantized && !quantize_ ? v.payload() * 4 : v.payload();
            // The file stores a payload's length in 32 bits, so a single variable has to stay
            // below 4 GiB.
            if (payload > std::numeric_limits<uint32_t>::max()) unreadable("\"" + name + "\" is too large.");
            head += raw(uint8_t(int8 ? INT8 : v.quantized ? FLOAT32 : v.type)) + raw(uint32_t(payload));
            // Added before the head is moved away on the next line. The total is what a seek to
            // the end reports, so it must match the bytes fill() produces.
            total_ += head.size() + payload;
            steps_.push_back({std::move(head), nullptr});
            steps_.push_back({{}, &v});
            head.clear();
        }
        // The aliases close the file, after all the variables they refer to.
        head = raw(uint32_t(plan.aliases.size()));
        for (const auto& [alias, name] : plan.aliases) head += ct2_string(alias) + ct2_string(name);
        total_ += head.size();
        steps_.push_back({std::move(head), nullptr});
    }

protected:
    int_type underflow() override {
        if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
        // While another position is parked nothing more is generated, because fill() can only go
        // on with the next bytes in order.
        if (parked_) return traits_type::eof();
        // The buffer has been read to its end, so its whole size moves into before_ before the
        // vector is reused; setg then starts the new buffer at that position.
        before_ += buffer_.size();
        buffer_.clear();
        fill();
        if (buffer_.empty()) return traits_type::eof();
        setg(buffer_.data(), buffer_.data(), buffer_.data() + buffer_.size());
        return traits_type::to_int_type(*gptr());
    }

    // The reader asks where it is and how long the file is, and comes back:
    // any position may be named, but reading goes on only from where it was.
    pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
        // A parked position counts as the current one. A reader that seeks to the end, asks where
        // it is and returns gets total_ as the answer, and coming back to the true position clears
        // the parking so that reading continues.
        const uint64_t here = parked_ ? *parked_ : position();
        const int64_t base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::end ? int64_t(total_) : int64_t(here);
        const int64_t target = base + off;
        // Positions outside the file are refused with -1, which an istream turns into its fail
        // state.
        if (target < 0 || uint64_t(target) > total_) return pos_type(off_type(-1));
        if (uint64_t(target) == position())
            parked_.reset();
        else
            parked_ = uint64_t(target);
        return pos_type(off_type(target));
    }
    pos_type seekpos(pos_type pos, std::ios_base::openmode which) override {
        return seekoff(off_type(pos), std::ios_base::beg, which);
    }

private:
    uint64_t position() const { return before_ + uint64_t(gptr() - eback()); }

    // Appends steps until the buffer holds at least a chunk or the steps run out. step_, part_ and
    // row_ remember the place between calls, so a large variable is spread over many buffers. A
    // literal or a batch of rows is never split, so the buffer may end up somewhat over the chunk.
    void fill() {
        constexpr size_t CHUNK = 1 << 20;
        while (buffer_.size() < CHUNK && step_ < steps_.size()) {
            const Step& s = steps_[step_];
            if (!s.variable) {
                buffer_.insert(buffer_.end(), s.literal.begin(), s.literal.end());
                ++step_;
                continue;
            }
            const Variable& v = *s.variable;
            // The scales were gathered while the weight just before was quantized, and are
            // complete only once all its rows are out. Clearing them here readies the list for the
            // next weight.
            if (v.scales) {
                append(scales_.data(), scales_.size() * 4);
                scales_.clear();
                ++step_;
                continue;
            }
            if (v.rows.empty()) {
                buffer_.insert(buffer_.end(), v.bytes.begin(), v.bytes.end());
                ++step_;
                continue;
            }
            // All parts are done; the counters go back to zero for the next variable, which starts
            // again at its first part.
            if (part_ == v.rows.size()) {
                part_ = 0;
                row_ = 0;
                ++step_;
                continue;
            }
            const Rows& part = v.rows[part_];
            if (row_ == part.rows) {
                ++part_;
                row_ = 0;
                continue;
            }
            // As many rows as make about a chunk, read at once.
            const size_t width = size_t(part.tensor->columns());
            // The chunk is measured in floats: at a width of 512 a batch is 1,048,576 / 2048 = 512
            // rows. A row wider than a chunk would give 0 and is raised to 1. The test above
            // guarantees that at least one row is left, as clamp needs a lower bound no greater
            // than the upper.
            const int64_t count = std::clamp<int64_t>(int64_t(CHUNK / (width * 4)), 1, part.rows - row_);
            values_.clear();
            rows_.read(*part.tensor, row_, values_, count);
            // A row longer than the variable's own rows is a vector's first values.
            if (v.shape.size() == 1 && v.rows.size() == 1) values_.resize(size_t(v.shape[0]));
            if (v.quantized && quantize_) {
                quantized_.resize(values_.size());
                // Each row has a scale of its own, added in the order of the rows. Parts stacked
                // in one variable keep adding to the same list, so three weights of 512 rows leave
                // 1536 scales.
                for (int64_t r = 0; r < count; ++r)
                    scales_.push_back(quantize_row(&values_[size_t(r) * width], width, &quantized_[size_t(r) * width]));
                append(quantized_.data(), quantized_.size());
            } else {
                append(values_.data(), values_.size() * 4);
            }
            row_ += count;
        }
    }
    void append(const void* data, size_t n) {
        const char* c = static_cast<const char*>(data);
        buffer_.insert(buffer_.end(), c, c + n);
    }

    // Declared before rows_, whose initializer goes through it to the checkpoint. It also keeps
    // the plan alive that the steps point into.
    std::shared_ptr<const BuiltModel> model_;
    RowReader rows_;
    bool quantize_;
    std::vector<Step> steps_;
    uint64_t total_ = 0;
    std::vector<char> buffer_;
    // Bytes in the buffers already used up; position() adds the place within the present one.
    uint64_t before_ = 0;
    // The position last asked for, if it differs from where reading stands; empty while the two
    // agree.
    std::optional<uint64_t> parked_;
    size_t step_ = 0, part_ = 0;
    int64_t row_ = 0;
    std::vector<float> values_, scales_;
    std::vector<int8_t> quantized_;
};

struct ModelBinaryStream : std::istream {
    ModelBinary buffer;
    ModelBinaryStream(std::shared_ptr<const BuiltModel> model, bool quantize)
        : std::istream(nullptr), buffer(std::move(model), quantize) {
        // The base class is constructed before the buffer member exists, so it starts with a null
        // buffer, which puts the stream in a bad state. Setting the real buffer here also clears
        // that state.
        rdbuf(&buffer);
    }
};

// The files CTranslate2 asks for, from the hub model.
struct HubReader : ctranslate2::models::ModelReader {
    std::shared_ptr<const BuiltModel> model;
    std::string id;
    bool quantize;
    HubReader(std::shared_ptr<const BuiltModel> m, std::string i, bool q) : model(std::move(m)), id(std::move(i)), quantize(q) {}
    std::string get_model_id() const override { return id; }
    // Every request for model.bin gets a new stream that generates the file from its start. Null
    // stands for a file that does not exist. The second parameter is ignored, as the contents are
    // made in memory.
    std::unique_ptr<std::istream> get_file(const std::string& filename, const bool) override {
        if (filename == "model.bin") return std::make_unique<ModelBinaryStream>(model, quantize);
        if (filename == "config.json") return std::make_unique<std::istringstream>(model->config.dump(2) + "\n");
        // A single shared vocabulary, because source and target use the same tokens in both
        // supported model types.
        if (filename == "shared_vocabulary.json") return std::make_unique<std::istringstream>(Json(model->tokens).dump());
        return nullptr;
    }
};

// The model's files, opened through the system's own form of their paths
// (CTranslate2's own reader opens a narrow path, the ANSI code page's on
// Windows).
struct FolderReader : ctranslate2::models::ModelReader {
    fs::path folder;
    explicit FolderReader(fs::path f) : folder(std::move(f)) {}
    std::string get_model_id() const override { return utf8_path(folder); }
    std::unique_ptr<std::istream> get_file(const std::string& filename, const bool binary) override {
        const auto mode = binary ? std::ios_base::in | std::ios_base::binary : std::ios_base::in;
        auto stream = std::make_unique<std::ifstream>(folder / os_path(filename), mode);
        // A file that cannot be opened is reported as null, just as HubReader reports a name it
        // does not know.
        if (!*stream) return nullptr;
        return stream;
    }
};

std::shared_ptr<BuiltModel> hub_model(const fs::path& folder) {
    Json hf;
    try {
        hf = read_json_file(folder / "config.json", "config.json");
    } catch (const Failure&) {
        unreadable("its config.json cannot be read.");
    }
    if (!hf.is_object()) unreadable("its config.json is not an object.");
    const std::string type = hf.value("model_type", "");
    auto model = std::make_shared<BuiltModel>();
    if (type != "t5" && type != "marian")
        unreadable("models of type \"" + type + "\" are not supported (T5 and Marian models are).");
    // Filled before either builder runs, and not replaced after it: the plan points at the tensors
    // in it.
    model->plan.checkpoint = read_checkpoint(folder);
    if (type == "t5")
        build_t5(*model, hf, folder);
    else
        build_marian(*model, hf, folder);
    // Both vocabularies are this one: the embeddings must cover it.
    for (const std::string name : {"decoder/embeddings/weight", "encoder/embeddings_0/weight"}) {
        const auto& plan = model->plan;
        const auto it = plan.variables.find(name);
        // With shared weights one of these names is only an alias, so the shape is taken from the
        // variable that holds the values. In a tied T5 model the encoder's name leads to the
        // decoder's.
        const std::string held = it != plan.variables.end() ? name : plan.aliases.at(name);
        if (size_t(plan.variables.at(held).shape[0]) != model->tokens.size())
            unreadable("its vocabulary and its embeddings differ in size.");
    }
    return model;
}

}  // namespace

bool is_hub_model(const fs::path& folder) {
    // A CTranslate2 folder always holds its model.bin.
    return !fs::exists(folder / "model.bin") && fs::exists(folder / "config.json");
}

// A converted CTranslate2 folder is served from its own files, and neither `pair` nor `quantize`
// has any effect there. A hub folder is planned here, but its weights are read only when the
// reader's model.bin is streamed.
TranslationModel translation_model(const fs::path& folder, const std::string& pair, bool quantize) {
    TranslationModel out;
    if (!is_hub_model(folder)) {
        out.reader = std::make_shared<FolderReader>(folder);
        out.source_spm = folder / "source.spm";
        out.target_spm = folder / "target.spm";
        out.special = {"</s>", "<pad>"};
        return out;
    }
    const auto model = hub_model(folder);
    out.reader = std::make_shared<HubReader>(model, utf8_path(folder), quantize);
    out.source_spm = model->source_spm;
    out.target_spm = model->target_spm;
    out.special = model->special;
    // A model may list its unknown token among the special ones, as Marian's tokenizer_config.json
    // can; it is taken out so that the caller's set does not include it.
    out.special.erase(model->unknown);
    if (!model->task_prefixes.empty()) {
        // One T5 model serves several pairs, each named by its task's prefix.
        const auto dash = pair.find('-');
        // "en-de" splits into "en" and "de". Without a dash the whole string is the source and the
        // target is empty. The prefixes come only from tasks that translate out of English, so any
        // other source is refused.
        const std::string source = pair.substr(0, dash);
        const std::string target = dash == std::string::npos ? "" : pair.substr(dash + 1);
        if (source != "en" || !model->task_prefixes.contains(target))
            throw Failure("This translation model has no task for the pair " + pair + ".");
        out.prefix = model->task_prefixes.at(target).get<std::string>();
    }
    return out;
}

void check_translation_pack(const fs::path& folder) {
    // Builds the whole plan and throws it away: configuration, weight headers, tensor shapes and
    // vocabulary are checked, and a fault surfaces as a Failure. The weights themselves are not
    // read, apart from Marian's final_logits_bias. A converted folder passes without a look
    // inside.
    if (is_hub_model(folder)) hub_model(folder);
}

// Returns the file's whole contents, so it suits the small JSON files; model.bin would be
// generated in memory in full. An empty result can mean a missing file as well as an empty one.
std::string model_file(const TranslationModel& model, const std::string& name) {
    auto stream = model.reader->get_file(name, true);
    if (!stream) return "";
    std::ostringstream out;
    out << stream->rdbuf();
    return out.str();
}

}  // namespace ravik

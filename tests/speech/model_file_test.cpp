// The model file as whisper.cpp's loader reads it: small GGML files made
// here with every kind of tensor the converter writes, read in pieces of
// every size, and the real base model and the test model.
#include <cstring>
#include <fstream>

#include "speech/speech.h"
#include "support/support.h"

using namespace ravik;
using testing_support::TempDir;

namespace {

constexpr int32_t F32 = 0, F16 = 1, Q8_0 = 8;

struct Tensor {
    std::string name;
    std::vector<int32_t> dims;  // ne[0] first: the length of a row
    int32_t type;
};

void put(std::string& out, int32_t v) { out.append(reinterpret_cast<const char*>(&v), 4); }

int32_t int_at(const std::string& bytes, size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

size_t elements(const std::vector<int32_t>& dims) {
    size_t n = 1;
    for (int32_t d : dims) n *= size_t(d);
    return n;
}

// A GGML model laid out as whisper.cpp's converter writes one: the magic,
// ten model sizes and the file type, mel filters, the vocabulary, then each
// tensor's header and data (bytes counting up from the tensor's number).
std::string model(int32_t file_type, const std::vector<Tensor>& tensors) {
    std::string out;
    put(out, 0x67676d6c);
    for (int32_t v : {51865, 1500, 512, 8, 6, 448, 512, 8, 6, 80}) put(out, v);
    put(out, file_type);
    put(out, 2);
    put(out, 3);
    for (float f : {0.5f, 0.25f, 0.0f, 1.0f, 2.0f, 3.0f}) out.append(reinterpret_cast<const char*>(&f), 4);
    const std::vector<std::string> words = {"!", "", "hello"};
    put(out, int32_t(words.size()));
    for (const std::string& w : words) {
        put(out, int32_t(w.size()));
        out += w;
    }
    for (size_t t = 0; t < tensors.size(); ++t) {
        const Tensor& tensor = tensors[t];
        put(out, int32_t(tensor.dims.size()));
        put(out, int32_t(tensor.name.size()));
        put(out, tensor.type);
        for (int32_t d : tensor.dims) put(out, d);
        out += tensor.name;
        const size_t bytes = elements(tensor.dims) * (tensor.type == F16 ? 2 : 4);
        for (size_t i = 0; i < bytes; ++i) out += char(t * 31 + i);
    }
    return out;
}

// The tensors of a GGML model file: names, dimensions and types.
std::vector<Tensor> tensors_of(const std::string& bytes) {
    size_t at = 4 + 11 * 4;
    at += 8 + 4 * size_t(int_at(bytes, at)) * size_t(int_at(bytes, at + 4));
    const int32_t words = int_at(bytes, at);
    at += 4;
    for (int32_t i = 0; i < words; ++i) at += 4 + size_t(int_at(bytes, at));
    std::vector<Tensor> out;
    while (at + 12 <= bytes.size()) {
        Tensor t;
        const int32_t dims = int_at(bytes, at), name = int_at(bytes, at + 4);
        t.type = int_at(bytes, at + 8);
        at += 12;
        for (int32_t i = 0; i < dims; ++i, at += 4) t.dims.push_back(int_at(bytes, at));
        t.name = bytes.substr(at, size_t(name));
        at += size_t(name);
        const size_t n = elements(t.dims);
        at += t.type == Q8_0 ? n / 32 * Q8_BLOCK : n * (t.type == F16 ? 2 : 4);
        out.push_back(std::move(t));
    }
    EXPECT_EQ(at, bytes.size());
    return out;
}

// A stand-in for ggml's quantizer that keeps what it was given: each block
// is the block's first and last weight and its position in the row. The
// engine's real quantizer is ggml's, which the transcription tests run.
void stand_in(const uint16_t* half, size_t n, char* out) {
    for (size_t b = 0; b < n / 32; ++b) {
        char* block = out + b * Q8_BLOCK;
        std::memset(block, 0, Q8_BLOCK);
        std::memcpy(block, &half[b * 32], 2);
        std::memcpy(block + 2, &half[b * 32 + 31], 2);
        block[4] = char(b);
    }
}

// The whole of what the loader would read from `bytes`, `piece` bytes a call.
std::string read_all(const TempDir& dir, const std::string& bytes, size_t piece, RowQuantizer quantize = stand_in) {
    const fs::path path = dir.path / "model.bin";
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    ModelFile file(std::move(quantize));
    EXPECT_TRUE(file.open(path));
    std::string out, part(piece, '\0');
    while (!file.at_end()) {
        const size_t got = file.read(part.data(), piece);
        out.append(part, 0, got);
        if (got < piece) break;
    }
    EXPECT_TRUE(file.at_end());
    EXPECT_EQ(file.read(part.data(), piece), 0u);
    file.close();
    return out;
}

}  // namespace

// Each two-dimensional float16 tensor whose rows hold whole blocks of 32
// becomes Q8_0, row by row; everything else passes byte for byte, whatever
// the size of the reads.
TEST(ModelFile, MatricesBecomeEightBitBlocksAndTheRestPassesAsItIs) {
    TempDir dir;
    const std::vector<Tensor> tensors = {
        {"encoder.conv1.weight", {3, 80, 64}, F16},       // a convolution: three dimensions
        {"encoder.positional_embedding", {64, 4}, F32},  // float32 stays
        {"encoder.blocks.0.attn.query.weight", {64, 3}, F16},
        {"encoder.blocks.0.attn.query.bias", {64}, F32},
        {"decoder.ln.weight", {48}, F16},                 // one dimension
        {"decoder.odd.weight", {48, 2}, F16},             // rows of one and a half blocks
        {"decoder.token_embedding.weight", {32, 5}, F16},
    };
    const std::string source = model(1, tensors);
    const std::string whole = read_all(dir, source, 1 << 20);
    for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) EXPECT_EQ(read_all(dir, source, piece), whole) << piece;

    // The header: the same but for the file type, Q8_0 with ggml's
    // quantization version; the filters and the vocabulary as they were.
    const size_t header = 4 + 11 * 4 + 8 + 6 * 4 + 4 + (4 + 1) + 4 + (4 + 5);
    ASSERT_GT(whole.size(), header);
    EXPECT_EQ(int_at(whole, 44), 2007);
    EXPECT_EQ(whole.substr(0, 44), source.substr(0, 44));
    EXPECT_EQ(whole.substr(48, header - 48), source.substr(48, header - 48));

    size_t in = header, out = header;
    for (const Tensor& t : tensors) {
        SCOPED_TRACE(t.name);
        const size_t head = 12 + 4 * t.dims.size() + t.name.size();
        const bool quantized = t.dims.size() == 2 && t.type == F16 && t.dims[0] % 32 == 0;
        ASSERT_LE(out + head, whole.size());
        EXPECT_EQ(int_at(whole, out + 8), quantized ? Q8_0 : t.type);
        EXPECT_EQ(whole.substr(out + 12, head - 12), source.substr(in + 12, head - 12));
        in += head;
        out += head;
        const size_t bytes = elements(t.dims) * (t.type == F16 ? 2 : 4);
        if (!quantized) {
            EXPECT_EQ(whole.substr(out, bytes), source.substr(in, bytes));
            in += bytes;
            out += bytes;
            continue;
        }
        const size_t row = size_t(t.dims[0]), blocks = row / 32;
        for (int32_t r = 0; r < t.dims[1]; ++r) {
            std::vector<uint16_t> half(row);
            std::memcpy(half.data(), source.data() + in, row * 2);
            std::string expected(blocks * Q8_BLOCK, '\0');
            stand_in(half.data(), row, expected.data());
            EXPECT_EQ(whole.substr(out, expected.size()), expected) << "row " << r;
            in += row * 2;
            out += expected.size();
        }
    }
    EXPECT_EQ(in, source.size());
    EXPECT_EQ(out, whole.size());
}

// What is not a float16 model, or has no quantizer, or ends too soon, is
// handed over as it is: whisper.cpp then loads it or says what is wrong.
TEST(ModelFile, OtherFilesPassUnchanged) {
    TempDir dir;
    const std::vector<Tensor> tensors = {{"encoder.blocks.0.mlp.0.weight", {64, 2}, F16}};
    const std::string f16 = model(1, tensors);
    const std::string f32 = model(0, {{"encoder.blocks.0.mlp.0.weight", {64, 2}, F32}});
    const std::string quantized = model(2007, {});
    const struct {
        const char* what;
        std::string bytes;
        RowQuantizer quantize;
    } cases[] = {
        {"float32", f32, stand_in},
        {"already quantized", quantized, stand_in},
        {"no quantizer", f16, nullptr},
        {"not GGML", "GGUF" + f16.substr(4), stand_in},
        {"shorter than a header", f16.substr(0, 30), stand_in},
        {"empty", "", stand_in},
    };
    for (const auto& c : cases) EXPECT_EQ(read_all(dir, c.bytes, 1000, c.quantize), c.bytes) << c.what;

    // A damaged size, here a row of 2^30 weights: from there on the file
    // passes as it is, for whisper.cpp to refuse, and nothing of that size is
    // made.
    std::string damaged = f16;
    const size_t row_at = f16.size() - 64 * 2 * 2 - tensors[0].name.size() - 8;
    ASSERT_EQ(int_at(damaged, row_at), 64);
    const int32_t huge = 1 << 30;
    std::memcpy(damaged.data() + row_at, &huge, 4);
    std::string expected = damaged;
    const int32_t quantized_type = 2007;
    std::memcpy(expected.data() + 44, &quantized_type, 4);
    EXPECT_EQ(read_all(dir, damaged, 1000), expected);

    // Cut inside a matrix: its header is given, then as much as was read.
    const std::string cut = f16.substr(0, f16.size() - 100);
    const std::string got = read_all(dir, cut, 1000);
    EXPECT_LT(got.size(), f16.size());
    EXPECT_EQ(int_at(got, 44), 2007);
}

// The published base model: every matrix, and nothing but them, becomes
// Q8_0 (the encoder's and decoder's weights and the token embedding), as
// whisper.cpp's own quantizer makes it; the convolutions, positions, biases
// and norms stay. The test model (a header and a vocabulary, no tensors)
// only changes its type.
TEST(ModelFile, BaseModelAndTestModel) {
    TempDir dir;
    std::ifstream in(testing_support::WHISPER_MODEL, std::ios::binary);
    const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<Tensor> before = tensors_of(source), after = tensors_of(read_all(dir, source, 1 << 20));
    ASSERT_EQ(before.size(), after.size());
    ASSERT_GT(before.size(), 100u);
    std::vector<std::string> quantized, matrices;
    for (size_t i = 0; i < before.size(); ++i) {
        EXPECT_EQ(after[i].name, before[i].name);
        EXPECT_EQ(after[i].dims, before[i].dims) << before[i].name;
        if (before[i].dims.size() == 2 && before[i].type == F16) matrices.push_back(before[i].name);
        if (after[i].type == Q8_0) quantized.push_back(after[i].name);
        else EXPECT_EQ(after[i].type, before[i].type) << before[i].name;
    }
    EXPECT_EQ(quantized, matrices);
    // Six layers of the encoder (6 matrices each) and the decoder (10 each),
    // and the token embedding.
    EXPECT_EQ(quantized.size(), 6u * 6 + 6 * 10 + 1);
    for (const Tensor& t : after) {
        const bool stays = t.name.find("positional_embedding") != std::string::npos || t.name.find("conv") != std::string::npos;
        if (stays) {
            EXPECT_NE(t.type, Q8_0) << t.name;
        }
    }

    const fs::path empty = testing_support::FIXTURES / "whisper-empty" / "ggml-base.bin";
    std::ifstream test_model(empty, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(test_model)), std::istreambuf_iterator<char>());
    const std::string read = read_all(dir, bytes, 4096);
    ASSERT_EQ(read.size(), bytes.size());
    EXPECT_EQ(int_at(bytes, 44), 1);
    EXPECT_EQ(int_at(read, 44), 2007);
    EXPECT_EQ(read.substr(48), bytes.substr(48));
}

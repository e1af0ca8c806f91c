// A whisper.cpp model file as transcription hands it to whisper.cpp's
// loader, its float16 matrices turned into 8-bit blocks on the way (see
// speech.h).
#include <algorithm>
#include <cstring>

#include "speech/speech.h"

namespace ravik {

namespace {

constexpr uint32_t GGML_MAGIC = 0x67676d6c;
// ggml's type numbers and whisper.cpp's file types, as the file stores them.
constexpr int32_t TYPE_F32 = 0, TYPE_F16 = 1, TYPE_Q8_0 = 8;
constexpr int32_t FILE_MOSTLY_F16 = 1, FILE_MOSTLY_Q8_0 = 7;
// The quantization version ggml writes into a quantized file's type
// (GGML_QNT_VERSION times GGML_QNT_VERSION_FACTOR).
constexpr int32_t QUANTIZATION_VERSION = 2 * 1000;
constexpr size_t HPARAMS = 10;  // n_vocab ... n_mels, then the file type
// Beyond these a size is not a model's (a damaged file): the rest of the
// file then passes as it is, for whisper.cpp to refuse.
constexpr int64_t MOST_FILTERS = 1 << 24, MOST_BYTES = 1 << 24, MOST_ELEMENTS = int64_t(1) << 38;

int32_t int_at(const std::vector<char>& bytes, size_t at) {
    int32_t v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;
}

}  // namespace

ModelFile::ModelFile(RowQuantizer quantize) : quantize_(std::move(quantize)) {}

bool ModelFile::open(const fs::path& path) { return open_file(path, FileOpen::read, file_.fd) == 0; }

void ModelFile::close() { file_.close(); }

bool ModelFile::refill() {
    if (begin_ != end_) return true;
    if (failed_) return false;
    size_t got = 0;
    if (read_some(file_.fd, buffer_.data(), buffer_.size(), got) != 0) failed_ = true;
    begin_ = 0;
    end_ = failed_ ? 0 : got;
    return end_ > 0;
}

size_t ModelFile::source(char* out, size_t size) {
    size_t done = 0;
    while (done < size && refill()) {
        const size_t n = std::min(size - done, end_ - begin_);
        std::copy_n(buffer_.data() + begin_, n, out + done);
        begin_ += n;
        done += n;
    }
    return done;
}

// A file that ends too soon is handed over as far as it goes.
bool ModelFile::pass(size_t size) {
    const size_t at = pending_.size();
    pending_.resize(at + size);
    const size_t got = source(pending_.data() + at, size);
    pending_.resize(at + got);
    return got == size;
}

// Moves the file on by one piece (the header, the mel filters, one word of
// the vocabulary, one tensor's header or one row of its data) into pending_.
void ModelFile::advance() {
    if (stage_ == Stage::verbatim) {
        if (!refill()) return void(stage_ = Stage::done);
        pending_.insert(pending_.end(), buffer_.data() + begin_, buffer_.data() + end_);
        begin_ = end_;
        return;
    }
    if (stage_ == Stage::header) {
        if (!pass(4 + 4 * (HPARAMS + 1))) {
            stage_ = Stage::verbatim;
            return;
        }
        uint32_t magic;
        std::memcpy(&magic, pending_.data(), sizeof magic);
        const size_t type_at = 4 + 4 * HPARAMS;
        // Only a float16 file is quantized; any other passes as it is.
        if (magic != GGML_MAGIC || !quantize_ || int_at(pending_, type_at) % 1000 != FILE_MOSTLY_F16) {
            stage_ = Stage::verbatim;
            return;
        }
        const int32_t quantized = QUANTIZATION_VERSION + FILE_MOSTLY_Q8_0;
        std::memcpy(pending_.data() + type_at, &quantized, sizeof quantized);
        stage_ = Stage::filters;
        return;
    }
    if (stage_ == Stage::filters) {
        const size_t at = pending_.size();
        if (!pass(8)) return void(stage_ = Stage::done);
        const int64_t floats = int64_t(int_at(pending_, at)) * int_at(pending_, at + 4);
        if (floats < 0 || floats > MOST_FILTERS) return void(stage_ = Stage::verbatim);
        if (!pass(size_t(floats) * 4)) return void(stage_ = Stage::done);
        const size_t words = pending_.size();
        if (!pass(4)) return void(stage_ = Stage::done);
        // whisper.cpp reads the count the vocabulary gives itself.
        vocabulary_left_ = int_at(pending_, words);
        stage_ = Stage::vocabulary;
        return;
    }
    if (stage_ == Stage::vocabulary) {
        if (vocabulary_left_ <= 0) return void(stage_ = Stage::tensor_header);
        const size_t at = pending_.size();
        if (!pass(4)) return void(stage_ = Stage::done);
        uint32_t length;
        std::memcpy(&length, pending_.data() + at, sizeof length);
        if (length > MOST_BYTES) return void(stage_ = Stage::verbatim);
        if (!pass(length)) return void(stage_ = Stage::done);
        --vocabulary_left_;
        return;
    }
    if (stage_ == Stage::tensor_header) {
        if (!refill()) return void(stage_ = Stage::done);
        const size_t at = pending_.size();
        if (!pass(12)) return void(stage_ = Stage::done);
        const int32_t dims = int_at(pending_, at), name = int_at(pending_, at + 4), type = int_at(pending_, at + 8);
        if (dims < 1 || dims > 4 || name < 0 || name > MOST_BYTES) return void(stage_ = Stage::verbatim);
        if (!pass(size_t(dims) * 4 + size_t(name))) return void(stage_ = Stage::done);
        int64_t elements = 1;
        for (int32_t i = 0; i < dims; ++i) {
            const int32_t size = int_at(pending_, at + 12 + 4 * size_t(i));
            if (size < 1 || size > MOST_BYTES) return void(stage_ = Stage::verbatim);
            elements *= size;
            if (elements > MOST_ELEMENTS) return void(stage_ = Stage::verbatim);
        }
        const int64_t row = int_at(pending_, at + 12);
        // The matrices whisper.cpp makes in the file's weight type are its
        // two-dimensional float16 tensors; the convolutions (three
        // dimensions) and the float32 positions stay as they are.
        if (dims == 2 && type == TYPE_F16 && row > 0 && row % 32 == 0) {
            const int32_t q8 = TYPE_Q8_0;
            std::memcpy(pending_.data() + at + 8, &q8, sizeof q8);
            row_ = size_t(row);
            rows_left_ = elements / row;
            stage_ = Stage::rows;
            return;
        }
        if (type != TYPE_F16 && type != TYPE_F32) return void(stage_ = Stage::verbatim);
        data_left_ = size_t(elements) * (type == TYPE_F16 ? 2 : 4);
        stage_ = Stage::data;
        return;
    }
    if (stage_ == Stage::data) {
        const size_t n = std::min(data_left_, buffer_.size());
        if (n > 0 && !pass(n)) return void(stage_ = Stage::done);
        data_left_ -= n;
        if (data_left_ == 0) stage_ = Stage::tensor_header;
        return;
    }
    if (stage_ == Stage::rows) {
        if (rows_left_ == 0) return void(stage_ = Stage::tensor_header);
        half_.resize(row_);
        if (source(reinterpret_cast<char*>(half_.data()), row_ * 2) != row_ * 2) return void(stage_ = Stage::done);
        const size_t at = pending_.size();
        pending_.resize(at + row_ / 32 * Q8_BLOCK);
        quantize_(half_.data(), row_, pending_.data() + at);
        --rows_left_;
        return;
    }
}

size_t ModelFile::read(void* output, size_t size) {
    char* out = static_cast<char*>(output);
    size_t done = 0;
    while (done < size) {
        if (taken_ == pending_.size()) {
            pending_.clear();
            taken_ = 0;
            if (stage_ == Stage::done) break;
            advance();
            continue;
        }
        const size_t n = std::min(size - done, pending_.size() - taken_);
        std::copy_n(pending_.data() + taken_, n, out + done);
        taken_ += n;
        done += n;
    }
    return done;
}

bool ModelFile::at_end() {
    while (taken_ == pending_.size() && stage_ != Stage::done) {
        pending_.clear();
        taken_ = 0;
        advance();
    }
    return taken_ == pending_.size();
}

}  // namespace ravik

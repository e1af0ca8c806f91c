// 16-bit mono PCM WAV files through libsndfile, which walks the chunks that
// FFmpeg adds (LIST) and rewrites the header's sizes on close.
#include <sndfile.h>

#include "speech/speech.h"

namespace ravik {

namespace {

SNDFILE* handle(void* file) { return static_cast<SNDFILE*>(file); }

std::string sound_error(const std::string& what, const fs::path& path, SNDFILE* file) {
    return what + " " + path.string() + ": " + sf_strerror(file);
}

}  // namespace

WavReader::WavReader(const fs::path& path) : path_(path) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (!file) throw Failure(sound_error("Could not read", path, nullptr));
    file_ = file;
    frames_ = info.frames;
}

WavReader::~WavReader() {
    if (file_) sf_close(handle(file_));
}

size_t WavReader::read(int16_t* samples, size_t count) {
    const sf_count_t n = sf_read_short(handle(file_), samples, sf_count_t(count));
    if (n < 0 || (n == 0 && sf_error(handle(file_)) != SF_ERR_NO_ERROR))
        throw Failure(sound_error("Could not read", path_, handle(file_)));
    return size_t(n);
}

void WavReader::close() {
    if (file_) sf_close(handle(file_));
    file_ = nullptr;
}

WavWriter::WavWriter(const fs::path& path, int rate) : path_(path) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    SNDFILE* file = sf_open(path.c_str(), SFM_WRITE, &info);
    if (!file) throw Failure(sound_error("Could not write", path, nullptr));
    file_ = file;
}

WavWriter::~WavWriter() {
    if (file_) sf_close(handle(file_));
}

void WavWriter::write(const int16_t* samples, size_t count) {
    if (count == 0) return;
    if (sf_write_short(handle(file_), samples, sf_count_t(count)) != sf_count_t(count))
        throw Failure(sound_error("Could not write", path_, handle(file_)));
}

void WavWriter::close() {
    if (!file_) return;
    // A short write of the final header shows only here.
    const int error = sf_close(handle(file_));
    file_ = nullptr;
    if (error != 0) throw Failure("Could not write " + path_.string() + ": " + sf_error_number(error));
}

}  // namespace ravik

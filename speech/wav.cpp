// 16-bit mono PCM WAV files through libsndfile, which walks the chunks that
// FFmpeg adds (LIST) and rewrites the header's sizes on close.
#include <cctype>

#include <sndfile.h>

#include "speech/speech.h"

namespace ravik {

namespace {

// libsndfile's functions. It brings seven codec libraries of its own and
// only the speech jobs read or write WAV files, so it is loaded when the
// first one does, not by the loader before main().
struct SoundFile {
    decltype(&sf_open_fd) open;
    decltype(&sf_close) close;
    decltype(&sf_read_short) read_short;
    decltype(&sf_write_short) write_short;
    decltype(&sf_error) error;
    decltype(&sf_strerror) error_text;
    decltype(&sf_error_number) error_number;
};

const SoundFile& sndfile() {
    static const SoundFile api = [] {
        const LoadedLibrary library(library_file("sndfile", 1), "Speech work", "Install libsndfile 1 and try again.");
        SoundFile found{};
        library.bind(found.open, "sf_open_fd");
        library.bind(found.close, "sf_close");
        library.bind(found.read_short, "sf_read_short");
        library.bind(found.write_short, "sf_write_short");
        library.bind(found.error, "sf_error");
        library.bind(found.error_text, "sf_strerror");
        library.bind(found.error_number, "sf_error_number");
        return found;
    }();
    return api;
}

SNDFILE* handle(void* file) { return static_cast<SNDFILE*>(file); }

// The file is opened here, with the system's own form of its path, and
// handed to libsndfile, which closes it not: the reader and the writer do.
int opened(const fs::path& path, FileOpen how, const std::string& what) {
    int fd = -1;
    if (int error = open_file(path, how, fd); error != 0) throw Failure(os_message(what + " " + utf8_path(path), error));
    return fd;
}

// libsndfile's words, without the line end that the system's own message
// brings on Windows (FormatMessage ends its text with CR LF).
std::string library_words(const char* text) {
    std::string words = text != nullptr ? text : "";
    while (!words.empty() && std::isspace(static_cast<unsigned char>(words.back()))) words.pop_back();
    return words;
}

std::string sound_error(const std::string& what, const fs::path& path, SNDFILE* file) {
    return what + " " + utf8_path(path) + ": " + library_words(sndfile().error_text(file));
}

}  // namespace

WavReader::WavReader(const fs::path& path) : path_(path) {
    SF_INFO info{};
    const SoundFile& api = sndfile();
    fd_.fd = opened(path, FileOpen::read, "Could not read");
    SNDFILE* file = api.open(fd_.fd, SFM_READ, &info, SF_FALSE);
    if (!file) throw Failure(sound_error("Could not read", path, nullptr));
    file_ = file;
    frames_ = info.frames;
}

WavReader::~WavReader() {
    if (file_) sndfile().close(handle(file_));
}

size_t WavReader::read(int16_t* samples, size_t count) {
    const sf_count_t n = sndfile().read_short(handle(file_), samples, sf_count_t(count));
    if (n < 0 || (n == 0 && sndfile().error(handle(file_)) != SF_ERR_NO_ERROR))
        throw Failure(sound_error("Could not read", path_, handle(file_)));
    return size_t(n);
}

void WavReader::close() {
    if (file_) sndfile().close(handle(file_));
    file_ = nullptr;
    fd_.close();
}

WavWriter::WavWriter(const fs::path& path, int rate) : path_(path) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const SoundFile& api = sndfile();
    fd_.fd = opened(path, FileOpen::replace, "Could not write");
    SNDFILE* file = api.open(fd_.fd, SFM_WRITE, &info, SF_FALSE);
    if (!file) throw Failure(sound_error("Could not write", path, nullptr));
    file_ = file;
}

WavWriter::~WavWriter() {
    if (file_) sndfile().close(handle(file_));
}

void WavWriter::write(const int16_t* samples, size_t count) {
    if (count == 0) return;
    if (sndfile().write_short(handle(file_), samples, sf_count_t(count)) != sf_count_t(count))
        throw Failure(sound_error("Could not write", path_, handle(file_)));
}

void WavWriter::close() {
    if (!file_) return;
    // A short write of the final header shows only here.
    const int error = sndfile().close(handle(file_));
    file_ = nullptr;
    const int closed = close_file(fd_.fd);
    fd_.fd = -1;
    if (closed != 0) throw Failure(os_message("Could not write " + utf8_path(path_), closed));
    if (error != 0) throw Failure("Could not write " + utf8_path(path_) + ": " + library_words(sndfile().error_number(error)));
}

}  // namespace ravik

// A RIFF/WAVE file with 16-bit PCM samples, parsed chunk by chunk with its
// header fields as written. Header-only, so the dependency smoke tests and
// benchmarks, which link none of the engine, can use it too.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace testing_support {

struct WavFile {
    uint32_t header_bytes = 0;  // bytes before the samples
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint32_t riff_size = 0, data_size = 0;
    std::vector<int16_t> samples;
};

// Extra chunks (LIST, fact) before "data" are skipped; a malformed file throws.
inline WavFile read_wav_file(const std::filesystem::path& path) {
    auto le32 = [](const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; };
    auto le16 = [](const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); };
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot open " + path.string());
    std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        throw std::runtime_error("not a WAV file: " + path.string());
    WavFile wav;
    wav.riff_size = le32(&b[4]);
    size_t pos = 12;
    while (pos + 8 <= b.size()) {
        const uint32_t size = le32(&b[pos + 4]);
        const unsigned char* body = &b[pos + 8];
        if (pos + 8 + size > b.size()) throw std::runtime_error("truncated WAV: " + path.string());
        if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
            wav.format = le16(body);
            wav.channels = le16(body + 2);
            wav.rate = le32(body + 4);
            wav.bits = le16(body + 14);
        } else if (std::memcmp(&b[pos], "data", 4) == 0) {
            wav.header_bytes = uint32_t(pos + 8);
            wav.data_size = size;
            wav.samples.resize(size / 2);
            for (size_t i = 0; i < wav.samples.size(); ++i) wav.samples[i] = int16_t(le16(body + 2 * i));
            return wav;
        }
        pos += 8 + size + (size & 1);
    }
    throw std::runtime_error("WAV without data: " + path.string());
}

}  // namespace testing_support

#include "support/audio.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "support/support.h"

namespace testing_support {

fs::path wav_from_samples(const fs::path& out, const std::vector<int16_t>& samples, int rate) {
    const fs::path raw = out.string() + ".s16";
    {
        std::ofstream file(raw, std::ios::binary);
        file.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * 2));
    }
    run_tool({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar",
              std::to_string(rate), "-ac", "1", "-i", raw.string(), "-c:a", "pcm_s16le", out.string()});
    fs::remove(raw);
    return out;
}

namespace {
uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }
}  // namespace

WavFile read_wav_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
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

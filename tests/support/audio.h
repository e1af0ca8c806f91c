// 16-bit PCM for the speech tests: WAV files made by ffmpeg from samples, and
// WAV files read back with their header as written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

namespace testing_support {

// Has ffmpeg write `samples` as a mono 16-bit WAV at `rate` (with the LIST
// chunk ffmpeg adds).
std::filesystem::path wav_from_samples(const std::filesystem::path& out, const std::vector<int16_t>& samples,
                                       int rate);

struct WavFile {
    uint32_t header_bytes = 0;  // bytes before the samples
    uint16_t format = 0, channels = 0, bits = 0;
    uint32_t rate = 0;
    uint32_t riff_size = 0, data_size = 0;
    std::vector<int16_t> samples;
};
// Parses a RIFF/WAVE file chunk by chunk; fails the test on a malformed one.
WavFile read_wav_file(const std::filesystem::path& path);

}  // namespace testing_support

// 16-bit PCM for the speech tests: WAV files made by ffmpeg from samples, and
// (support/wav_file.h) WAV files read back with their header as written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/wav_file.h"

namespace testing_support {

// Has ffmpeg write `samples` as a mono 16-bit WAV at `rate` (with the LIST
// chunk ffmpeg adds).
std::filesystem::path wav_from_samples(const std::filesystem::path& out, const std::vector<int16_t>& samples,
                                       int rate);

}  // namespace testing_support

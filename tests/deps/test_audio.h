// Helpers shared by the dependency smoke tests: a 16-bit PCM WAV reader and
// a scratch folder.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/wav_file.h"

namespace test_audio {

struct Wav {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, scaled to [-1, 1)
};

// Reads a 16-bit PCM WAV file as samples scaled to [-1, 1).
inline Wav read_wav(const std::filesystem::path& path) {
  const testing_support::WavFile file = testing_support::read_wav_file(path);
  if (file.format != 1) throw std::runtime_error("WAV is not PCM: " + path.string());
  if (file.bits != 16) throw std::runtime_error("WAV is not 16-bit: " + path.string());
  Wav wav;
  wav.sample_rate = int(file.rate);
  wav.channels = file.channels;
  wav.samples.reserve(file.samples.size());
  for (int16_t sample : file.samples) wav.samples.push_back(float(sample) / 32768.0f);
  return wav;
}

// A scratch folder that removes itself.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
      char name[32];
      std::snprintf(name, sizeof name, "ravik-deps-test-%08x", unsigned(random()));
      path = base / name;
      std::error_code ec;
      if (std::filesystem::create_directory(path, ec)) return;  // false, without an error, when it exists
      if (ec) throw std::runtime_error("could not make a scratch folder in " + base.string() + ": " + ec.message());
    }
    throw std::runtime_error("could not make a scratch folder in " + base.string());
  }
  ~ScratchDir() { testing_support::remove_scratch(path); }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace test_audio

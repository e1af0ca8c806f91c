// Audio helpers shared by the dependency smoke tests: a 16-bit PCM WAV reader
// and a way to have ffmpeg render audio as raw 32-bit float samples.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace test_audio {

struct Wav {
  int sample_rate = 0;
  int channels = 0;
  std::vector<float> samples;  // interleaved, scaled to [-1, 1)
};

inline uint32_t le32(const unsigned char* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline uint16_t le16(const unsigned char* p) { return uint16_t(p[0] | p[1] << 8); }

// Reads a RIFF/WAVE file with 16-bit PCM samples, walking the chunks so that
// extra chunks (LIST, fact) before "data" are skipped.
inline Wav read_wav(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::vector<unsigned char> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
    throw std::runtime_error("not a WAV file: " + path.string());
  Wav wav;
  int bits = 0;
  size_t pos = 12;
  while (pos + 8 <= b.size()) {
    const uint32_t size = le32(&b[pos + 4]);
    const unsigned char* body = &b[pos + 8];
    if (pos + 8 + size > b.size()) throw std::runtime_error("truncated WAV: " + path.string());
    if (std::memcmp(&b[pos], "fmt ", 4) == 0) {
      if (le16(body) != 1) throw std::runtime_error("WAV is not PCM: " + path.string());
      wav.channels = le16(body + 2);
      wav.sample_rate = int(le32(body + 4));
      bits = le16(body + 14);
    } else if (std::memcmp(&b[pos], "data", 4) == 0) {
      if (bits != 16) throw std::runtime_error("WAV is not 16-bit: " + path.string());
      wav.samples.resize(size / 2);
      for (size_t i = 0; i < wav.samples.size(); ++i)
        wav.samples[i] = float(int16_t(le16(body + 2 * i))) / 32768.0f;
      return wav;
    }
    pos += 8 + size + (size & 1);
  }
  throw std::runtime_error("WAV without data: " + path.string());
}

// Runs ffmpeg with ARGS (inputs and filters) and returns its output as mono
// float samples at RATE.
inline std::vector<float> ffmpeg_f32(const std::string& args, int rate, const std::filesystem::path& scratch) {
  const std::filesystem::path out = scratch / "ffmpeg-out.f32";
  const std::string cmd = "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " -ac 1 -ar " +
                          std::to_string(rate) + " -f f32le \"" + out.string() + "\"";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + cmd);
  std::ifstream in(out, std::ios::binary);
  std::vector<float> samples(std::filesystem::file_size(out) / sizeof(float));
  in.read(reinterpret_cast<char*>(samples.data()), std::streamsize(samples.size() * sizeof(float)));
  std::filesystem::remove(out);
  return samples;
}

// A scratch folder that removes itself.
struct ScratchDir {
  std::filesystem::path path;
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ravik-deps-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
};

}  // namespace test_audio

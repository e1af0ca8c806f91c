// The recognition parameters the engine gives whisper.cpp, and the CPU
// backend loaded as the engine loads it, for the smoke test and the
// benchmark that run the library directly.
#pragma once

#include <ggml-backend.h>
#include <whisper.h>

#include <algorithm>
#include <filesystem>
#include <thread>

// The best of the CPU backend variants laid out in `folder` (the program's);
// false when none of them loads. ggml takes the folder as UTF-8.
inline bool load_cpu_backend(const std::filesystem::path& folder) {
  const std::u8string name = folder.u8string();
  if (!ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))
    ggml_backend_load_all_from_path(reinterpret_cast<const char*>(name.c_str()));
  return ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU) != nullptr;
}

inline whisper_full_params recognition_params() {
  whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  const unsigned hw = std::thread::hardware_concurrency();
  p.n_threads = int(hw == 0 ? 2 : std::min(4u, hw));  // 2 when the count is unknown
  p.print_progress = false;  // defaults to true
  p.print_realtime = false;
  p.print_timestamps = false;
  p.language = "auto";
  p.no_context = true;
  // max_len and split_on_word only take effect with token timestamps on.
  p.token_timestamps = true;
  p.max_len = 72;
  p.split_on_word = true;
  return p;
}

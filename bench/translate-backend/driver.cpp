// Translates pre-tokenised sentences one at a time with the CTranslate2 that
// the engine links (deps/ctranslate2 or deps/windows/ctranslate2), as the
// engine's translate job drives it: int8, beam 4, one replica. Reads one
// sentence a line (SentencePiece pieces separated by spaces, "</s>" last),
// writes the best hypothesis of each the same way, and prints on stderr the
// seconds taken by the sentences alone (loading and a warm-up excluded), so
// that the figure compares with the wheel's in bench/translate-backend/run,
// and the processor time the whole process spent meanwhile, which says how
// many threads did the work.
//
//   driver MODEL_DIR TOKENS_FILE THREADS OUTPUT_FILE
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include <ctranslate2/translator.h>

#ifdef _WIN32
#  include <windows.h>
#else
#  include <sys/resource.h>
#endif

// Processor seconds of the whole process so far, user and system, all threads.
static double cpu_seconds() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  const auto ticks = [](const FILETIME& t) { return (static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  return (ticks(kernel) + ticks(user)) / 1e7;
#else
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: driver MODEL_DIR TOKENS_FILE THREADS OUTPUT_FILE\n";
    return 2;
  }
  std::vector<std::vector<std::string>> sentences;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> tokens;
    for (std::string t; words >> t;) tokens.push_back(t);
    if (!tokens.empty()) sentences.push_back(std::move(tokens));
  }
  if (sentences.empty()) {
    std::cerr << "no sentences in " << argv[2] << "\n";
    return 2;
  }
  ctranslate2::ReplicaPoolConfig config;
  config.num_threads_per_replica = std::stoul(argv[3]);
  ctranslate2::Translator translator(argv[1], ctranslate2::Device::CPU, ctranslate2::ComputeType::INT8, {0},
                                     false, config);
  ctranslate2::TranslationOptions options;
  options.beam_size = 4;
  options.max_decoding_length = 512;
  // The first call pays for buffers and kernels chosen once; both peers get it untimed.
  translator.translate_batch({sentences.front()}, options);

  std::ofstream out(argv[4]);
  const double cpu_start = cpu_seconds();
  const auto start = std::chrono::steady_clock::now();
  for (const auto& s : sentences) {
    const auto result = translator.translate_batch({s}, options);
    const auto& best = result.front().output();
    for (size_t i = 0; i < best.size(); ++i) out << (i ? " " : "") << best[i];
    out << "\n";
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "seconds %.3f cpu %.3f sentences %zu\n", seconds, cpu_seconds() - cpu_start, sentences.size());
  return 0;
}

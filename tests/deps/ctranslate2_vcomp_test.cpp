// CTranslate2 on Windows calls oneDNN's dnnl.dll for its GEMMs, and oneDNN
// runs them on MSVC's OpenMP runtime (vcomp140.dll), which GCC's code cannot
// reach through omp.h. The thread count CTranslate2 is given (intra_threads,
// set in each replica's worker thread) has to be that runtime's too, or
// every GEMM runs on all of the machine's cores. (Microsoft's runtime keeps
// one count for the whole process; the engine gives every replica the same.)
#include <windows.h>

#include <ctranslate2/translator.h>
#include <ctranslate2/utils.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

const std::string FIXTURES = RAVIK_FIXTURES;

using omp_get_max_threads_t = int (*)();

// vcomp140.dll as the process loaded it (dnnl.dll imports it), or null.
HMODULE vcomp() { return GetModuleHandleW(L"vcomp140.dll"); }

omp_get_max_threads_t vcomp_max_threads() {
  return reinterpret_cast<omp_get_max_threads_t>(
      reinterpret_cast<void*>(GetProcAddress(vcomp(), "omp_get_max_threads")));
}

}  // namespace

TEST(CTranslate2Vcomp, TheProcessHoldsOneDnnAndItsOpenMpRuntime) {
  EXPECT_NE(GetModuleHandleW(L"dnnl.dll"), nullptr);
  ASSERT_NE(vcomp(), nullptr);
  EXPECT_NE(vcomp_max_threads(), nullptr);
  EXPECT_NE(GetProcAddress(vcomp(), "omp_set_num_threads"), nullptr);
}

TEST(CTranslate2Vcomp, SetNumThreadsGivesTheCountToVcomp) {
  ASSERT_NE(vcomp(), nullptr);
  const omp_get_max_threads_t max_threads = vcomp_max_threads();
  ASSERT_NE(max_threads, nullptr);
  // Counts on both sides of any default (vcomp's is the number of cores),
  // each set and read in a fresh thread, as a replica's worker sets it.
  for (const size_t count : {1u, 3u, 1u}) {
    int seen = 0;
    std::thread worker([&] {
      ctranslate2::set_num_threads(count);
      seen = max_threads();
    });
    worker.join();
    EXPECT_EQ(seen, static_cast<int>(count)) << "intra_threads " << count;
  }
}

TEST(CTranslate2Vcomp, TranslatesWithOneDnnAtOneAndThreeThreads) {
  // The same words whatever the thread count: a GEMM split over vcomp's
  // threads gives the same sums.
  std::vector<std::vector<std::string>> outputs;
  for (const size_t threads : {1u, 3u}) {
    ctranslate2::models::ModelLoader loader(FIXTURES + "/ct2-aren");
    loader.device = ctranslate2::Device::CPU;
    loader.compute_type = ctranslate2::ComputeType::INT8;
    ctranslate2::ReplicaPoolConfig config;
    config.num_threads_per_replica = threads;
    ctranslate2::Translator translator(loader, config);
    ctranslate2::TranslationOptions options;
    options.beam_size = 4;
    const auto results = translator.translate_batch({{"آ", "ت", "ز", "م", "و", "ن"}}, options);
    ASSERT_EQ(results.size(), 1u);
    outputs.push_back(results[0].output());
  }
  EXPECT_EQ(outputs[0], (std::vector<std::string>{"a", "t", "z", "m", "o", "n"}));
  EXPECT_EQ(outputs[1], outputs[0]);
}

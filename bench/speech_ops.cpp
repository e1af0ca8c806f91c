// Runs one speech operation over a WAV file and prints its wall time and the
// process's peak resident memory, so runs over short and long inputs show
// whether memory grows with the length of the file.
//   speech_ops_bench denoise SPEECH_48K_WAV
//   speech_ops_bench pauses SILERO_ONNX SPEECH_16K_WAV
//   speech_ops_bench texts SUBTITLE_OR_TEXT_FILE
//   speech_ops_bench cancel-transcribe WHISPER_MODEL SPEECH_16K_WAV DELAY_SECONDS
//     cancels after the delay, while a chunk is being recognized, and prints
//     the time from the cancellation to the end of the call
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "speech/speech.h"

int main(int argc, char** argv) {
    using namespace ravik;
    const std::string op = argc > 1 ? argv[1] : "";
    // The operations report progress on standard output; the figures go to stderr.
    const auto start = std::chrono::steady_clock::now();
    try {
        if (op == "denoise" && argc == 3) {
            char scratch[] = "/tmp/ravik-bench-XXXXXX";
            const int fd = mkstemp(scratch);
            if (fd < 0) return 2;
            close(fd);
            denoise(argv[2], scratch);
            fs::remove(scratch);
        } else if (op == "pauses" && argc == 4) {
            std::fprintf(stderr, "regions %zu\n", speech_regions(fs::path(argv[2]), fs::path(argv[3])).size());
        } else if (op == "texts" && argc == 3) {
            // A file that is meant to be refused is timed all the same.
            try {
                std::fprintf(stderr, "segments %zu\n", read_texts(argv[2]).size());
            } catch (const Failure& e) {
                std::fprintf(stderr, "refused %s\n", e.what());
            }
        } else if (op == "cancel-transcribe" && argc == 5) {
            std::atomic<double> cancelled_at{0};
            std::thread canceller([&] {
                std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(argv[4])));
                cancelled_at = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
                cancel();
            });
            std::string outcome;
            try {
                transcribe(fs::path(argv[2]), fs::path(argv[3]), "en");
                outcome = "finished";
            } catch (const Failure& e) {
                outcome = e.what();
            }
            const double ended = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            canceller.join();
            std::fprintf(stderr, "outcome %s\ncancel_to_end %.3f\n", outcome.c_str(), ended - cancelled_at.load());
        } else {
            std::fprintf(stderr, "usage: speech_ops_bench denoise WAV | pauses MODEL WAV | texts FILE | "
                                 "cancel-transcribe MODEL WAV DELAY\n");
            return 2;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error %s\n", e.what());
        return 1;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "seconds %.2f peak_rss_mib %.1f\n", seconds, double(usage.ru_maxrss) / 1024);
    return 0;
}

// Load time and peak memory of a translation model, in a process of its own:
//   translate_load_bench load FOLDER PAIR     loads the pair's model and unloads it
//   translate_load_bench write FOLDER PAIR OUT  writes the CTranslate2 folder the
//     hub files give (int8), as an install step would
//   translate_load_bench translate FOLDER PAIR TEXT  translates TEXT's lines too
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "speech/speech.h"

using namespace ravik;

int main(int argc, char** argv) {
    if (argc < 4) {
        std::cerr << "usage: translate_load_bench load|write FOLDER PAIR [OUT]\n";
        return 2;
    }
    const std::string mode = argv[1];
    const fs::path folder = argv[2];
    const std::string pair = argv[3];
    try {
        if (mode == "write" && argc == 5) {
            const fs::path out = argv[4];
            fs::create_directories(out);
            const TranslationModel model = translation_model(folder, pair);
            for (const std::string name : {"model.bin", "config.json", "shared_vocabulary.json"}) {
                std::ofstream f(out / name, std::ios::binary);
                const std::string bytes = model_file(model, name);
                f.write(bytes.data(), std::streamsize(bytes.size()));
            }
            fs::copy_file(model.source_spm, out / "source.spm", fs::copy_options::overwrite_existing);
            fs::copy_file(model.target_spm, out / "target.spm", fs::copy_options::overwrite_existing);
            return 0;
        }
        std::vector<Segment> segments;
        if (mode == "translate" && argc == 5) segments = read_texts(argv[4]);
        const auto start = std::chrono::steady_clock::now();
        translate_with(segments, folder, pair);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        rusage usage{};
        getrusage(RUSAGE_SELF, &usage);
        std::printf("%.3f %.1f\n", seconds, double(usage.ru_maxrss) / 1024.0);
    } catch (const std::exception& e) {
        std::cerr << e.what() << "\n";
        return 1;
    }
}

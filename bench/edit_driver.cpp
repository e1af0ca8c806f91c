// Times the clip operations on real media: `render SOURCE N WORK` renders N
// evenly spread regions of SOURCE; `merge WORK FILE...` merges the files.
// Figures go to standard error; standard output carries the engine events.
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "media/clips.h"

using namespace ravik;

namespace {
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (args.size() == 4 && args[0] == "render") {
            fs::path source = args[1], work = args[3];
            int n = std::stoi(args[2]);
            fs::create_directories(work);
            MediaInfo info = probe(source);
            double step = info.duration / n;
            std::vector<Region> regions;
            for (int i = 0; i < n; ++i) regions.push_back({i * step, i * step + step * 5 / 6, i == 0});
            auto start = std::chrono::steady_clock::now();
            render_segments(source, regions, info, "mp4", work / "result.mp4", work);
            double all = seconds_since(start);
            std::fprintf(stderr, "render_segments of %d regions: %.2f s in total, %.2f s per region\n", n, all, all / n);
            return 0;
        }
        if (args.size() >= 3 && args[0] == "merge") {
            fs::path work = args[1];
            fs::create_directories(work);
            std::vector<fs::path> files(args.begin() + 2, args.end());
            auto start = std::chrono::steady_clock::now();
            merge_files(files, "mp4", work / "result.mp4", work);
            double all = seconds_since(start);
            std::fprintf(stderr, "merge of %zu files: %.2f s in total, %.2f s per file\n", files.size(), all,
                         all / static_cast<double>(files.size()));
            return 0;
        }
    } catch (const Failure& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "usage: bench_edit render SOURCE N WORK | bench_edit merge WORK FILE...\n");
    return 2;
}

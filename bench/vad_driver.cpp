// Pause shortening of one 16 kHz speech WAV with a chosen model and a chosen
// handling of digital silence, as the pauses job does it (detection, the kept
// regions, the engine's own rendering), for bench/vad:
//   vad_bench MODEL SOURCE_WAV restart|carry PAUSE OUT_DIR [MARGIN]
// (MARGIN: seconds added to both ends of every speech region before the
// widening, to measure wider margins than the job's) writes
// OUT_DIR/result.wav and OUT_DIR/edits.json and prints the detection time and
// the number of speech regions to standard error. And the recognizer of the
// captions job over many recordings in one process:
//   vad_bench transcribe WHISPER_MODEL LIST
// where each line of LIST is a 16 kHz WAV, a tab and the text file to write
// its transcript into (the cues' texts joined by spaces; empty when the
// recognizer finds no speech). Standard output carries the engine's progress
// events.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "media/clips.h"
#include "speech/speech.h"

using namespace ravik;

namespace {

int transcribe_list(const fs::path& model, const fs::path& list) {
    std::ifstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) continue;
        std::string text;
        try {
            for (const Segment& cue : transcribe(model, line.substr(0, tab), "en"))
                text += (text.empty() ? "" : " ") + cue.text;
        } catch (const Failure& e) {
            if (std::string(e.what()) != NO_SPEECH_MESSAGE) throw;
        }
        write_text_file(line.substr(tab + 1), text);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "transcribe") {
        try {
            return transcribe_list(fs::absolute(argv[2]), fs::absolute(argv[3]));
        } catch (const Failure& e) {
            std::fprintf(stderr, "failed: %s\n", e.what());
            return 1;
        }
    }
    const std::string mode = argc == 6 || argc == 7 ? argv[3] : "";
    if (mode != "restart" && mode != "carry") {
        std::fprintf(stderr,
                     "usage: vad_bench MODEL SOURCE_WAV restart|carry PAUSE OUT_DIR [MARGIN]\n"
                     "       vad_bench transcribe WHISPER_MODEL LIST\n");
        return 2;
    }
    try {
        const fs::path model = fs::absolute(argv[1]), source = fs::absolute(argv[2]), out = fs::absolute(argv[5]);
        fs::create_directories(out);
        const MediaInfo info = probe(source);
        const auto start = std::chrono::steady_clock::now();
        std::vector<Region> regions =
            speech_regions(model, source, mode == "restart" ? DigitalSilence::restart : DigitalSilence::carry);
        const double detection = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double margin = argc == 7 ? std::stod(argv[6]) : 0.0;
        for (Region& r : regions) {
            r.start_at_zero = r.start_at_zero || r.start - margin <= 0;
            r.start = r.start_at_zero ? 0 : r.start - margin;
            r.end = std::min(info.duration, r.end + margin);
        }
        const std::vector<Region> kept = keep_regions(regions, std::stod(argv[4]), info.duration);
        render_segments(source, kept, info, "wav", out / "result.wav", out);
        write_text_file(out / "edits.json", edits_json_text(kept, info.duration, kept_seconds(kept)));
        std::fprintf(stderr, "detection %.3f\nregions %zu\n", detection, regions.size());
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
}

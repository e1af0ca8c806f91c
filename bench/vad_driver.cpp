// Pause shortening of one 16 kHz speech WAV with a chosen model, handling of
// digital silence and region rules, as the pauses job does it (detection,
// the kept regions, the engine's own rendering), for bench/vad:
//   vad_bench MODEL SOURCE_WAV restart|carry PAUSE OUT_DIR [NAME=VALUE ...]
// where NAME is a field of RegionRules (threshold, continue_threshold,
// closing_silence, minimum_region, lead, tail, loud_margin, onset_margin,
// look_back; "inf" turns a margin off), writes
// OUT_DIR/result.wav and OUT_DIR/edits.json and prints the detection time and
// the number of speech regions to standard error. And the recognizer of the
// captions job over many recordings in one process:
//   vad_bench transcribe WHISPER_MODEL LIST
// where each line of LIST is a 16 kHz WAV, a tab and the text file to write
// its transcript into (the cues' texts joined by spaces; empty when the
// recognizer finds no speech). Standard output carries the engine's progress
// events.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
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
    const std::string mode = argc >= 6 ? argv[3] : "";
    if (mode != "restart" && mode != "carry") {
        std::fprintf(stderr,
                     "usage: vad_bench MODEL SOURCE_WAV restart|carry PAUSE OUT_DIR [NAME=VALUE ...]\n"
                     "       vad_bench transcribe WHISPER_MODEL LIST\n");
        return 2;
    }
    try {
        RegionRules rules;
        const std::map<std::string, double*> fields{{"threshold", &rules.threshold},
                                                    {"continue_threshold", &rules.continue_threshold},
                                                    {"closing_silence", &rules.closing_silence},
                                                    {"minimum_region", &rules.minimum_region},
                                                    {"lead", &rules.lead},
                                                    {"tail", &rules.tail},
                                                    {"loud_margin", &rules.loud_margin},
                                                    {"onset_margin", &rules.onset_margin},
                                                    {"look_back", &rules.look_back}};
        for (int i = 6; i < argc; ++i) {
            const std::string option = argv[i];
            const size_t equals = option.find('=');
            const auto field = fields.find(option.substr(0, equals));
            if (equals == std::string::npos || field == fields.end()) throw Failure("unknown option " + option);
            *field->second = std::stod(option.substr(equals + 1));
        }
        const fs::path model = fs::absolute(argv[1]), source = fs::absolute(argv[2]), out = fs::absolute(argv[5]);
        fs::create_directories(out);
        const MediaInfo info = probe(source);
        const auto start = std::chrono::steady_clock::now();
        std::vector<Region> regions =
            speech_regions(model, source, mode == "restart" ? DigitalSilence::restart : DigitalSilence::carry, rules);
        const double detection = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::vector<Region> kept = keep_regions(regions, std::stod(argv[4]), info.duration);
        render_segments(source, kept, info, "wav", out / "result.wav", out);
        write_text_file(out / "edits.json", edits_json_text(kept, info.duration, kept_seconds(kept)));
        std::fprintf(stderr, "detection %.3f\nregions %zu\nfloor %.2f\n", detection, regions.size(),
                     noise_floor(source));
        return 0;
    } catch (const Failure& e) {
        std::fprintf(stderr, "failed: %s\n", e.what());
        return 1;
    }
}

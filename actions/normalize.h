// Two-pass loudness normalization: the pieces between the measuring pass
// and the correcting pass.
#pragma once

#include <string>

#include "media/media.h"

namespace ravik {

// What the measuring pass of "loudnorm" reports.
struct Loudness {
    double input_i = 0;
    double input_tp = 0;
    double input_lra = 0;
    double input_thresh = 0;
    double target_offset = 0;
};

// The measuring pass, handed to run() as it is.
Args loudness_measure_command(const fs::path& source);
// The summary at the last "{" of the measuring pass's diagnostics; fails when
// it cannot be read. Values may be infinite or not a number.
Loudness read_loudness(const std::string& diagnostics);
// The correcting filter fed with a measurement.
std::string loudness_filter(const Loudness& measured);
// Brings the sound back to the source's rate after "loudnorm", which works
// at 192 kHz; 48 kHz when the rate is unknown. FFmpeg converts further where
// the encoder cannot take that rate (MP3 at most 48 kHz, Opus 48 kHz).
// "aformat" rather than "aresample": FFmpeg 5.1's aresample cannot pass on a
// stream whose channel layout is unknown, as in many WAV files.
std::string source_rate_filter(const MediaInfo& info);

}  // namespace ravik

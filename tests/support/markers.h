// Media with a marker (a white flash and a beep at the same moment) and the
// measurements that tell whether sound and picture still line up.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

namespace fs = std::filesystem;

// A black video of `seconds` at `rate` frames per second with 48 kHz sound:
// silence, except a 1 kHz beep from `marker` on for 0.08 s; the picture
// turns white for two frames from `marker` on. Put `marker` on a frame
// boundary so that beep and flash start at the very same time.
fs::path make_marker_clip(const fs::path& out, double seconds, double marker, const std::string& size = "320x240",
                          int rate = 25);
// The same with a marker at each of the given times.
fs::path make_marker_clip(const fs::path& out, double seconds, const std::vector<double>& markers,
                          const std::string& size = "320x240", int rate = 25);

// Times (seconds on the file's timeline) at which a beep starts, found in the
// decoded sound played back to back, the way a player that trusts the
// sample count hears it.
std::vector<double> beep_onsets(const fs::path& path);
// Presentation times of the frames at which the picture turns bright.
std::vector<double> flash_onsets(const fs::path& path);
// End of the decoded sound when played back to back from its start time.
double decoded_audio_end(const fs::path& path);
// start_time + duration of the first stream of a kind, as FFprobe reports.
double stream_end(const fs::path& path, const std::string& kind);
// Expects the sound and the picture of a joined file to end within two
// frames of each other, and each of its `markers` beeps to lie within half a
// frame of its flash.
void expect_in_sync(const fs::path& path, double frame, size_t markers = 1);

// Mono 48 kHz samples of the whole file.
std::vector<short> decoded_samples(const fs::path& path);

}  // namespace testing_support

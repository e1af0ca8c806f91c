// A pack made ready in a data root from files at hand, as a finished
// download leaves it.
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

namespace testing_support {

// Puts `files` into the folder of pack `id` under `data`, each under its own
// name, and writes the marker of the manifest entry `entry`. A file is
// linked where the link can be removed as a downloaded file can (the
// whisper model is large, and the engine only reads pack files), copied
// elsewhere (put_file).
void ready_pack(const fs::path& data, const std::string& id, const Json& entry, const std::vector<fs::path>& files);

}  // namespace testing_support

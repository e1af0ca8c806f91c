// Offline packs: the manifest beside the engine, the per-user store,
// readiness, status, removal and verified download.
#pragma once

#include <string>

#include "engine/frame.h"

namespace ravik {

// The folder of the installed pack `id`; fails with the download message
// when the pack is not ready.
fs::path require(const std::string& id);

// Writes the one "status" event of --status.
void status_command();
// Deletes the pack folder of `id` (--remove).
void remove_pack(const std::string& id);
// Downloads, verifies and installs the pack `id` (--download).
void download(const std::string& id);

}  // namespace ravik

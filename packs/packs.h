// Offline packs: the manifest beside the engine, the per-user store,
// readiness, status, removal and verified download.
#pragma once

#include <string>

#include "engine/frame.h"

namespace ravik {

// Writes the one "status" event of --status.
void status_command();
// Deletes the pack folder of `id` (--remove).
void remove_pack(const std::string& id);
// Downloads, verifies and installs the pack `id` (--download).
void download(const std::string& id);

}  // namespace ravik

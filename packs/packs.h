// Offline packs: the manifest beside the engine, the per-user store,
// readiness, status, removal and verified download.
//
// Nothing here is cached: the manifest and the markers are read anew at every
// use, so an edit of either takes effect at the next call. The operations that
// read the manifest take its path, defaulting to the engine's own manifest
// (evaluated at each call), so that tests can point them at a manifest of
// their own without any switch in the environment.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "frame/frame.h"

namespace ravik {

// The marker written into a pack folder once every file has been verified.
inline const char* const MARKER = "verified.json";
// The largest piece of a download handled at a time.
inline constexpr size_t PIECE = 524288;

// One file of a pack as the manifest lists it. `url` and `sha256` are empty
// when absent: only a download needs them.
struct PackFile {
    std::string name;
    unsigned long long size = 0;
    std::string url;
    std::string sha256;
};

// One manifest entry, its members checked; `json` is the entry as written.
struct PackEntry {
    std::string title;
    Json license;
    std::vector<PackFile> files;
    Json json;
};

// `models.json` in the resource root.
fs::path manifest_path();
// The per-user data folder: RAVIK_DATA_DIR, else the platform's place for it.
// Creates nothing.
fs::path data_root();
// The pack manifest, read and parsed anew; fails with the reader's message.
Json packs(const fs::path& manifest = manifest_path());
// The entry of `id`; fails with a message naming what is missing or malformed.
PackEntry pack_entry(const Json& manifest, const std::string& id);
// data root / models / id; the folder need not exist.
fs::path model_dir(const std::string& id);
// True when every listed file of the pack is in its folder at its exact size
// and the folder's marker equals the pack's current manifest entry.
bool ready(const std::string& id, const fs::path& manifest = manifest_path());
// True when `folder`'s marker equals the current manifest entry of `id`.
// Never fails: anything unreadable is a mismatch.
bool marker_matches(const fs::path& folder, const std::string& id,
                    const fs::path& manifest = manifest_path());
// The pack folder of a ready pack; otherwise fails with the download message.
fs::path require(const std::string& id, const fs::path& manifest = manifest_path());

// Deep equality of JSON values: members in any order, numbers by value.
bool same_json(const Json& a, const Json& b);
// The marker's one-line pure-ASCII text of a manifest entry.
std::string marker_text(const Json& entry);

// Deletes a file or folder with everything in it, as much as can be deleted;
// never fails.
void remove_tree(const fs::path& path);

// Removes the scratch folders that downloads killed on the way left in the
// models folder `models`; best effort.
void sweep_downloads(const fs::path& models);

// Writes the one "status" event of --status.
void status_command();
// Deletes the pack folder of `id` (--remove).
void remove_pack(const std::string& id);
// Downloads, verifies and installs the pack `id` (--download). `usable`,
// when given, looks at the verified files before they are installed and
// fails if they cannot be used.
void download(const std::string& id, const std::function<void(const fs::path&)>& usable = {});

}  // namespace ravik

// A copy of the engine beside a manifest of the test's own, with a data
// root of its own, and the file helpers that go with it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/support.h"

namespace testing_support {

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// An engine copy: `root`/engine holds the executable (and any shared
// libraries beside build/ravik) and models.json; `root`/data is the data root.
struct Installation {
    TempDir root;
    fs::path exe;
    explicit Installation(const Json& manifest);
    void set_manifest(const Json& manifest) const;
    fs::path data() const { return root / "data"; }
    fs::path models() const { return data() / "models"; }
    // The environment of a run: this data root, and the certificate
    // authority in `ca` trusted when given.
    std::map<std::string, std::string> env(const std::optional<fs::path>& ca = std::nullopt) const;
    EngineRun run(const std::vector<std::string>& args, const std::optional<fs::path>& ca = std::nullopt) const;
    // Entries of the models folder whose names start with ".download-".
    std::vector<std::string> scratch_folders() const;
};

// A pack entry with the given files.
Json pack(const std::string& title, const std::vector<Json>& files, const Json& license = "MIT");

}  // namespace testing_support

// What the pack tests run against: the HTTPS server of server.py on
// 127.0.0.1, and a copy of the engine beside a manifest of the test's own
// with a data root of its own.
#pragma once

#include <string>
#include <vector>

#include "support/support.h"

namespace testing_support {

// Contents that differ from byte to byte and from seed to seed.
std::string bytes_of(size_t size, unsigned seed);
std::string sha256_hex(const std::string& bytes);
std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& bytes);

// Runs a program with extra environment variables, its output discarded;
// returns its exit status.
int run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

struct LocalServer {
    TempDir dir;
    pid_t pid = -1;
    int port = 0;
    LocalServer();
    ~LocalServer();
    LocalServer(const LocalServer&) = delete;
    LocalServer& operator=(const LocalServer&) = delete;
    fs::path ca() const { return dir / "ca.pem"; }
    // Puts a file into the served folder.
    void put(const std::string& name, const std::string& bytes) const;
    std::string url(const std::string& path) const;
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;
    // A manifest file record for `bytes` served as `name` through `kind`
    // ("files", "more", "slow", ...).
    Json file(const std::string& name, const std::string& bytes, const std::string& kind = "files") const;
};

// An engine copy: `root`/engine holds the executable (and any shared
// libraries beside build/ravik) and models.json; `root`/data is the data root.
struct Installation {
    TempDir root;
    fs::path exe;
    explicit Installation(const Json& manifest);
    void set_manifest(const Json& manifest) const;
    fs::path data() const { return root / "data"; }
    fs::path models() const { return data() / "models"; }
    // The environment of a run: this data root, the server's authority
    // trusted when `trust` is set.
    std::map<std::string, std::string> env(const LocalServer* server = nullptr) const;
    EngineRun run(const std::vector<std::string>& args, const LocalServer* server = nullptr) const;
    // Entries of the models folder whose names start with ".download-".
    std::vector<std::string> scratch_folders() const;
};

// A pack entry with the given files.
Json pack(const std::string& title, const std::vector<Json>& files, const Json& license = "MIT");

}  // namespace testing_support

// What the pack tests run against: the HTTPS server of server.py on
// 127.0.0.1, reached as LOCAL_SERVER_HOST (the engine copy they run is in
// support/installation.h).
#pragma once

#include <string>
#include <vector>

#include "support/installation.h"
#include "support/support.h"

namespace testing_support {

// Contents that differ from byte to byte and from seed to seed.
std::string bytes_of(size_t size, unsigned seed);
std::string sha256_hex(const std::string& bytes);

// Runs a program with extra environment variables, its output discarded;
// returns its exit status.
int run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env);

struct LocalServer {
    TempDir dir;
    ProcessId pid = -1;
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

}  // namespace testing_support

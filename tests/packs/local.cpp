#include "local.h"

#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace testing_support {

std::string bytes_of(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

int run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    return wait_program(start_program(args, -1, fs::path(NULL_DEVICE), env, std::nullopt));
}

LocalServer::LocalServer() {
    std::string script = (SOURCE_DIR / "tests" / "packs" / "server.py").string();
    std::string folder = dir.path.string();
    pid = start_program({"python3", script, folder}, -1, dir / "server.err", {}, std::nullopt);
    // Certificates are made first; the port file appears once it listens.
    for (int i = 0; i < 600 && !fs::exists(dir / "port"); ++i) {
        int status = 0;
        if (program_ended(pid, status)) {
            pid = -1;
            throw std::runtime_error("the test server ended: " + read_file(dir / "server.err"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(dir / "port")) throw std::runtime_error("the test server did not start");
    port = std::stoi(read_file(dir / "port"));
}

LocalServer::~LocalServer() {
    if (pid != -1) kill_program(pid);
}

void LocalServer::put(const std::string& name, const std::string& bytes) const { write_file(dir / "root" / name, bytes); }

std::string LocalServer::url(const std::string& path) const {
    return "https://" + std::string(LOCAL_SERVER_HOST) + ":" + std::to_string(port) + path;
}

std::vector<std::string> LocalServer::requests() const {
    std::vector<std::string> paths;
    std::ifstream in(dir / "requests.log");
    std::string line;
    while (std::getline(in, line)) {
        Json request = Json::parse(line);
        paths.push_back(request["path"].get<std::string>());
    }
    return paths;
}

Json LocalServer::file(const std::string& name, const std::string& bytes, const std::string& kind) const {
    put(name, bytes);
    Json file = Json::object();
    file["name"] = name;
    file["size"] = bytes.size();
    file["url"] = url("/" + kind + "/" + name);
    file["sha256"] = sha256_hex(bytes);
    return file;
}

}  // namespace testing_support

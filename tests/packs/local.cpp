#include "local.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <random>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <openssl/evp.h>

extern char** environ;

namespace testing_support {

std::string bytes_of(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string out(size, '\0');
    for (char& c : out) c = static_cast<char>(random() & 0xFF);
    return out;
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    std::string out;
    char buf[3];
    for (unsigned i = 0; i < length; ++i) {
        std::snprintf(buf, sizeof buf, "%02x", digest[i]);
        out += buf;
    }
    return out;
}

int run_program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
    const std::vector<std::string> variables = environment_with(env);
    auto argv = c_args(args);
    auto envp = c_args(variables);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + args[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

LocalServer::LocalServer() {
    std::string script = (SOURCE_DIR / "tests" / "packs" / "server.py").string();
    std::string folder = dir.path.string();
    std::string errors = (dir / "server.err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv{const_cast<char*>("python3"), script.data(), folder.data(), nullptr};
    int rc = posix_spawnp(&pid, "python3", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start the test server");
    // Certificates are made first; the port file appears once it listens.
    for (int i = 0; i < 600 && !fs::exists(dir / "port"); ++i) {
        int status = 0;
        if (waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            throw std::runtime_error("the test server ended: " + read_file(dir / "server.err"));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!fs::exists(dir / "port")) throw std::runtime_error("the test server did not start");
    port = std::stoi(read_file(dir / "port"));
}

LocalServer::~LocalServer() {
    if (pid > 0) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

void LocalServer::put(const std::string& name, const std::string& bytes) const { write_file(dir / "root" / name, bytes); }

std::string LocalServer::url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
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

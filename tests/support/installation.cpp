#include "support/installation.h"

#include <fstream>
#include <sstream>

namespace testing_support {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

Installation::Installation(const Json& manifest) {
    fs::path folder = root / "engine";
    fs::create_directories(folder);
    // The resource root is the executable's own folder with links resolved,
    // so the copy must be a real file.
    exe = folder / ENGINE.filename();
    fs::copy_file(ENGINE, exe);
    for (const auto& entry : fs::directory_iterator(ENGINE.parent_path())) {
        std::string name = entry.path().filename().string();
        if (entry.is_regular_file() &&
            (name.ends_with(".so") || name.find(".so.") != std::string::npos || name.ends_with(".dll"))) {
            fs::copy_file(entry.path(), folder / name);
        }
    }
    // Where the engine's own FFmpeg ships beside it (bin/, on Windows), the
    // copy has it too, linked where it can be.
    if (fs::is_directory(ENGINE.parent_path() / "bin")) {
        fs::create_directory(folder / "bin");
        for (const auto& entry : fs::directory_iterator(ENGINE.parent_path() / "bin")) {
            std::error_code not_linked;
            fs::create_hard_link(entry.path(), folder / "bin" / entry.path().filename(), not_linked);
            if (not_linked) fs::copy_file(entry.path(), folder / "bin" / entry.path().filename());
        }
    }
    set_manifest(manifest);
}

void Installation::set_manifest(const Json& manifest) const {
    write_file(exe.parent_path() / "models.json", manifest.dump(2));
}

std::map<std::string, std::string> Installation::env(const std::optional<fs::path>& ca) const {
    std::map<std::string, std::string> env{{"RAVIK_DATA_DIR", data().string()}, {"no_proxy", "*"}, {"NO_PROXY", "*"}};
    if (ca) env["SSL_CERT_FILE"] = ca->string();
    return env;
}

EngineRun Installation::run(const std::vector<std::string>& args, const std::optional<fs::path>& ca) const {
    return run_engine(args, env(ca), std::nullopt, exe);
}

std::vector<std::string> Installation::scratch_folders() const {
    std::vector<std::string> found;
    if (!fs::exists(models())) return found;
    for (const std::string& name : entries(models())) {
        if (name.starts_with(".download-")) found.push_back(name);
    }
    return found;
}

Json pack(const std::string& title, const std::vector<Json>& files, const Json& license) {
    Json entry = Json::object();
    entry["title"] = title;
    entry["license"] = license;
    entry["files"] = Json(files);
    return entry;
}

}  // namespace testing_support

#include "support/support.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "platform/platform.h"
#include "support/process.h"
#include "support/scratch.h"

namespace testing_support {

TempDir::TempDir() {
    std::string pattern = ravik::utf8_path(fs::temp_directory_path() / "ravik-test-XXXXXX");
    if (ravik::make_unique_folder(pattern) != 0) throw std::runtime_error("cannot make a scratch folder");
    path = ravik::os_path(pattern);
}

TempDir::~TempDir() { remove_scratch(path); }

std::string run_tool(const std::vector<std::string>& args) {
    std::string out;
    int status = run_captured(args, {}, out);
    std::string line;
    for (const auto& a : args) line += a + " ";
    EXPECT_EQ(status, 0) << "command failed: " << line;
    return out;
}

fs::path make_media(const fs::path& out, const std::vector<std::string>& inputs, const std::vector<std::string>& options) {
    std::vector<std::string> args{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), options.begin(), options.end());
    args.push_back(ravik::utf8_path(out));
    run_tool(args);
    return out;
}

fs::path make_clip(const fs::path& out, double seconds, const std::string& size, bool sound, int rate) {
    std::ostringstream video;
    video << "testsrc=size=" << size << ":rate=" << rate << ":duration=" << seconds;
    std::vector<std::string> inputs{"-f", "lavfi", "-i", video.str()};
    std::vector<std::string> options{"-pix_fmt", "yuv420p"};
    if (sound) {
        std::ostringstream tone;
        tone << "sine=frequency=440:sample_rate=48000:duration=" << seconds;
        inputs.insert(inputs.end(), {"-f", "lavfi", "-i", tone.str()});
        options.insert(options.end(), {"-shortest"});
    }
    std::string ext = out.extension().string();
    if (ext == ".mp4" || ext == ".mov" || ext == ".mkv") options.insert(options.end(), {"-c:v", "libx264", "-preset", "ultrafast"});
    return make_media(out, inputs, options);
}

fs::path make_tone(const fs::path& out, double seconds, int frequency) {
    std::ostringstream tone;
    tone << "sine=frequency=" << frequency << ":sample_rate=48000:duration=" << seconds;
    return make_media(out, {"-f", "lavfi", "-i", tone.str()});
}

Json ffprobe(const fs::path& path) {
    std::string out = run_tool({"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", path.string()});
    return Json::parse(out);
}

double duration_of(const fs::path& path) { return std::stod(ffprobe(path)["format"]["duration"].get<std::string>()); }

Json stream_of(const fs::path& path, const std::string& kind) {
    Json info = ffprobe(path);
    for (const auto& s : info["streams"]) {
        if (s.value("codec_type", "") == kind) return s;
    }
    return nullptr;
}

std::vector<Json> EngineRun::of_type(const std::string& type) const {
    std::vector<Json> found;
    for (const auto& e : events) {
        if (e["type"] == type) found.push_back(e);
    }
    return found;
}

Engine::Engine(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
               const std::optional<fs::path>& cwd, const fs::path& exe) {
    int read_end = -1, write_end = -1;
    if (ravik::open_pipe(read_end, write_end) != 0) throw std::runtime_error("pipe failed");
    std::vector<std::string> full{ravik::utf8_path(exe)};
    full.insert(full.end(), args.begin(), args.end());
    try {
        pid = start_program(full, write_end, std::nullopt, env, cwd);
    } catch (...) {
        ravik::close_file(read_end);
        ravik::close_file(write_end);
        throw;
    }
    ravik::close_file(write_end);
    out_fd = read_end;
}

Engine::~Engine() {
    if (pid > 0) kill_program(pid);
    if (out_fd >= 0) ravik::close_file(out_fd);
}

std::optional<Json> Engine::next_event() {
    while (true) {
        auto nl = buffer.find('\n');
        if (nl != std::string::npos) {
            std::string line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            result.out += line + "\n";
            Json event = Json::parse(line);
            result.events.push_back(event);
            return event;
        }
        char buf[4096];
        size_t n = 0;
        if (ravik::read_some(out_fd, buf, sizeof buf, n) != 0 || n == 0) {
            if (!buffer.empty()) {
                result.out += buffer;
                ADD_FAILURE() << "unterminated output: " << buffer;
                buffer.clear();
            }
            return std::nullopt;
        }
        buffer.append(buf, n);
    }
}

std::optional<Json> Engine::wait_for(const std::function<bool(const Json&)>& pred) {
    while (auto event = next_event()) {
        if (pred(*event)) return event;
    }
    return std::nullopt;
}

EngineRun Engine::finish() {
    while (next_event()) {
    }
    result.status = wait_program(pid);
    pid = -1;
    return result;
}

EngineRun run_engine(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                     const std::optional<fs::path>& cwd, const fs::path& exe) {
    Engine engine(args, env, cwd, exe);
    return engine.finish();
}

fs::path write_request(const Json& request, const fs::path& dir) {
    fs::path file = dir / "job.json";
    std::ofstream(file) << request.dump();
    return file;
}

EngineRun run_request(const Json& request, const fs::path& dir, const std::vector<std::string>& extra,
                      const std::map<std::string, std::string>& env) {
    std::vector<std::string> args{"--request", write_request(request, dir).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_engine(args, env);
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string with_line_ends(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += ravik::line_separator();
        } else {
            out += c;
        }
    }
    return out;
}

std::string system_path(const std::string& path) { return ravik::utf8_path(ravik::os_path(path).make_preferred()); }

}  // namespace testing_support

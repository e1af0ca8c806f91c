// Shared pieces of the tests: scratch folders, media made with ffmpeg, and
// the engine driven the way the desktop application drives it.
#pragma once

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/platform.h"
#include "support/process.h"

namespace testing_support {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

inline const fs::path ENGINE = RAVIK_EXE;
inline const fs::path FIXTURES = RAVIK_FIXTURES;
inline const fs::path SOURCE_DIR = RAVIK_SOURCE_DIR;
// The whisper.cpp base model that set-up rebuilds (the "whisper" pack's file).
inline const fs::path WHISPER_MODEL = RAVIK_WHISPER_MODEL;
// google-t5/t5-small's hub files (config.json, model.safetensors, spiece.model).
inline const fs::path T5_MODEL = RAVIK_T5_MODEL;
// The Silero model v6.2.1, the file the shipped "silero" pack installs.
inline const fs::path SILERO_MODEL = FIXTURES / "silero-v6" / "silero.onnx";

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
    fs::path path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    // `name` is UTF-8 text, as every name in the tests.
    fs::path operator/(const std::string& name) const { return path / ravik::os_path(name); }
};

// Runs a command line (no shell), returns its standard output; fails the
// test when the command fails.
std::string run_tool(const std::vector<std::string>& args);
// Generates media with ffmpeg: `inputs` are ffmpeg input arguments (for
// example {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2"}),
// `output` options follow them.
fs::path make_media(const fs::path& out, const std::vector<std::string>& inputs,
                    const std::vector<std::string>& options = {});
// A video with a tone: `seconds` long, size WxH.
fs::path make_clip(const fs::path& out, double seconds, const std::string& size = "320x240",
                   bool sound = true, int rate = 25);
fs::path make_tone(const fs::path& out, double seconds, int frequency = 440);

// ffprobe's JSON view of a file (streams and format).
Json ffprobe(const fs::path& path);
double duration_of(const fs::path& path);
// First stream of a kind ("audio", "video"), or null.
Json stream_of(const fs::path& path, const std::string& kind);

// The message of the failure `body` raises, or "" when it raises none.
std::string failure_of(const std::function<void()>& body);

struct EngineRun {
    int status = -1;
    std::vector<Json> events;
    std::string out;  // raw standard output
    const Json& last() const { return events.back(); }
    std::vector<Json> of_type(const std::string& type) const;
};

// A running engine: standard output is read event by event.
struct Engine {
    ProcessId pid = -1;
    int out_fd = -1;
    std::string buffer;
    EngineRun result;
    // `exe` is build/ravik unless a test runs a copy beside a manifest of its own.
    Engine(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
           const std::optional<fs::path>& cwd = std::nullopt, const fs::path& exe = ENGINE);
    ~Engine();
    // Next event line, or nullopt at the end of the stream.
    std::optional<Json> next_event();
    // Reads until an event satisfies `pred`; returns it (nullopt at the end).
    std::optional<Json> wait_for(const std::function<bool(const Json&)>& pred);
    // Reads the rest of the stream and waits for the exit status.
    EngineRun finish();
};

EngineRun run_engine(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                     const std::optional<fs::path>& cwd = std::nullopt, const fs::path& exe = ENGINE);
// Writes `request` to a file in `dir` and runs --request on it.
EngineRun run_request(const Json& request, const fs::path& dir, const std::vector<std::string>& extra = {},
                      const std::map<std::string, std::string>& env = {});
fs::path write_request(const Json& request, const fs::path& dir);

// Entries of a folder (names), sorted.
std::vector<std::string> entries(const fs::path& folder);

// What the engine writes on this system for text written here with LF line
// ends and "/" separators: its text files end each line with the system's
// line end (CR LF on Windows), and it names paths in the system's own form
// (each "/" a "\" on Windows). Events on standard output end with LF alone
// everywhere.
std::string with_line_ends(const std::string& text);
std::string system_path(const std::string& path);

// POSIX systems only (support/posix/linux.cpp): Windows removes no folder
// that a process works in, and has no /proc.
// The environment of this process with `extra` set over it, as "NAME=value".
std::vector<std::string> environment_with(const std::map<std::string, std::string>& extra);
// The texts as exec takes them: pointers ended by a null pointer.
std::vector<char*> c_args(const std::vector<std::string>& args);
// Runs the engine in a working folder that is deleted before it starts.
EngineRun run_in_removed_folder(const std::vector<std::string>& args);
// Child pids of a process (from /proc).
std::vector<pid_t> children_of(pid_t pid);
// True once `pid` has ended, waiting up to `seconds`; a zombie that nobody
// reaps counts as ended.
bool ended_within(pid_t pid, double seconds);
// The "Seccomp:" mode of a process from /proc (0 none, 2 filter).
int seccomp_mode(pid_t pid);

}  // namespace testing_support

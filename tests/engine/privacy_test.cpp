// What a job touches on the machine, seen by a real tracer: every action run
// under strace with a fresh home, cache, data, configuration and scratch
// folder, once as it is and once with /etc/machine-id hidden in a mount
// namespace of its own. A job changes nothing but its output folder (a
// download nothing but the data root), opens no file that identifies the
// machine, and starts no program but the ffmpeg and ffprobe that ship in its
// own folder, one at a time.
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <regex>
#include <set>

#include "../actions/media_jobs.h"
#include "../packs/local.h"
#include "media/media.h"
#include "../speech/pair.h"
#include "support/installation.h"
#include "support/ready_pack.h"
#include "support/support.h"

using namespace testing_support;

namespace {

const fs::path STRACE = "/usr/bin/strace";

// Files from which a library could build an identifier of the machine or of
// the user's session.
const std::set<std::string> IDENTITY_FILES{"/etc/machine-id", "/var/lib/dbus/machine-id", "/etc/hostname",
                                           "/etc/os-release", "/usr/lib/os-release", "/proc/self/cmdline"};

// System calls that create, change or remove what their paths name.
const std::set<std::string> CHANGING_CALLS{
    "mkdir", "mkdirat", "unlink",   "unlinkat", "rmdir",  "rename",   "renameat", "renameat2", "link",   "linkat",
    "symlink", "symlinkat", "truncate", "chmod", "fchmodat", "chown", "fchownat", "lchown",   "mknod",  "mknodat",
    "utimensat", "utime", "utimes",  "creat"};

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    const auto last = text.find_last_not_of(' ');
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

// The arguments of a call, split at the commas outside quotes and brackets,
// and what follows its closing parenthesis.
std::pair<std::vector<std::string>, std::string> split_arguments(const std::string& text) {
    std::vector<std::string> args;
    std::string current;
    int depth = 0;
    bool quoted = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        current += c;
        if (quoted) {
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            if (c == '"') quoted = false;
            continue;
        }
        if (c == '"') quoted = true;
        if (c == '(' || c == '[' || c == '{') ++depth;
        if (c == ']' || c == '}') --depth;
        if (c == ')' && depth-- == 0) {
            current.pop_back();
            if (!trimmed(current).empty()) args.push_back(trimmed(current));
            return {args, text.substr(i + 1)};
        }
        if (c == ',' && depth == 0) {
            current.pop_back();
            args.push_back(trimmed(current));
            current.clear();
        }
    }
    return {args, ""};
}

struct Child {
    double start = 0;
    double end = 1e18;
};

// An engine run as `strace -f -q -ttt -y -s 4096` wrote it down.
struct Trace {
    std::vector<std::string> programs;  // every program a process of the run tried to start
    std::set<std::string> identity;     // identity files some process tried to open
    std::set<std::string> changed;      // every path created, written, renamed or removed
    std::map<pid_t, Child> children;    // every process but the engine (threads are not processes)

    int most_at_once() const {
        std::vector<std::pair<double, int>> steps;
        for (const auto& [pid, child] : children) {
            steps.push_back({child.start, 1});
            steps.push_back({child.end, -1});
        }
        std::sort(steps.begin(), steps.end());
        int alive = 0, most = 0;
        for (const auto& [at, step] : steps) most = std::max(most, alive += step);
        return most;
    }
};

// Lines read "pid time name(arguments) = result"; a call that another
// thread interrupts is split into "name(... <unfinished ...>" and
// "<... name resumed>...". `folder` is the working folder the engine
// started in; relative paths are resolved against each process's own.
Trace read_trace(const fs::path& file, const fs::path& folder) {
    static const std::regex line_form(R"(^(\d+)\s+(\d+\.\d+)\s+(.*)$)");
    static const std::regex call_form(R"(^(\w+)\((.*)$)");
    static const std::regex result_form(R"(^\s*=\s*(-?\d+|\?))");
    static const std::regex fd_form(R"(^(AT_FDCWD|-?\d+)(<(.*)>)?$)");
    static const std::regex writing_flags(R"(O_WRONLY|O_RDWR|O_CREAT|O_TRUNC)");
    Trace trace;
    pid_t engine = 0;
    bool engine_started = false;
    std::map<pid_t, pid_t> owner;        // thread -> the process it belongs to
    std::map<pid_t, fs::path> folders;   // process -> its working folder
    std::map<pid_t, double> first_seen;
    std::map<pid_t, std::pair<double, std::string>> pending;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::smatch m;
        if (!std::regex_match(line, m, line_form)) continue;
        const pid_t pid = std::stoi(m[1]);
        double at = std::stod(m[2]);
        std::string text = m[3];
        if (engine == 0) {
            engine = pid;
            folders[pid] = folder;
        }
        first_seen.try_emplace(pid, at);
        // A child seen before its parent's vfork returned shares the engine's folder.
        const pid_t process = owner.count(pid) ? owner[pid] : pid;
        if (!folders.count(process)) folders[process] = folders[engine];
        if (text.starts_with("+++ ")) {
            if (trace.children.count(pid)) trace.children[pid].end = at;
            continue;
        }
        if (const auto cut = text.find(" <unfinished ...>"); cut != std::string::npos) {
            pending[pid] = {at, text.substr(0, cut)};
            continue;
        }
        if (text.starts_with("<... ")) {
            const auto resumed = text.find(" resumed>");
            if (resumed == std::string::npos || !pending.count(pid)) continue;
            at = pending[pid].first;
            text = pending[pid].second + text.substr(resumed + 9);
            pending.erase(pid);
        }
        std::smatch c;
        if (!std::regex_match(text, c, call_form)) continue;
        const std::string name = c[1];
        const auto [args, tail] = split_arguments(c[2]);
        std::smatch r;
        const std::string result = std::regex_search(tail, r, result_form) ? std::string(r[1]) : "";

        if (name == "vfork" || name == "fork" || name == "clone" || name == "clone3") {
            if (result.empty() || result == "?" || std::stoi(result) <= 0) continue;
            const pid_t created = std::stoi(result);
            if (name.starts_with("clone") && c[2].str().find("CLONE_THREAD") != std::string::npos) {
                owner[created] = process;
                continue;
            }
            owner[created] = created;
            folders.try_emplace(created, folders[process]);
            trace.children[created].start = std::min(at, first_seen.count(created) ? first_seen[created] : at);
            continue;
        }

        // Each quoted argument with the folder it is relative to: the folder
        // descriptor before it (shown by -y as "5</path>"), else the
        // process's working folder.
        std::vector<fs::path> paths;
        std::optional<fs::path> descriptor_path;
        for (size_t i = 0; i < args.size(); ++i) {
            std::smatch d;
            if (std::regex_match(args[i], d, fd_form)) {
                if (d[3].matched) descriptor_path = std::string(d[3]);
                continue;
            }
            if (!args[i].starts_with("\"")) continue;
            const std::string path = args[i].substr(1, args[i].size() - 2);
            fs::path base = folders[process];
            if (i > 0) {
                std::smatch before;
                if (std::regex_match(args[i - 1], before, fd_form) && before[3].matched) base = std::string(before[3]);
            }
            paths.push_back((path.starts_with("/") ? fs::path(path) : base / path).lexically_normal());
        }

        if (name == "execve" || name == "execveat") {
            if (paths.empty()) continue;
            if (pid == engine && !engine_started) {
                engine_started = true;
                continue;
            }
            // The engine starting itself again with its runtime's settings.
            if (pid == engine && paths.front() == "/proc/self/exe") continue;
            trace.programs.push_back(paths.front().string());
            continue;
        }
        if (name == "chdir") {
            if (result == "0" && !paths.empty()) folders[process] = paths.front();
            continue;
        }
        if (name == "open" || name == "openat" || name == "openat2") {
            if (paths.empty()) continue;
            if (IDENTITY_FILES.count(paths.front().string())) trace.identity.insert(paths.front().string());
            // An unnamed file (O_TMPFILE) leaves nothing behind; the scratch
            // folder is looked at after the run. An open that failed made
            // and changed nothing (fontconfig looks for a cache to update
            // in every cache folder it knows of, the user's too).
            const std::string flags = args.size() > 2 ? args[2] : "";
            const bool failed = result.starts_with("-");
            if (!failed && std::regex_search(flags, writing_flags) && flags.find("O_TMPFILE") == std::string::npos)
                trace.changed.insert(paths.front().string());
            continue;
        }
        if (CHANGING_CALLS.count(name)) {
            // A link's target is text, not a path that changes.
            const size_t first = name.starts_with("symlink") ? 1 : 0;
            for (size_t i = first; i < paths.size(); ++i) trace.changed.insert(paths[i].string());
            if (paths.empty() && descriptor_path) trace.changed.insert(descriptor_path->string());
        }
    }
    return trace;
}

bool inside(const fs::path& path, const fs::path& folder) {
    const std::string p = path.string(), f = folder.string();
    return p == f || p.starts_with(f + "/");
}

// Every entry below `folder`, relative to it.
std::set<std::string> tree(const fs::path& folder) {
    std::set<std::string> out;
    if (!fs::exists(folder)) return out;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        out.insert(fs::relative(entry.path(), folder).string());
    return out;
}

// The folders a user's programs keep their state in, all fresh and empty.
struct FreshHome {
    TempDir root;
    std::map<std::string, fs::path> folders{{"HOME", root / "home"},
                                            {"XDG_CACHE_HOME", root / "cache"},
                                            {"XDG_DATA_HOME", root / "data"},
                                            {"XDG_CONFIG_HOME", root / "config"},
                                            {"TMPDIR", root / "tmp"}};
    FreshHome() {
        for (const auto& [name, folder] : folders) fs::create_directories(folder);
    }
};

// A mount namespace's view of the system, changed by `mount_command`.
struct MountNamespace {
    std::string mount_command;
    std::string unavailable;  // why no such namespace could be made, if not
    // Makes sure that the mount can be made here and that `check` holds after it.
    void try_mount(const std::string& check, const std::string& what) {
        if (run_program({"unshare", "-m", "sh", "-c", mount_command + " && " + check}, {}) != 0)
            unavailable = "no mount namespace with " + what + " could be made here";
    }
    // `command` run inside such a namespace.
    std::vector<std::string> wrap(const std::vector<std::string>& command) const {
        std::vector<std::string> full{"-m", "sh", "-c", mount_command + " && exec \"$@\"", "sh"};
        full.insert(full.end(), command.begin(), command.end());
        return full;
    }
};

// A view in which /etc has no machine-id: an overlay of /etc whose upper
// layer removes it (a whiteout).
struct HiddenMachineId : MountNamespace {
    TempDir layers;
    HiddenMachineId() {
        fs::create_directories(layers / "upper");
        fs::create_directories(layers / "work");
        if (::mknod((layers / "upper" / "machine-id").c_str(), S_IFCHR | 0600, makedev(0, 0)) != 0) {
            unavailable = "no whiteout could be made for /etc/machine-id (" + std::string(std::strerror(errno)) + ")";
            return;
        }
        mount_command = "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + (layers / "upper").string() +
                        ",workdir=" + (layers / "work").string() + " /etc";
        try_mount("test ! -e /etc/machine-id", "an overlay of /etc");
    }
};

// A fresh install's view of the fonts: libfontconfig1 and its configuration
// without the fontconfig package, so no system font cache, and none that
// the user may write there (an empty, read-only folder in its place).
// fontconfig then writes the cache it builds into the user's own cache
// folder, unless told otherwise.
struct NoSystemFontCache : MountNamespace {
    static constexpr const char* FOLDER = "/var/cache/fontconfig";
    NoSystemFontCache() {
        // The folder the view empties exists wherever fc-cache has run.
        if (fs::exists("/usr/bin/fc-cache")) run_tool({"/usr/bin/fc-cache"});
        if (!fs::is_directory(FOLDER)) {
            unavailable = std::string("there is no ") + FOLDER + " to hide";
            return;
        }
        mount_command = std::string("mount -t tmpfs -o ro tmpfs ") + FOLDER;
        try_mount(std::string("test -z \"$(ls -A ") + FOLDER + ")\"", "an empty " + std::string(FOLDER));
    }
};

// The engine copy every row runs: the real whisper base model, the voice
// model, the test translation pair and a small pack on a local HTTPS server.
struct Setup {
    LocalServer server;
    speech_tests::PairPack pair;
    std::unique_ptr<Installation> engine;
    TempDir media;
    TempDir requests;
    fs::path talk;
    fs::path busy;  // a picture that two-pass compression can shrink
    Setup() {
        const Json built = Json::parse(read_file(ENGINE.parent_path() / "models.json"));
        std::vector<Json> pair_files;
        std::vector<fs::path> pair_paths;
        for (const std::string& name : speech_tests::PAIR_FILES) {
            pair_paths.push_back(pair.folder / name);
            pair_files.push_back({{"name", name}, {"size", fs::file_size(pair.folder / name)}});
        }
        const Json manifest = {{"whisper", built["whisper"]},
                               {"silero", built["silero"]},
                               {"en-ar", pack("English to Arabic", pair_files)},
                               {"notes", pack("Notes", {server.file("notes.txt", bytes_of(70000, 5))})}};
        engine = std::make_unique<Installation>(manifest);
        // Speech cleanup's runtime and model sit in a folder beside the engine.
        fs::copy(ENGINE.parent_path() / "deepfilter", engine->exe.parent_path() / "deepfilter",
                 fs::copy_options::recursive);
        ready_pack(engine->data(), "whisper", manifest["whisper"], {WHISPER_MODEL});
        ready_pack(engine->data(), "silero", manifest["silero"], {FIXTURES / "silero" / "silero.onnx"});
        ready_pack(engine->data(), "en-ar", manifest["en-ar"], pair_paths);
        talk = make_media(media / "talk.mp4",
                          {"-f", "lavfi", "-i", "color=c=0x203040:size=160x120:rate=25", "-i",
                           (FIXTURES / "speech" / "jfk.wav").string()},
                          {"-shortest", "-pix_fmt", "yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
        busy = media_jobs::make_noisy_clip(media / "busy.mp4", 3, "320x240");
        // The machine's shared font cache is brought up to date first: on a
        // machine whose fonts were just installed, the first program that
        // draws text (here FFmpeg's subtitles filter) would refresh it, which
        // says nothing about the engine.
        if (fs::exists("/usr/bin/fc-cache")) run_tool({"/usr/bin/fc-cache"});
    }
};

struct TracedRun {
    EngineRun run;
    Trace trace;
};

TracedRun run_traced(const Setup& setup, const std::vector<std::string>& args, const FreshHome& home,
                     const MountNamespace* hidden) {
    TempDir log;
    const fs::path trace_file = log / "trace.txt";
    // The engine must switch the runtimes' telemetry off by itself, so the
    // switch is taken out of the environment it inherits.
    std::vector<std::string> command{STRACE.string(), "-f",   "-q",       "-ttt",      "-y",
                                     "-s",            "4096", "--seccomp-bpf", "-E", "ORT_DISABLE_TELEMETRY",
                                     "-e",            "trace=%file,%process", "-o", trace_file.string(),
                                     setup.engine->exe.string()};
    command.insert(command.end(), args.begin(), args.end());
    auto env = setup.engine->env(setup.server.ca());
    for (const auto& [name, folder] : home.folders) env[name] = folder.string();
    EngineRun run = hidden ? run_engine(hidden->wrap(command), env, setup.media.path, "/usr/bin/unshare")
                           : run_engine(std::vector<std::string>(command.begin() + 1, command.end()), env,
                                        setup.media.path, STRACE);
    return {run, read_trace(trace_file, setup.media.path)};
}

std::set<std::string> published_folders(const EngineRun& run) {
    std::set<std::string> out;
    for (const Json& saved : run.of_type("saved"))
        for (const Json& path : saved["outputs"]) out.insert(fs::path(path.get<std::string>()).parent_path().filename());
    return out;
}

// Every action once (or those named in `only`), each in a fresh home;
// `hidden` runs them in a namespace that changes the system's view.
void check_every_action(const MountNamespace* hidden, const std::set<std::string>& only = {}) {
    ASSERT_TRUE(fs::exists(STRACE)) << "set-up installs strace (deps/apt-packages)";
    Setup setup;
    // The engine's own FFmpeg, never one on the PATH.
    const fs::path located = setup.engine->exe.parent_path() / "bin";
    int made = 0;
    auto job = [&](const std::string& action, const std::string& format, const Json& extra = Json::object(),
                   const fs::path& file = {}) {
        Json request = {{"action", action}, {"files", {(file.empty() ? setup.talk : file).string()}}, {"format", format}};
        request.update(extra);
        const fs::path request_file = setup.requests / (action + std::to_string(++made) + ".json");
        write_file(request_file, request.dump());
        return std::vector<std::string>{"--request", request_file.string()};
    };
    struct Case {
        std::string name;
        std::vector<std::string> args;
        bool download;
    };
    const Case cases[] = {
        {"convert", job("convert", "mkv"), false},
        {"compress video", job("compress", "mp4", {{"size_percent", 50}}, setup.busy), false},
        {"compress sound", job("compress", "mp3"), false},
        {"audio", job("audio", "m4a", {{"mode", "extract"}}), false},
        {"edit trim", job("edit", "mp4", {{"mode", "trim"}, {"start", 1}, {"end", 4.5}}), false},
        {"edit split", job("edit", "mp4", {{"mode", "split"}, {"interval", 4}}), false},
        {"normalize", job("normalize", "m4a"), false},
        {"pauses", job("pauses", "wav"), false},
        {"denoise", job("denoise", "wav"), false},
        {"captions burned in", job("captions", "mp4", {{"burn", true}, {"language", "en"}}), false},
        {"translate", job("translate", "mp4", {{"source", "en"}, {"target", "ar"}}), false},
        {"download", {"--download", "notes"}, true},
    };
    for (const Case& c : cases) {
        if (!only.empty() && !only.count(c.name)) continue;
        SCOPED_TRACE(c.name);
        if (c.download) fs::remove_all(setup.engine->models() / "notes");
        const FreshHome home;
        const std::set<std::string> media_before = tree(setup.media.path);
        const std::set<std::string> data_before = tree(setup.engine->data());
        const TracedRun traced = run_traced(setup, c.args, home, hidden);
        ASSERT_EQ(traced.run.status, 0) << traced.run.out;

        // Nothing in the user's folders, nothing left in the scratch folder.
        for (const auto& [name, folder] : home.folders) EXPECT_EQ(tree(folder), std::set<std::string>{}) << name;
        const fs::path allowed = c.download ? setup.engine->data() : setup.media.path;
        // /proc/self/fd names what the engine already holds open (its
        // standard output, reopened on its own description).
        for (const std::string& path : traced.trace.changed)
            EXPECT_TRUE(inside(path, allowed) || path == "/dev/null" || path.starts_with("/proc/self/fd/"))
                << "changed " << path;
        // The tracer saw the run's own writes, so it would have seen others.
        EXPECT_TRUE(std::any_of(traced.trace.changed.begin(), traced.trace.changed.end(),
                                [&](const std::string& path) { return inside(path, allowed); }));
        EXPECT_EQ(traced.trace.identity, std::set<std::string>{});

        // Only the result folder is new beside the input; the data root
        // gains only the downloaded pack.
        std::set<std::string> media_after = tree(setup.media.path);
        for (const std::string& folder : published_folders(traced.run))
            std::erase_if(media_after, [&](const std::string& e) { return e == folder || e.starts_with(folder + "/"); });
        EXPECT_EQ(media_after, media_before);
        std::set<std::string> data_after = tree(setup.engine->data());
        if (c.download) std::erase_if(data_after, [](const std::string& e) { return e.starts_with("models/notes"); });
        EXPECT_EQ(data_after, data_before);
        EXPECT_EQ(fs::exists(setup.engine->models() / "notes" / "notes.txt"), c.download);

        // ffmpeg and ffprobe only, never two at once; a download starts nothing.
        for (const std::string& program : traced.trace.programs) {
            const std::string name = fs::path(program).filename();
            EXPECT_TRUE(!c.download && (name == "ffmpeg" || name == "ffprobe") &&
                        fs::path(program).parent_path() == located)
                << "started " << program;
        }
        EXPECT_EQ(traced.trace.programs.empty(), c.download);
        EXPECT_EQ(traced.trace.children.size(), traced.trace.programs.size());
        EXPECT_LE(traced.trace.most_at_once(), 1);
    }
}

}  // namespace

TEST(Privacy, EachActionTouchesOnlyItsFoldersAndStartsOnlyFfmpegAndFfprobe) { check_every_action(nullptr); }

// Where /etc/machine-id is missing (a container, a chroot), a library that
// builds an identifier of its own would start a shell for it.
TEST(Privacy, WithoutAMachineIdTheSameHolds) {
    const HiddenMachineId hidden;
    if (!hidden.unavailable.empty()) GTEST_SKIP() << hidden.unavailable;
    check_every_action(&hidden);
}

// On a fresh install the first job that draws text (captions burned into
// the picture) finds no font cache to read, and the one it builds stays out
// of the user's home.
TEST(Privacy, WithoutASystemFontCacheABurnInWritesNothingIntoTheHome) {
    const NoSystemFontCache fresh;
    if (!fresh.unavailable.empty()) GTEST_SKIP() << fresh.unavailable;
    check_every_action(&fresh, {"captions burned in"});
}

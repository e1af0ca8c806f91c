// End-to-end tests of what only POSIX systems have: signals, names that are
// not UTF-8, a working folder removed, /proc, seccomp and the pipe's size.
#include <chrono>
#include <csignal>
#include <curl/curl.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <netdb.h>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

#include "frame/frame.h"
#include "requests.h"
#include "support/installation.h"

// Every path in "saved" and "done" is UTF-8 that names the file exactly:
// a name that is not UTF-8 is never written, raw or mended.
TEST(Request, PathsThatAreNotUtf8AreNeverReported) {
    TempDir dir;
    fs::path latin = dir / "Vid\xe9os";
    fs::create_directory(latin);
    auto clip = make_clip(latin / "caf\xe9.mp4", 0.5, "64x64");
    fs::create_symlink(clip, dir / "cafe.mp4");
    fs::create_directory(dir / "out");

    // The result folder takes "_" for the byte, as for a character that
    // cannot stand in a name.
    auto named = run_request(request_for({dir / "cafe.mp4"}, {{"format", "wav"}, {"directory", (dir / "out").string()}}),
                             dir.path);
    ASSERT_EQ(named.status, 0) << named.out;
    EXPECT_EQ(named.last()["outputs"][0], (dir / "out" / "caf_ - convert" / "result.wav").string());
    EXPECT_TRUE(fs::exists(dir / "out" / "caf_ - convert" / "result.wav"));

    // An output folder that is not UTF-8 is refused before any work, whether
    // it is the input's own folder (reached through a link) or a folder
    // named relative to a working folder that is not UTF-8.
    fs::create_directory(latin / "out");
    struct Case {
        Json request;
        fs::path cwd;
    } cases[] = {
        {request_for({dir / "cafe.mp4"}, {{"format", "wav"}}), dir.path},
        {request_for({dir / "cafe.mp4"}, {{"format", "wav"}, {"directory", "out"}}), latin},
    };
    for (const auto& c : cases) {
        auto run = run_engine({"--request", write_request(c.request, dir.path).string()}, {}, c.cwd);
        EXPECT_EQ(error_of(run), "Choose an output folder whose path is valid UTF-8.") << c.cwd;
        EXPECT_EQ(run.events.size(), 1u);
        EXPECT_TRUE(ravik::valid_utf8(run.out));
    }
    EXPECT_EQ(entries(latin), (std::vector<std::string>{"caf\xe9.mp4", "out"}));
    EXPECT_TRUE(fs::is_empty(latin / "out"));
}

TEST(Request, RelativePathsWithoutAWorkingFolder) {
    TempDir dir;
    auto run = run_in_removed_folder({"--request", write_request(Json{{"files", {"clip.mp4"}}}, dir.path).string()});
    EXPECT_EQ(error_of(run), "Could not resolve clip.mp4: No such file or directory");
}

namespace {

bool ffmpeg_running_under(pid_t engine) {
    for (pid_t child : children_of(engine)) {
        std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
        std::string name;
        comm >> name;
        if (name == "ffmpeg") return true;
    }
    return false;
}

}  // namespace

TEST(Cancel, SigtermDuringEncodeKeepsEarlierResults) {
    TempDir dir;
    auto quick = make_clip(dir / "quick.mp4", 0.5, "64x64");
    auto slow = slow_source(dir);
    Engine engine({"--request", write_request(request_for({quick, slow}, {{"format", "webm"}}), dir.path).string()});
    auto saved = engine.wait_for([](const Json& e) { return e["type"] == "saved"; });
    ASSERT_TRUE(saved);
    auto progress = engine.wait_for([](const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); });
    ASSERT_TRUE(progress);
    std::vector<pid_t> children = children_of(engine.pid);
    ASSERT_FALSE(children.empty());
    ::kill(engine.pid, SIGTERM);
    auto run = engine.finish();
    EXPECT_EQ(error_of(run), "Cancelled");
    EXPECT_EQ(run.last(), Json::parse(R"({"type": "error", "message": "Cancelled"})"));
    for (pid_t child : children) EXPECT_NE(::kill(child, 0), 0) << "ffmpeg " << child << " left running";
    EXPECT_FALSE(workspace_left(dir.path));
    EXPECT_TRUE(fs::exists((*saved)["outputs"][0].get<std::string>()));
    EXPECT_FALSE(fs::exists(dir / "long - convert"));
}

TEST(Cancel, MarkerBeforeStartAndDuringEncode) {
    TempDir dir;
    auto quick = make_clip(dir / "quick.mp4", 0.5, "64x64");
    fs::path marker = dir / "cancel.marker";
    // An entry of any kind counts, and it is only looked at, never opened:
    // a FIFO or a device there cannot block the engine.
    for (const auto& make : std::vector<std::function<void()>>{
             [&] { fs::create_directory(marker); },
             [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); },
             [&] { fs::create_symlink("/dev/zero", marker); },
             [&] { fs::create_symlink(dir / "nowhere", marker); },
         }) {
        make();
        auto type = fs::symlink_status(marker).type();
        auto before = run_request(request_for({quick}, {{"format", "mp3"}}), dir.path, {"--cancel-file", marker.string()});
        EXPECT_EQ(error_of(before), "Cancelled");
        EXPECT_TRUE(before.of_type("saved").empty());
        EXPECT_EQ(fs::symlink_status(marker).type(), type);  // never touched by the engine
        // A request that fails validation says so, whatever the marker.
        auto invalid = run_request(request_for({quick}, {{"format", "MP3"}}), dir.path, {"--cancel-file", marker.string()});
        EXPECT_EQ(error_of(invalid), "Choose a supported output format.");
        fs::remove(marker);
    }

    auto slow = slow_source(dir);
    Engine engine({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string(),
                   "--cancel-file", marker.string()});
    ASSERT_TRUE(engine.wait_for([](const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); }));
    ASSERT_TRUE(ffmpeg_running_under(engine.pid));
    std::vector<pid_t> children = children_of(engine.pid);
    std::ofstream(marker) << "";
    auto run = engine.finish();
    EXPECT_EQ(error_of(run), "Cancelled");
    for (pid_t child : children) EXPECT_NE(::kill(child, 0), 0);
    EXPECT_FALSE(workspace_left(dir.path));
    EXPECT_TRUE(fs::exists(marker));
}

namespace {

// Leaves the engine's event pipe as a reader that has stopped reading leaves
// it: shrunk to one page and filled to the brim, with whole lines of the
// test's own that the reader skips when it reads again.
void fill_pipe(int read_end) {
    ASSERT_GE(::fcntl(read_end, F_SETPIPE_SZ, 4096), 0);
    int writer = ::open(("/proc/self/fd/" + std::to_string(read_end)).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    const std::string filler = "{\"type\": \"filler\"}\n";
    while (::write(writer, filler.data(), filler.size()) == static_cast<ssize_t>(filler.size())) {
    }
    ::close(writer);
}

}  // namespace

// A reader that has stopped reading holds nothing: once the job is
// cancelled, the child ends, the work folder goes and the engine exits,
// whatever the reader does. What it wrote reads as whole lines.
TEST(Cancel, AStalledReaderCannotHoldACancellation) {
    TempDir dir;
    auto slow = slow_source(dir);
    fs::path marker = dir / "cancel.marker";
    struct Case {
        const char* how;
        std::function<void(pid_t)> cancel;
    } cases[] = {
        {"SIGTERM", [](pid_t pid) { ::kill(pid, SIGTERM); }},
        {"the cancel marker", [&](pid_t) { std::ofstream(marker) << ""; }},
    };
    for (const Case& c : cases) {
        fs::remove(marker);
        Engine engine({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string(),
                       "--cancel-file", marker.string()});
        ASSERT_TRUE(engine.wait_for([](const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); }));
        std::vector<pid_t> children = children_of(engine.pid);
        ASSERT_FALSE(children.empty());
        fill_pipe(engine.out_fd);
        // FFmpeg reports twice a second: by now the engine waits to write.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        c.cancel(engine.pid);
        EXPECT_TRUE(ended_within(engine.pid, 10)) << c.how << ": the engine waited for its reader";
        for (pid_t child : children) EXPECT_TRUE(ended_within(child, 1)) << c.how;
        EXPECT_FALSE(workspace_left(dir.path)) << c.how;
        EngineRun run = engine.finish();  // every line read is whole JSON
        EXPECT_EQ(run.status, 1) << c.how;
        EXPECT_TRUE(run.of_type("saved").empty()) << c.how;
        EXPECT_FALSE(fs::exists(dir / "long - convert")) << c.how;
    }
}

// A caller that goes away (it crashed or was force-quit, so standard output
// is closed) cancels the job: the child ends, nothing is published and the
// work folder goes.
TEST(Cancel, AReaderThatGoesAwayCancelsTheJob) {
    TempDir dir;
    auto slow = slow_source(dir);
    struct Case {
        const char* format;  // one run of FFmpeg that takes a good while
    } cases[] = {{"webm"}, {"mp3"}};
    for (const Case& c : cases) {
        fs::path request = write_request(request_for({slow}, {{"format", c.format}}), dir.path);
        auto before = entries(dir.path);
        Engine engine({"--request", request.string()});
        ASSERT_TRUE(engine.wait_for([](const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); }));
        std::vector<pid_t> children = children_of(engine.pid);
        ASSERT_FALSE(children.empty());
        ::close(engine.out_fd);
        engine.out_fd = -1;
        EXPECT_TRUE(ended_within(engine.pid, 10)) << c.format << ": the job ran on with nobody reading";
        for (pid_t child : children) EXPECT_TRUE(ended_within(child, 1)) << c.format;
        EXPECT_EQ(engine.finish().status, 1) << c.format;
        EXPECT_EQ(entries(dir.path), before) << c.format;  // no result folder, no work folder
    }
}

TEST(Workspace, SigkillLeavesNoChildAndTheNextRunSweepsTheLeftover) {
    TempDir dir;
    auto slow = slow_source(dir);
    auto quick = make_clip(dir / "quick.mp4", 0.5, "64x64");
    Engine engine({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string()});
    ASSERT_TRUE(engine.wait_for([](const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); }));
    std::vector<pid_t> children = children_of(engine.pid);
    ASSERT_FALSE(children.empty());
    ::kill(engine.pid, SIGKILL);
    EXPECT_EQ(engine.finish().status, 128 + SIGKILL);
    for (pid_t child : children) {
        bool ended = ended_within(child, 20);
        if (!ended) ::kill(child, SIGKILL);
        EXPECT_TRUE(ended) << "ffmpeg " << child << " outlived the engine";
    }
    ASSERT_EQ(workspaces_in(dir.path).size(), 1u);

    auto next = run_request(request_for({quick}, {{"format", "mp3"}}), dir.path);
    ASSERT_EQ(next.status, 0) << next.out;
    EXPECT_TRUE(workspaces_in(dir.path).empty());
}

TEST(Workspace, LiveWorkspaceOfAnotherEngineIsKept) {
    TempDir dir;
    auto slow = slow_source(dir);
    auto quick = make_clip(dir / "quick.mp4", 0.5, "64x64");
    Engine running({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string()});
    ASSERT_TRUE(running.wait_for([](const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); }));
    auto live = workspaces_in(dir.path);
    ASSERT_EQ(live.size(), 1u);

    auto other = run_request(request_for({quick}, {{"format", "mp3"}}), dir.path);
    ASSERT_EQ(other.status, 0) << other.out;
    EXPECT_EQ(workspaces_in(dir.path), live);
    EXPECT_TRUE(fs::is_directory(dir / live[0] / "output"));
    ::kill(running.pid, SIGTERM);
    EXPECT_EQ(error_of(running.finish()), "Cancelled");
    EXPECT_TRUE(workspaces_in(dir.path).empty());
}

TEST(Workspace, SweepTakesOnlyWhatAKilledEngineLeaves) {
    TempDir dir;
    auto quick = make_clip(dir / "quick.mp4", 0.5, "64x64");
    fs::create_directory(dir / "elsewhere");
    auto owner_only = [](const fs::path& path) {
        fs::create_directories(path);
        fs::permissions(path, fs::perms::owner_all);
    };
    struct Case {
        const char* name;
        std::vector<const char*> inside;  // paths; a trailing "/" makes a folder
        bool mine_only;                   // created owner-only, as mkdtemp does
        bool swept;
    } cases[] = {
        {".ravik-Ab3dE9", {"output/result.mp4", "work/pass.log"}, true, true},
        {".ravik-Zz0000", {}, true, true},
        {".ravik-K1lled", {"work/"}, true, true},
        {".ravik-Notes1", {"output/", "notes.txt"}, true, false},
        {".ravik-Open99", {"output/", "work/"}, false, false},
        {".ravik-notes", {"output/", "work/"}, true, false},
        {".ravik-Abc_12", {"output/"}, true, false},
    };
    for (const auto& c : cases) {
        fs::path path = dir / c.name;
        if (c.mine_only) owner_only(path);
        else fs::create_directory(path);
        for (std::string entry : c.inside) {
            fs::create_directories((path / entry).parent_path());
            if (entry.back() != '/') std::ofstream(path / entry) << "x";
        }
    }
    // A link of the right form to a folder that looks like a workspace.
    owner_only(dir / "elsewhere" / "output");
    fs::permissions(dir / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(dir / "elsewhere", dir / ".ravik-L1nk00");

    auto run = run_request(request_for({quick}, {{"format", "mp3"}}), dir.path);
    ASSERT_EQ(run.status, 0) << run.out;
    for (const auto& c : cases) EXPECT_EQ(fs::exists(dir / c.name), !c.swept) << c.name;
    EXPECT_TRUE(fs::is_symlink(dir / ".ravik-L1nk00"));
    EXPECT_TRUE(fs::is_directory(dir / "elsewhere" / "output"));
}

TEST(Workspace, FoldersDeletedDuringTheJobAreNamedPlainly) {
    TempDir dir;
    fs::create_directory(dir / "in");
    auto slow = slow_source(dir);
    auto quick = make_clip(dir / "in" / "quick.mp4", 0.5, "64x64");
    const std::string output_gone = "The output folder was moved or deleted during the job.";
    const std::string work_gone = "The job's work folder was moved or deleted while the job ran.";
    struct Case {
        std::vector<fs::path> files;
        const char* format;
        const char* when;  // the event type after which the folder goes
        bool whole_output_folder;
        std::string message;
    } cases[] = {
        {{slow}, "mp3", "progress", true, output_gone},
        {{slow}, "mp4", "progress", true, output_gone},
        {{slow}, "mp3", "progress", false, work_gone},
        {{quick, slow}, "mp4", "saved", true, output_gone},
    };
    for (const auto& c : cases) {
        fs::path out = dir / "out";
        fs::create_directory(out);
        Engine engine({"--request",
                       write_request(request_for(c.files, {{"format", c.format}, {"directory", out.string()}}), dir / "in")
                           .string()});
        ASSERT_TRUE(engine.wait_for([&](const Json& e) { return e["type"] == c.when; }));
        // The engine may make an entry while the folder is being removed.
        auto remove = [](const fs::path& path) {
            std::error_code ec;
            while (fs::remove_all(path, ec), fs::exists(path)) {
            }
        };
        if (c.whole_output_folder) {
            remove(out);
        } else {
            for (const auto& name : workspaces_in(out)) remove(out / name);
        }
        EXPECT_EQ(error_of(engine.finish()), c.message) << c.format << " " << c.when;
        fs::remove_all(out);
    }
}

// GNU OpenMP reads how long a waiting thread spins only as it loads, before
// main: the engine starts itself again with its own setting, in the process
// the application started, and keeps a caller's setting. libgomp prints what
// it loaded with when OMP_DISPLAY_ENV asks.
TEST(Runtime, GnuOpenMpRunsWithTheEnginesSpinUnlessTheCallerSetOne) {
    const std::regex loaded("GOMP_SPINCOUNT = '([0-9]+)'");
    struct Case {
        std::map<std::string, std::string> env;
        std::vector<std::string> spins;  // each start's, in order
    };
    for (const Case& c : {Case{{}, {"300000", "1000"}}, Case{{{"GOMP_SPINCOUNT", "55"}}, {"55"}}}) {
        TempDir dir;
        std::map<std::string, std::string> env = c.env;
        env["OMP_DISPLAY_ENV"] = "VERBOSE";
        const ProcessId id = start_program({ENGINE.string(), "--version"}, -1, dir / "errors.txt", env, std::nullopt);
        EXPECT_EQ(wait_program(id), 0);
        const std::string errors = read_file(dir / "errors.txt");
        std::vector<std::string> spins;
        for (auto it = std::sregex_iterator(errors.begin(), errors.end(), loaded); it != std::sregex_iterator(); ++it)
            spins.push_back((*it)[1]);
        EXPECT_EQ(spins, c.spins) << errors;
    }
    // The process that runs the job is the one the application started.
    TempDir dir;
    Engine engine({"--request", write_request(request_for({slow_source(dir)}, {{"format", "webm"}}), dir.path).string()});
    ASSERT_TRUE(engine.wait_for([](const Json& e) { return e["type"] == "progress"; }));
    std::istringstream environment(read_file("/proc/" + std::to_string(engine.pid) + "/environ"));
    std::set<std::string> variables;
    for (std::string variable; std::getline(environment, variable, '\0');) variables.insert(variable);
    EXPECT_TRUE(variables.contains("GOMP_SPINCOUNT=1000"));
    ::kill(engine.pid, SIGTERM);
    EXPECT_EQ(error_of(engine.finish()), "Cancelled");
}

TEST(OfflineGuard, EngineAndFfmpegCarryTheFilterDuringARequest) {
    TempDir dir;
    auto slow = slow_source(dir);
    Engine engine({"--request", write_request(request_for({slow}, {{"format", "webm"}}), dir.path).string()});
    ASSERT_TRUE(engine.wait_for([](const Json& e) { return e["type"] == "progress" && e["fraction"].is_number(); }));
    EXPECT_EQ(seccomp_mode(engine.pid), 2);
    auto children = children_of(engine.pid);
    ASSERT_FALSE(children.empty());
    for (pid_t child : children) EXPECT_EQ(seccomp_mode(child), 2);
    ::kill(engine.pid, SIGTERM);
    EXPECT_EQ(error_of(engine.finish()), "Cancelled");
    // This test process itself runs unfiltered.
    EXPECT_EQ(seccomp_mode(::getpid()), 0);
}

namespace {

// A host name that the C library finds in /etc/hosts, with no socket, and
// that libcurl does not answer by itself (it knows localhost).
std::optional<std::string> hosts_file_name() {
    std::ifstream hosts("/etc/hosts");
    for (std::string line; std::getline(hosts, line);) {
        std::istringstream fields(line.substr(0, line.find('#')));
        std::string address, name;
        if (!(fields >> address)) continue;
        while (fields >> name)
            if (name != "localhost" && !name.ends_with(".localhost")) return name;
    }
    return std::nullopt;
}

}  // namespace

// Libraries that are loaded once the guard is on (libcurl, as a download
// loads it) look host names up through the executable's resolver too: the
// lookup fails. Through the C library's resolver the name would be found in
// /etc/hosts and only the connection would be refused.
TEST(OfflineGuard, ALibraryLoadedLaterLooksUpHostsThroughTheGuard) {
    const std::optional<std::string> name = hosts_file_name();
    if (!name) GTEST_SKIP() << "/etc/hosts names no host besides localhost";
    addrinfo* found = nullptr;
    ASSERT_EQ(::getaddrinfo(name->c_str(), "9", nullptr, &found), 0) << *name;
    ::freeaddrinfo(found);

    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ravik::offline();
        const ravik::LoadedLibrary curl("libcurl.so.4", "Downloads", "");
        decltype(&curl_easy_init) init = nullptr;
        decltype(&curl_easy_setopt) setopt = nullptr;
        decltype(&curl_easy_perform) perform = nullptr;
        curl.bind(init, "curl_easy_init");
        curl.bind(setopt, "curl_easy_setopt");
        curl.bind(perform, "curl_easy_perform");
        CURL* handle = init();
        setopt(handle, CURLOPT_URL, ("https://" + *name + ":9/").c_str());
        ::_exit(perform(handle));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), CURLE_COULDNT_RESOLVE_HOST) << *name;
}

TEST(OfflineGuard, RefusesSocketsAndLookupsAfterSwitchingOn) {
    // A loopback listener made before the guard, in this process.
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    int port = ntohs(address.sin_port);

    // The guard is switched on in a child process, the way the engine does it.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int failures = 0;
        auto expect = [&](bool ok, int bit) {
            if (!ok) failures |= bit;
        };
        // Before: a connection works.
        int before = ::socket(AF_INET, SOCK_STREAM, 0);
        expect(before >= 0 && ::connect(before, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0, 1);
        ::close(before);
        ravik::telemetry_off();
        ravik::offline();
        for (const char* name : {"HF_HUB_OFFLINE", "TRANSFORMERS_OFFLINE", "HF_HUB_DISABLE_TELEMETRY", "ORT_DISABLE_TELEMETRY"})
            expect(std::getenv(name) != nullptr && std::string(std::getenv(name)) == "1", 2);
        expect(::socket(AF_INET, SOCK_STREAM, 0) < 0 && errno == EACCES, 4);
        expect(::socket(AF_INET6, SOCK_DGRAM, 0) < 0 && errno == EACCES, 8);
        addrinfo* found = nullptr;
        expect(::getaddrinfo("localhost", "80", nullptr, &found) != 0, 16);
        expect(::gethostbyname("localhost") == nullptr, 16);
        // Local sockets still work: the guard is about the network.
        int local = ::socket(AF_UNIX, SOCK_STREAM, 0);
        expect(local >= 0, 32);
        try {
            ravik::guard_network();
            failures |= 64;
        } catch (const ravik::Failure& f) {
            expect(std::string(f.what()) == "Network access is disabled while processing files.", 64);
        }
        // A program started after the guard inherits the kernel filter.
        std::string probe = "import socket,sys\ntry:\n socket.create_connection(('127.0.0.1', " + std::to_string(port) +
                            "))\nexcept PermissionError:\n sys.exit(7)\nsys.exit(0)";
        pid_t python = ::fork();
        if (python == 0) {
            ::execlp("python3", "python3", "-c", probe.c_str(), nullptr);
            ::_exit(99);
        }
        int status = 0;
        ::waitpid(python, &status, 0);
        expect(WIFEXITED(status) && WEXITSTATUS(status) == 7, 128);
        ::_exit(failures);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(listener);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "failed checks (bits): " << WEXITSTATUS(status);
}

// The offline guard end to end on Windows, against a listener on a
// loopback port that nothing may reach. The engine's own process refuses
// every connection and lookup while it runs a request (its imports are
// rewritten, as the platform tests check from inside): seen here from a
// library that a job loads, in the speech cleanup library's place. Its
// FFmpeg, which no system filter holds on Windows, keeps to the protocol
// whitelist the engine gives it: a playlist (in a file named as a video)
// that points at the network leads it nowhere; and a socket handed to the
// engine reaches none of its children.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <atomic>
#include <sstream>
#include <thread>

#include "engine/requests.h"
#include "platform/platform.h"
#include "support/installation.h"

namespace {

// A listener on a loopback port that takes every connection and closes it
// at once, so that a client that got through fails fast; reached() tells
// whether anyone connected.
struct Listener {
    SOCKET listening = INVALID_SOCKET;
    unsigned short port = 0;
    std::atomic<int> connections{0};
    std::thread taker;
    Listener() {
        WSADATA data;
        EXPECT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
        listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        EXPECT_NE(listening, INVALID_SOCKET);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
        EXPECT_EQ(listen(listening, 16), 0);
        int size = sizeof at;
        EXPECT_EQ(getsockname(listening, reinterpret_cast<sockaddr*>(&at), &size), 0);
        port = ntohs(at.sin_port);
        // Ends when the listening socket is closed.
        taker = std::thread([this] {
            for (SOCKET came; (came = accept(listening, nullptr, nullptr)) != INVALID_SOCKET;) {
                ++connections;
                closesocket(came);
            }
        });
    }
    ~Listener() {
        closesocket(listening);
        taker.join();
        WSACleanup();
    }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    bool reached() const { return connections.load() > 0; }
};

// The report's lines, "route result", as a map.
std::map<std::string, std::string> routes_in(const fs::path& report) {
    std::map<std::string, std::string> found;
    std::istringstream lines(read_file(report));
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t space = line.find(' ');
        found[line.substr(0, space)] = space == std::string::npos ? "" : line.substr(space + 1);
    }
    return found;
}

// Runs the engine as a careless caller would: every inheritable handle of
// this process goes with it. Its events go into `events`; returns its exit
// status.
DWORD run_inheriting(const fs::path& exe, const fs::path& request, const fs::path& events) {
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out = CreateFileW(events.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
    HANDLE none = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr);
    STARTUPINFOW start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = none;
    start.hStdOutput = out;
    start.hStdError = none;
    std::wstring line = L"\"" + exe.wstring() + L"\" --request \"" + request.wstring() + L"\"";
    PROCESS_INFORMATION process{};
    const BOOL made = CreateProcessW(exe.wstring().c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                     nullptr, &start, &process);
    CloseHandle(out);
    CloseHandle(none);
    if (!made) {
        ADD_FAILURE() << "cannot start the engine: error " << GetLastError();
        return 0;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return status;
}

}  // namespace

TEST(OfflineGuard, TheEngineReachesNoNetworkWhileItRunsARequest) {
    Listener listener;
    Installation engine(Json::object());
    const fs::path assets = engine.exe.parent_path() / "deepfilter";
    fs::create_directories(assets / "_native");
    fs::create_directories(assets / "_models");
    fs::copy_file(fs::path(CLEANUP_STAND_IN), assets / "_native" / "deepfilter.dll");
    write_file(assets / "_models" / "DeepFilterNet3_onnx.tar.gz", "");
    TempDir dir;
    const fs::path tone = make_tone(dir / "tone.wav", 1);
    const fs::path report = dir / "routes.txt";
    std::map<std::string, std::string> env = engine.env();
    env["ROUTES_REPORT"] = report.string();
    env["ROUTES_PORT"] = std::to_string(listener.port);
    // Telemetry is switched off whatever the caller's environment says.
    env["HF_HUB_DISABLE_TELEMETRY"] = "0";
    env["ORT_DISABLE_TELEMETRY"] = "0";
    const Json request = {{"action", "denoise"}, {"files", {tone.string()}}, {"format", "wav"}};
    EngineRun run = run_engine({"--request", write_request(request, dir.path).string()}, env, std::nullopt, engine.exe);
    // The stand-in declines to start, once it has tried every route.
    EXPECT_EQ(error_of(run), "Could not load speech cleanup.");
    const std::map<std::string, std::string> expected = {
        {"startup", "0"},         {"inet", "refused"},        {"inet6", "refused"},
        {"datagram", "refused"},  {"by_name", "refused"},     {"lookup", "refused"},
        {"lookup_wide", "refused"}, {"host_by_name", "refused"}, {"HF_HUB_OFFLINE", "1"},
        {"TRANSFORMERS_OFFLINE", "1"}, {"HF_HUB_DISABLE_TELEMETRY", "1"}, {"ORT_DISABLE_TELEMETRY", "1"},
    };
    EXPECT_EQ(routes_in(report), expected);
    EXPECT_FALSE(listener.reached()) << "the listener was reached";
}

TEST(OfflineGuard, AJobsFfmpegFollowsNoPlaylistToTheNetwork) {
    Listener listener;
    TempDir dir;
    const std::string segment = "http://127.0.0.1:" + std::to_string(listener.port) + "/segment0.ts";
    // FFmpeg knows a playlist by what it holds, whatever its name.
    write_file(dir / "playlist.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" +
                                      segment + "\n#EXT-X-ENDLIST\n");
    for (const char* format : {"mp4", "mp3"}) {
        EngineRun run = run_request(request_for({dir / "playlist.mp4"}, {{"format", format}}), dir.path);
        EXPECT_NE(error_of(run), "<no error event>") << format;
        EXPECT_TRUE(run.of_type("saved").empty()) << format;
    }
    EXPECT_FALSE(listener.reached()) << "FFmpeg followed the playlist to the listener";
    EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"job.json", "playlist.mp4"}));
}

// What the engine inherited stays with it: its children get the three
// standard handles and nothing more, so a socket its caller let it inherit
// reaches no child.
TEST(OfflineGuard, ASocketTheEngineInheritedReachesNoChild) {
    Listener listener;
    const SOCKET handed = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, 0);
    ASSERT_NE(handed, INVALID_SOCKET);
    ASSERT_TRUE(SetHandleInformation(reinterpret_cast<HANDLE>(handed), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT));
    Installation engine(Json::object());
    fs::copy_file(fs::path(FFMPEG_STAND_IN), engine.exe.parent_path() / "ffmpeg.exe");
    TempDir dir;
    const fs::path clip = make_clip(dir / "clip.mp4", 0.5, "64x64");
    const fs::path report = dir / "routes.txt";
    std::map<std::string, std::string> env = engine.env();
    env["ROUTES_REPORT"] = report.string();
    env["ROUTES_PORT"] = std::to_string(listener.port);
    env["ROUTES_HANDLE"] = std::to_string(handed);
    for (const auto& [name, value] : env) ravik::set_environment_variable(name, value);
    const fs::path request = write_request(request_for({clip}, {{"format", "mkv"}}), dir.path);
    EXPECT_EQ(run_inheriting(engine.exe, request, dir / "events.txt"), 1u) << read_file(dir / "events.txt");
    EXPECT_EQ(routes_in(report), (std::map<std::string, std::string>{{"inherited", "absent"}}));
    EXPECT_FALSE(listener.reached()) << "the listener was reached";
    closesocket(handed);
}

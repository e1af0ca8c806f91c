// --download where it meets what only POSIX systems have: signals, /proc,
// seccomp, links and permission bits; and --remove of what permission bits
// keep.
#include <chrono>
#include <csignal>
#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "local.h"
#include "packs/packs.h"

using namespace testing_support;

namespace {

constexpr size_t PIECE = 524288;

bool ended(pid_t pid) {
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    auto paren = stat.rfind(')');
    return paren == std::string::npos || stat.compare(paren + 2, 1, "Z") == 0;
}

// Waits until the server has seen `count` requests; false when the engine
// ended first.
bool wait_for_requests(const LocalServer& server, size_t count, pid_t engine) {
    while (server.requests().size() < count) {
        if (ended(engine)) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

TEST(Download, CancellingASlowTransferLeavesNothingBehind) {
    LocalServer server;
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(8 * PIECE, 1), "slow")})}};
    Installation engine(manifest);
    TempDir marks;
    fs::path marker = marks / "cancel";
    Engine run({"--download", "voice", "--cancel-file", marker.string()}, engine.env(server.ca()), std::nullopt, engine.exe);
    auto first = run.wait_for([](const Json& e) { return e["type"] == "progress"; });
    ASSERT_TRUE(first) << run.result.out;
    // The download runs without the offline guard.
    EXPECT_EQ(seccomp_mode(run.pid), 0);
    EXPECT_EQ(engine.scratch_folders().size(), 1u);
    write_file(marker, "");
    EngineRun result = run.finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.last(), Json({{"type", "error"}, {"message", "Cancelled"}}));
    EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(engine.models() / "voice"));
}

// A caller that goes away (standard output closed) cancels the download,
// stalled transfer or not.
TEST(Download, AReaderThatGoesAwayCancelsTheDownload) {
    LocalServer server;
    for (const char* kind : {"slow", "stall"}) {
        Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(8 * PIECE, 1), kind)})}};
        Installation engine(manifest);
        size_t requests = server.requests().size();
        Engine run({"--download", "voice"}, engine.env(server.ca()), std::nullopt, engine.exe);
        ASSERT_TRUE(wait_for_requests(server, requests + 1, run.pid)) << run.finish().out;
        ASSERT_EQ(engine.scratch_folders().size(), 1u);
        ::close(run.out_fd);
        run.out_fd = -1;
        EXPECT_TRUE(ended_within(run.pid, 10)) << kind << ": the download ran on with nobody reading";
        EXPECT_EQ(run.finish().status, 1) << kind;
        EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{}) << kind;
        EXPECT_FALSE(fs::exists(engine.models() / "voice")) << kind;
    }
}

TEST(Download, CancellingAStalledTransferEndsItWithoutWaitingForTheTimeOut) {
    LocalServer server;
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(PIECE, 1), "stall")})}};
    Installation engine(manifest);
    TempDir marks;
    fs::path marker = marks / "cancel";
    Engine run({"--download", "voice", "--cancel-file", marker.string()}, engine.env(server.ca()), std::nullopt, engine.exe);
    ASSERT_TRUE(wait_for_requests(server, 1, run.pid)) << run.finish().out;
    EXPECT_EQ(seccomp_mode(run.pid), 0);
    write_file(marker, "");
    EngineRun result = run.finish();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.out, "{\"type\": \"error\", \"message\": \"Cancelled\"}\n");
    EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(engine.models() / "voice"));
}

// Scratch folders of downloads that were killed are swept by the next
// --download, --remove or --status; the live one of a running download
// stays, and that download still installs its pack.
TEST(Download, AKilledDownloadsScratchFolderIsSweptByTheNextCommand) {
    LocalServer server;
    Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(8 * PIECE, 1), "slow")})},
                     {"quick", pack("Quick", {server.file("b.bin", bytes_of(1000, 2))})}};
    Installation engine(manifest);
    const std::vector<std::vector<std::string>> commands = {{"--download", "quick"}, {"--remove", "quick"}, {"--status"}};
    for (const auto& next : commands) {
        {
            Engine killed({"--download", "voice"}, engine.env(server.ca()), std::nullopt, engine.exe);
            ASSERT_TRUE(killed.wait_for([](const Json& e) { return e["type"] == "progress"; })) << killed.result.out;
            ::kill(killed.pid, SIGKILL);
            EXPECT_EQ(killed.finish().status, 128 + SIGKILL);
        }
        auto left = engine.scratch_folders();
        ASSERT_EQ(left.size(), 1u);
        EXPECT_TRUE(fs::exists(engine.models() / left[0] / "a.bin"));
        EngineRun run = engine.run(next, server.ca());
        EXPECT_EQ(run.status, 0) << next[0] << ": " << run.out;
        EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{}) << next[0];
    }

    Engine live({"--download", "voice"}, engine.env(server.ca()), std::nullopt, engine.exe);
    ASSERT_TRUE(live.wait_for([](const Json& e) { return e["type"] == "progress"; })) << live.result.out;
    auto mine = engine.scratch_folders();
    ASSERT_EQ(mine.size(), 1u);
    for (const auto& next : commands) {
        EngineRun run = engine.run(next, server.ca());
        EXPECT_EQ(run.status, 0) << next[0] << ": " << run.out;
        EXPECT_EQ(engine.scratch_folders(), mine) << next[0];
    }
    EngineRun finished = live.finish();
    EXPECT_EQ(finished.status, 0) << finished.out;
    EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{});
    EXPECT_EQ(read_file(engine.models() / "voice" / "a.bin"), bytes_of(8 * PIECE, 1));
}

TEST(Download, TheSweepTakesOnlyWhatAKilledDownloadLeaves) {
    Installation engine(Json{{"voice", pack("Voice", {})}});
    fs::create_directories(engine.models());
    fs::create_directories(engine.root / "elsewhere");
    struct Case {
        const char* name;
        std::vector<const char*> inside;  // a trailing "/" makes a folder
        bool owner_only;                  // as mkdtemp makes it
        bool swept;
    } cases[] = {
        {".download-Ab3dE9", {"model.bin", "verified.json"}, true, true},
        {".download-000000", {}, true, true},
        {".download-Sub000", {"model.bin", "sub/"}, true, false},
        {".download-Open00", {"model.bin"}, false, false},
        {".download-short", {}, true, false},
        {".download-Ab_12c", {}, true, false},
        {".download-Abc1234", {}, true, false},
        {"download-Abc123", {}, true, false},
    };
    for (const Case& c : cases) {
        fs::path path = engine.models() / c.name;
        fs::create_directory(path);
        fs::permissions(path, c.owner_only ? fs::perms::owner_all : fs::perms::owner_all | fs::perms::group_read);
        for (std::string entry : c.inside) {
            if (entry.back() == '/') fs::create_directory(path / entry);
            else write_file(path / entry, "x");
        }
    }
    fs::permissions(engine.root / "elsewhere", fs::perms::owner_all);
    fs::create_directory_symlink(engine.root / "elsewhere", engine.models() / ".download-L1nk00");

    EngineRun run = engine.run({"--status"});
    ASSERT_EQ(run.status, 0) << run.out;
    for (const Case& c : cases) EXPECT_EQ(fs::exists(engine.models() / c.name), !c.swept) << c.name;
    EXPECT_TRUE(fs::is_symlink(engine.models() / ".download-L1nk00"));
    EXPECT_TRUE(fs::is_directory(engine.root / "elsewhere"));
}

TEST(Remove, DeletesWhatItCanWhenSomethingCannotBeDeleted) {
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    Installation engine(Json{{"voice", pack("Voice", {})}});
    fs::path folder = engine.models() / "voice";
    fs::create_directories(folder / "locked");
    write_file(folder / "locked" / "stuck.bin", "x");
    write_file(folder / "loose.bin", "y");
    fs::permissions(folder / "locked", fs::perms::owner_read | fs::perms::owner_exec);
    EngineRun run = engine.run({"--remove", "voice"});
    fs::permissions(folder / "locked", fs::perms::owner_all);
    EXPECT_EQ(run.out, "{\"type\": \"done\", \"outputs\": []}\n");
    EXPECT_FALSE(fs::exists(folder / "loose.bin"));
    EXPECT_TRUE(fs::exists(folder / "locked" / "stuck.bin"));
}

}  // namespace

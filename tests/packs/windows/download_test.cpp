// --download ended from outside, the Windows way: cancelled by the marker
// or by its reader going away during a transfer, and killed outright (TerminateProcess, what SIGKILL is
// on POSIX systems), after which the next command sweeps what it left.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <thread>

#include "packs/local.h"
#include "packs/packs.h"
#include "platform/platform.h"

using namespace testing_support;

namespace {

constexpr size_t PIECE = 524288;

// Waits until the server has seen `count` requests; false when the engine
// ended first.
bool wait_for_requests(const LocalServer& server, size_t count, const Engine& engine) {
    while (server.requests().size() < count) {
        if (WaitForSingleObject(reinterpret_cast<HANDLE>(engine.pid), 0) == WAIT_OBJECT_0) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

TEST(Download, CancellingATransferLeavesNothingBehind) {
    LocalServer server;
    struct Case {
        const char* kind;  // a slow transfer, or one that stalls
        size_t size;
    } cases[] = {{"slow", 8 * PIECE}, {"stall", PIECE}};
    for (const Case& c : cases) {
        Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(c.size, 1), c.kind)})}};
        Installation engine(manifest);
        TempDir marks;
        const fs::path marker = marks / "cancel";
        const size_t before = server.requests().size();
        Engine run({"--download", "voice", "--cancel-file", marker.string()}, engine.env(server.ca()), std::nullopt,
                   engine.exe);
        ASSERT_TRUE(wait_for_requests(server, before + 1, run)) << c.kind << ": " << run.finish().out;
        EXPECT_EQ(engine.scratch_folders().size(), 1u) << c.kind;
        write_file(marker, "");
        EngineRun result = run.finish();
        EXPECT_EQ(result.status, 1) << c.kind;
        EXPECT_EQ(result.last(), Json({{"type", "error"}, {"message", "Cancelled"}})) << c.kind;
        EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{}) << c.kind;
        EXPECT_FALSE(fs::exists(engine.models() / "voice")) << c.kind;
    }
}

// A caller that goes away (standard output closed) cancels the download,
// stalled transfer or not.
TEST(Download, AReaderThatGoesAwayCancelsTheDownload) {
    LocalServer server;
    for (const char* kind : {"slow", "stall"}) {
        Json manifest = {{"voice", pack("Voice", {server.file("a.bin", bytes_of(8 * PIECE, 1), kind)})}};
        Installation engine(manifest);
        const size_t before = server.requests().size();
        Engine run({"--download", "voice"}, engine.env(server.ca()), std::nullopt, engine.exe);
        ASSERT_TRUE(wait_for_requests(server, before + 1, run)) << kind << ": " << run.finish().out;
        ASSERT_EQ(engine.scratch_folders().size(), 1u) << kind;
        ravik::close_file(run.out_fd);
        run.out_fd = -1;
        EXPECT_EQ(WaitForSingleObject(reinterpret_cast<HANDLE>(run.pid), 10000), WAIT_OBJECT_0)
            << kind << ": the download ran on with nobody reading";
        EXPECT_EQ(run.finish().status, 1) << kind;
        EXPECT_EQ(engine.scratch_folders(), std::vector<std::string>{}) << kind;
        EXPECT_FALSE(fs::exists(engine.models() / "voice")) << kind;
    }
}

// The scratch folder of a download that was killed is swept by the next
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
            ASSERT_TRUE(TerminateProcess(reinterpret_cast<HANDLE>(killed.pid), 9));
            EXPECT_EQ(killed.finish().status, 9);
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

// The pack modes run without the offline guard. The manifest is replaced by a
// FIFO, so the engine waits in the middle of its command, where the test can
// look at it, until the test writes the manifest.
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "packs/local.h"

using namespace testing_support;

namespace {

int mode_while_reading_manifest(const std::vector<std::string>& args, std::string* last_type) {
    Installation engine(Json::object({{"voice", pack("Voice", {})}}));
    fs::path manifest = engine.exe.parent_path() / "models.json";
    fs::remove(manifest);
    EXPECT_EQ(::mkfifo(manifest.c_str(), 0600), 0);
    Engine run(args, engine.env(), std::nullopt, engine.exe);
    // The engine blocks in open() until a writer appears; give it the time
    // to get there, then look.
    bool waiting = false;
    for (int i = 0; i < 200; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::ifstream wchan("/proc/" + std::to_string(run.pid) + "/wchan");
        std::string where;
        wchan >> where;
        if ((waiting = where == "wait_for_partner")) break;  // blocked opening the FIFO
    }
    EXPECT_TRUE(waiting);
    int mode = seccomp_mode(run.pid);
    // The command reads the manifest more than once: serve every open.
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        std::string text = R"({"voice": {"title": "Voice", "license": "MIT", "files": []}})";
        while (!stop) {
            int fd = ::open(manifest.c_str(), O_WRONLY | O_NONBLOCK);
            if (fd >= 0) {
                EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    EngineRun result = run.finish();
    stop = true;
    writer.join();
    EXPECT_EQ(result.status, 0) << result.out;
    *last_type = result.events.empty() ? "" : result.last()["type"].get<std::string>();
    return mode;
}

}  // namespace

TEST(OfflineGuard, StatusAndRemoveRunWithoutTheFilter) {
    std::string last;
    EXPECT_EQ(mode_while_reading_manifest({"--status"}, &last), 0);
    EXPECT_EQ(last, "status");
    EXPECT_EQ(mode_while_reading_manifest({"--remove", "voice"}, &last), 0);
    EXPECT_EQ(last, "done");
}

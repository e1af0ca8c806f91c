// The child the platform tests start: what it does is named by its first
// argument.
//   args           writes each further argument, each ended by a NUL byte
//   line           writes one event line through the C runtime and one through the layer
//   sleep          writes "sleeping\n" and sleeps for two minutes
//   parent CHILD   starts CHILD sleep with its standard error on ours, writes
//                  "ready\n" once it sleeps, and ends at once without a word to it
//   hold FOLDER    locks FOLDER, writes "locked\n" (or "refused\n") and sleeps
//   writer FILE    writes lines until its reader has gone, then writes "told"
//                  into FILE; or gives up after 20 s
//   watcher FILE   the same, without writing: it only asks whether the reader has gone
//   stall FILE [N] writes 500 kB of event lines that nobody reads, setting the
//                  wake after a second, then writes "ended" into FILE; with N,
//                  every tenth line is N bytes long
//   long N         writes one event line of N bytes
//   exit N         exits with status N
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"

using namespace ravik;

namespace {

void say(const std::string& text) { write_standard_output(text, false); }

void nap(int seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args = program_arguments(argc, argv);
    if (args.empty()) return 2;
    const std::string& mode = args[0];
    if (mode == "args") {
        std::string out;
        for (size_t i = 1; i < args.size(); ++i) out += args[i] + '\0';
        say(out);
    } else if (mode == "line") {
        std::printf("{\"type\": \"first\"}\n");
        std::fflush(stdout);
        say("{\"type\": \"second\"}\n");
    } else if (mode == "sleep") {
        say("sleeping\n");
        nap(120);
    } else if (mode == "parent" && args.size() == 2) {
        int read_end = -1, write_end = -1;
        if (open_pipe(read_end, write_end) != 0) return 2;
        ChildId child = 0;
        if (start_child({args[1], "sleep"}, write_end, 1, {}, child) != 0) return 2;
        close_file(write_end);
        std::string got;
        char buffer[64];
        size_t n = 0;
        while (got.find('\n') == std::string::npos && read_some(read_end, buffer, sizeof buffer, n) == 0 && n > 0) {
            got.append(buffer, n);
        }
        if (got != "sleeping\n") return 2;
        say("ready\n");
        std::_Exit(0);
    } else if (mode == "hold" && args.size() == 2) {
        Fd folder;
        if (open_folder(os_path(args[1]), true, folder.fd) != 0) return 2;
        say(lock_folder(folder.fd) == 0 ? "locked\n" : "refused\n");
        nap(120);
    } else if (mode == "writer" && args.size() == 2) {
        route_console_signals([] {});
        for (int i = 0; i < 2000; ++i) {
            if (!write_standard_output("{\"type\": \"progress\"}\n", false)) {
                Fd told;
                if (open_file(os_path(args[1]), FileOpen::create_new, told.fd) != 0) return 2;
                return write_all(told.fd, "told", 4) == 0 ? 0 : 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 2;
    } else if (mode == "watcher" && args.size() == 2) {
        for (int i = 0; i < 2000; ++i) {
            if (standard_output_gone()) {
                Fd told;
                if (open_file(os_path(args[1]), FileOpen::create_new, told.fd) != 0) return 2;
                return write_all(told.fd, "told", 4) == 0 ? 0 : 2;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return 2;
    } else if (mode == "stall" && (args.size() == 2 || args.size() == 3)) {
        std::thread waker([] {
            nap(1);
            set_wake();
        });
        const std::string line = "{\"type\": \"progress\", \"message\": \"" + std::string(70, 'x') + "\"}\n";
        const size_t long_length = args.size() == 3 ? std::stoul(args[2]) : 0;
        const std::string long_line = long_length > 1 ? std::string(long_length - 1, 'y') + "\n" : line;
        for (int i = 0; i < 5000; ++i) write_standard_output(i % 10 == 9 ? long_line : line, i % 2 == 0);
        waker.join();
        Fd ended;
        if (open_file(os_path(args[1]), FileOpen::create_new, ended.fd) != 0) return 2;
        return write_all(ended.fd, "ended", 5) == 0 ? 0 : 2;
    } else if (mode == "long" && args.size() == 2) {
        say(std::string(std::stoul(args[1]) - 1, 'z') + "\n");
    } else if (mode == "exit" && args.size() == 2) {
        return std::atoi(args[1].c_str());
    } else {
        return 2;
    }
    return 0;
}

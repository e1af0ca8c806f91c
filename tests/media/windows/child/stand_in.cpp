// The child the runner's Windows tests start in FFmpeg's place: what it
// does is named by its first argument.
//   speak OUT ERR STATUS   writes the bytes of the file OUT to standard
//                          output and those of ERR to standard error, as
//                          they are, and exits with STATUS (read as an
//                          unsigned 32-bit number, as Windows keeps it)
//   sleep FILE             writes its process id into FILE, a line to
//                          standard error, and sleeps for a minute
//   folder                 writes its working folder
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace {

void put(DWORD which, const std::string& bytes) {
    DWORD wrote = 0;
    WriteFile(GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &wrote, nullptr);
}

std::string contents(const std::string& path) {
    std::ifstream in(ravik::os_path(path), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args = ravik::program_arguments(argc, argv);
    if (args.empty()) return 2;
    if (args[0] == "speak" && args.size() == 4) {
        put(STD_OUTPUT_HANDLE, contents(args[1]));
        put(STD_ERROR_HANDLE, contents(args[2]));
        ExitProcess(static_cast<UINT>(std::strtoul(args[3].c_str(), nullptr, 10)));
    }
    if (args[0] == "sleep" && args.size() == 2) {
        const std::filesystem::path file = ravik::os_path(args[1]);
        std::filesystem::path part = file;
        part += ".part";
        std::ofstream(part) << GetCurrentProcessId();
        std::filesystem::rename(part, file);
        put(STD_ERROR_HANDLE, "error text\n");
        std::this_thread::sleep_for(std::chrono::seconds(60));
        return 0;
    }
    if (args[0] == "folder") {
        put(STD_OUTPUT_HANDLE, ravik::utf8_path(std::filesystem::current_path()));
        return 0;
    }
    return 2;
}

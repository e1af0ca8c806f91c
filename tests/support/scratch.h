#pragma once
// Removal of a test's scratch folder, for every test program (header only:
// the library tests use it without the rest of the support).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

namespace testing_support {

// Removes `folder` with everything in it. A copy keeps its source's mode, and
// a file copied from a read-only one (the shared fixtures are) is read-only
// on Windows, where it cannot be deleted until it is writable again; and a
// program that has just ended can hold its own file there a moment longer
// ("Access denied"). So what a removal leaves is made writable and tried
// again for a few seconds; what still stands is named on standard error,
// never left without a word.
inline void remove_scratch(const std::filesystem::path& folder) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ec.clear();
        fs::remove_all(folder, ec);
        if (!ec) return;
        std::error_code walk;
        for (fs::recursive_directory_iterator it(folder, walk), end; !walk && it != end; it.increment(walk)) {
            std::error_code ignored;
            if (!it->is_symlink(ignored)) fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
        }
    }
    std::fprintf(stderr, "could not remove the scratch folder %s: %s\n", folder.string().c_str(), ec.message().c_str());
}

}  // namespace testing_support

// What the POSIX systems' platform files promise beyond the header: event
// lines longer than PIPE_BUF, a reader that stalls under them, and the
// descriptors an engine inherited. Built into both Linux test programs, so
// that the POSIX form of each mechanism (macOS's) runs here as well as
// Linux's own.
#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frame/frame.h"
#include "platform/unix.h"
#include "support/scratch.h"

using namespace ravik;

namespace {

struct Child {
    ChildId child = 0;
    Fd out;
    explicit Child(const std::vector<std::string>& args) {
        int read_end = -1, write_end = -1;
        EXPECT_EQ(open_pipe(read_end, write_end), 0);
        out.fd = read_end;
        Fd write(write_end), err;
        EXPECT_EQ(open_scratch_file(err.fd), 0);
        std::vector<std::string> full = {PLATFORM_CHILD};
        full.insert(full.end(), args.begin(), args.end());
        EXPECT_EQ(start_child(full, write.fd, err.fd, {}, child), 0);
    }
    // Ends the child if it is still there, so that no test leaves one behind.
    bool end(double seconds) {
        const bool exited = child_exited(child, seconds);
        if (!exited) kill_child(child);
        child_exited(child, -1);
        return reap_child(child) && exited;
    }
};

struct Scratch {
    fs::path path;
    Scratch() {
        std::string pattern = utf8_path(fs::temp_directory_path() / "ravik-posix-XXXXXX");
        EXPECT_EQ(make_unique_folder(pattern), 0);
        path = os_path(pattern);
    }
    ~Scratch() { testing_support::remove_scratch(path); }
};

std::string read_file(const fs::path& path) {
    Fd file;
    if (open_file(path, FileOpen::read, file.fd) != 0) return "";
    std::string text;
    char buffer[256];
    size_t n = 0;
    while (read_some(file.fd, buffer, sizeof buffer, n) == 0 && n > 0) text.append(buffer, n);
    return text;
}

}  // namespace

// A line many times PIPE_BUF reaches a reader that takes it slowly, whole
// and once, whether the pipe was grown to hold it or it went in pieces.
TEST(LongLines, ReachASlowReaderWhole) {
    for (size_t length : {size_t(PIPE_BUF) + 1, size_t(200000)}) {
        Child started({"long", std::to_string(length)});
        std::string got;
        char buffer[1000];
        size_t n = 0;
        while (read_some(started.out.fd, buffer, sizeof buffer, n) == 0 && n > 0) {
            got.append(buffer, n);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        EXPECT_TRUE(started.end(60)) << length;
        EXPECT_EQ(got.size(), length);
        EXPECT_EQ(got, std::string(length - 1, 'z') + "\n") << length;
    }
}

// Lines longer than PIPE_BUF into a pipe nobody reads: the writer must not
// sit in a write the wake cannot end (a blocking write of more than the
// pipe has room for), so it ends once the wake is set.
TEST(LongLines, AStalledReaderHoldsTheWriterOnlyUntilTheWake) {
    Scratch folder;
    const fs::path ended = folder.path / "ended";
    Child started({"stall", utf8_path(ended), "20000"});
    EXPECT_TRUE(started.end(60)) << "the writer stayed blocked on a pipe nobody reads";
    EXPECT_EQ(read_file(ended), "ended");
}

// The descriptors an engine inherited are kept from its children, on
// systems where the kernel cannot mark them all at once.
TEST(Descriptors, InheritedOnesAreKeptFromChildren) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int plain = ::open("/dev/null", O_RDONLY);
        int high = ::fcntl(plain, F_DUPFD, 200);
        if (plain < 3 || high < 0) ::_exit(2);
        close_on_exec_from(plain);
        const bool marked = (::fcntl(plain, F_GETFD) & FD_CLOEXEC) != 0 && (::fcntl(high, F_GETFD) & FD_CLOEXEC) != 0;
        const bool kept = (::fcntl(STDERR_FILENO, F_GETFD) & FD_CLOEXEC) == 0;
        ::_exit(marked && kept ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

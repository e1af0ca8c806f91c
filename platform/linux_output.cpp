// Standard output's own description on Linux: a second, non-blocking
// description of the same pipe or terminal through /proc, pipes grown to
// hold a long line, and what they hold read with FIONREAD.
// posix_output.cpp is the form for systems without them.
#include <climits>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "platform/unix.h"

namespace ravik {

int open_own_standard_output() {
    // Opening the descriptor's /proc entry makes a new description of the
    // same pipe or terminal, unlike dup(), which shares the caller's.
    return ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

size_t grow_pipe(int fd, size_t length) {
    int capacity = ::fcntl(fd, F_GETPIPE_SZ);
    if (capacity >= 0 && static_cast<size_t>(capacity) < length && length <= INT_MAX) {
        ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(length));
        capacity = ::fcntl(fd, F_GETPIPE_SZ);
    }
    return capacity > 0 ? static_cast<size_t>(capacity) : 0;
}

long long pipe_queued(int fd) {
    int queued = 0;
    return ::ioctl(fd, FIONREAD, &queued) == 0 ? queued : -1;
}

}  // namespace ravik

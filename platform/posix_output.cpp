// Standard output with POSIX calls alone, for systems that cannot open a
// second description of a pipe (macOS has no /proc, and its /dev/fd entries
// duplicate the caller's description) or size one (no F_SETPIPE_SZ). The
// caller's description stays as it is, blocking; posix.cpp then writes each
// line once poll has seen room, in pieces of at most PIPE_BUF bytes, which a
// pipe takes whole without blocking. A line that long reaches a reader that
// reads whole; one whose reader stops half-way may be cut once the wake is
// set, which the header allows where the system cannot promise more.
#include <cerrno>

#include "platform/unix.h"

namespace ravik {

int open_own_standard_output() {
    errno = ENOTSUP;
    return -1;
}

size_t grow_pipe(int, size_t) { return 0; }

long long pipe_queued(int) { return -1; }

}  // namespace ravik

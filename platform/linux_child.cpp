// Binding a child to the engine's life with Linux's parent-death signal:
// the child is made with vfork and asks for SIGKILL when the engine ends.
// posix_child.cpp is the form for systems without that signal.
#include <csignal>
#include <sys/prctl.h>
#include <unistd.h>

#include "platform/platform.h"
#include "platform/unix.h"

namespace ravik {

bool bind_to_engine(pid_t parent) {
    // The signal is sent when the thread that made the child ends; only the
    // main thread starts children, and it lives as long as the engine. An
    // engine that died before the request took effect shows in the parent
    // pid, which then names someone else.
    return ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && ::getppid() == parent;
}

pid_t spawn_child(ChildStart& start) {
    pid_t pid = ::vfork();
    if (pid == 0) exec_child(start);
    return pid;
}

void kill_child(ChildId child) { ::kill(static_cast<pid_t>(child), SIGKILL); }

}  // namespace ravik

// Children of the host (the camera worker, the program run after a shot):
// waited for through a pidfd where the kernel has them, so that a pid that
// was reaped and given to another process is never signalled nor waited for.
#pragma once

#include <signal.h>
#include <sys/types.h>

namespace oculatra::host {

// A pidfd for the child `pid`; -1 where the kernel has none.
int openPidfd(pid_t pid);

// Whether the child has ended, reaping it then; `info` says how (si_code
// and si_status). An error counts as ended: nothing is left to reap, and
// `info.si_pid` is 0. Never waits.
bool reapIfEnded(pid_t pid, int pidfd, siginfo_t& info);

// Sends `signal` to the child, through its pidfd where it has one.
void signalChild(pid_t pid, int pidfd, int signal);

}  // namespace oculatra::host

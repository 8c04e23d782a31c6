/*
 * Polls for a child process's end and signals it through a pidfd, or by its pid when the
 * descriptor is negative, as it is after a failed open.
 */
#include "child_process.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace oculatra::host {

int openPidfd(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool reapIfEnded(pid_t pid, int pidfd, siginfo_t& info) {
  info = siginfo_t{};
  int result;
  do {
    result = pidfd >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                                 WEXITED | WNOHANG)
                        : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  } while (result < 0 && errno == EINTR);
  // A failed wait also counts as ended, with si_pid 0 to show that info holds no exit status.
  if (result < 0) info.si_pid = 0;
  return result < 0 || info.si_pid != 0;
}

void signalChild(pid_t pid, int pidfd, int signal) {
  if (pidfd < 0 || syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) != 0) {
    ::kill(pid, signal);
  }
}

}  // namespace oculatra::host

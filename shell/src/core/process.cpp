/*
 * Runs a child program over two pipes and offers the small system helpers around that.
 * spawn_with_pipes hands the caller the child and the parent's two pipe ends, which the caller
 * must close. The child is then watched by has_exited or wait_exited, may be killed by terminate,
 * and is collected by reap, after which its pid may belong to another process.
 */
#include "process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

extern char** environ;

namespace shell {

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

void ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool ChildProcess::has_exited() const {
  siginfo_t info{};
  while (true) {
    // With WNOHANG the call also returns 0 while the child still runs and leaves si_pid zero,
    // hence the comparison. WNOWAIT leaves the zombie for reap.
    int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
    if (rc == 0) return info.si_pid == pid_;
    if (errno == EINTR) continue;
    return true;  // ECHILD: nothing left to wait for
  }
}

void ChildProcess::wait_exited() const {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) return;
  }
}

void ChildProcess::reap() const {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return;
  }
}

void ChildProcess::terminate() const { ::kill(pid_, SIGKILL); }

std::variant<SpawnedChild, std::string> spawn_with_pipes(const std::string& path) {
  ignore_sigpipe();
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return system_error_text(errno);
  if (::pipe2(out, O_CLOEXEC) != 0) {
    // Saved first, since close may change errno.
    int err = errno;
    ::close(in[0]);
    ::close(in[1]);
    return system_error_text(err);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 0 and 1 clears close-on-exec on the copies only.
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);

  // The child starts with default signal handling and an empty mask: SIGPIPE is ignored here
  // only for the shell's own sake.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  // Without these flags the two attributes above would be ignored.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  pid_t pid = 0;
  char* argv[] = {const_cast<char*>(path.c_str()), nullptr};
  int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  // The child has its own copies by now. Were out[1] left open here, reading out[0] would not
  // reach end of file when the child ends.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    // posix_spawn returns the error number instead of setting errno.
    return system_error_text(rc);
  }
  return SpawnedChild{ChildProcess(pid), in[1], out[0]};
}

std::variant<std::string, std::string> own_program_folder() {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  // readlink cuts a long path silently, so a completely filled buffer counts as failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) {
    // Both alternatives are strings, so the index must be named to mark an error.
    return std::variant<std::string, std::string>(std::in_place_index<1>, "exe yolu");
  }
  buf.resize(static_cast<size_t>(n));
  size_t slash = buf.rfind('/');
  if (slash == std::string::npos) {
    return std::variant<std::string, std::string>(std::in_place_index<1>, "exe klasörü");
  }
  // "/opt/app/shell" gives "/opt/app", and "/shell" gives "/".
  return std::variant<std::string, std::string>(std::in_place_index<0>,
                                                slash == 0 ? std::string("/") : buf.substr(0, slash));
}

std::optional<std::string> write_all(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error_text(errno);
    }
    // Retrying on zero could loop forever.
    if (n == 0) return std::string("yazma hiçbir bayt kabul etmedi");
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

}  // namespace shell

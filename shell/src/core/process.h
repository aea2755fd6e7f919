// Starting the engine as a child process with its standard input and output on pipes.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <variant>

namespace shell {

// A started child. The process is reaped only through reap(), so its pid stays reserved (as a
// zombie at worst) until then and terminate() can never hit an unrelated process.
class ChildProcess {
 public:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // True once the process has ended; does not reap it.
  bool has_exited() const;
  // Blocks until the process has ended; does not reap it.
  void wait_exited() const;
  // Collects the ended process's status. Call once, after it has ended.
  void reap() const;
  // SIGKILL; a failure (already ended) is ignored.
  void terminate() const;

 private:
  pid_t pid_;
};

struct SpawnedChild {
  ChildProcess process;
  int stdin_fd;   // write end of the child's standard input
  int stdout_fd;  // read end of the child's standard output
};

// Starts the program at path with no arguments, the current folder and environment, a fresh
// pipe on its standard input and output and this process's standard error. Every pipe end is
// close-on-exec, so no other child can inherit the engine's pipes. On failure: the system's
// error text.
std::variant<SpawnedChild, std::string> spawn_with_pipes(const std::string& path);

// Ignores SIGPIPE for the whole process (once): writing to a child that has died must fail with
// EPIPE instead of ending the shell.
void ignore_sigpipe();

// The folder of this process's own program file; nullopt and an error word when unknown.
std::variant<std::string, std::string> own_program_folder();

// Writes all bytes, retrying interrupted and partial writes. nullopt on success, else the
// system's error text.
std::optional<std::string> write_all(int fd, const std::string& bytes);

std::string system_error_text(int err);

}  // namespace shell

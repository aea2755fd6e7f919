// A fake desktop shell: starts the engine program with piped standard input and output and
// speaks the link to it line by line, as the real shell does. The program's standard error goes
// to a file, so that however much it writes it never waits for the test; a sanitizer report in
// it fails the test when the shell ends.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "child_reports.h"

namespace kvt::testing {

class FakeShell {
 public:
  // Starts `program args...` with the given extra environment entries (NAME=value).
  FakeShell(const std::string& program, const std::vector<std::string>& args,
            const std::vector<std::string>& env = {}) {
    int in[2], out[2];
    char errPath[] = "/tmp/kvt-shell-stderr-XXXXXX";
    int errW = mkostemp(errPath, O_CLOEXEC);
    if (errW < 0) return;
    errFd_ = ::open(errPath, O_RDONLY | O_CLOEXEC);
    unlink(errPath);
    if (errFd_ < 0 || pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC)) {
      close(errW);
      return;
    }
    program_ = program;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(errW, 2);
      std::vector<char*> argv;
      argv.push_back(const_cast<char*>(program.c_str()));
      for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(errW);
    inFd_ = in[1];
    outFd_ = out[0];
    signal(SIGPIPE, SIG_IGN);
  }
  ~FakeShell() {
    closeInput();
    if (pid_ > 0 && !exited_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) close(outFd_);
    if (errFd_ >= 0) {
      drainStderr();
      close(errFd_);
    }
    if (pid_ > 0) expectNoSanitizerReport(errSeen_, program_);
  }

  bool sendRaw(const std::string& line) {
    std::string l = line + "\n";
    size_t off = 0;
    while (off < l.size()) {
      ssize_t n = ::write(inFd_, l.data() + off, l.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  bool send(const nlohmann::json& frame) { return sendRaw(frame.dump()); }

  // The shell stops reading: the engine's next write finds its output closed.
  void closeOutput() {
    if (outFd_ >= 0) close(outFd_);
    outFd_ = -1;
    eof_ = true;
  }

  void sendSignal(int sig) {
    if (pid_ > 0 && !exited_) ::kill(pid_, sig);
  }

  void closeInput() {
    if (inFd_ >= 0) close(inFd_);
    inFd_ = -1;
  }

  // The next line of standard output, or none at the end of output or after the time limit.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (eof_) return std::nullopt;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{outFd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(outFd_, chunk, sizeof chunk);
      if (n <= 0) eof_ = true;
      else buf_.append(chunk, static_cast<size_t>(n));
    }
  }
  std::optional<nlohmann::json> readFrame(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto line = readLine(limit);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line, nullptr, false);
  }
  // Reads frames until one satisfies pred (others are kept in `skipped`).
  template <class P>
  std::optional<nlohmann::json> readUntil(P pred, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      auto f = readFrame(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
      if (!f) return std::nullopt;
      if (pred(*f)) return f;
      skipped.push_back(*f);
    }
    return std::nullopt;
  }

  // Waits for the process to end; its exit code, or -1 after the time limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      usleep(10000);
    }
    return -1;
  }

  // What the program wrote to its standard error since the last call.
  std::string drainStderr() {
    std::string s;
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(errFd_, chunk, sizeof chunk);
      if (n <= 0) break;
      s.append(chunk, static_cast<size_t>(n));
    }
    errSeen_ += s;
    return s;
  }

  std::vector<nlohmann::json> skipped;

 private:
  pid_t pid_ = -1;
  std::string program_;
  std::string errSeen_;
  int inFd_ = -1, outFd_ = -1, errFd_ = -1;
  std::string buf_;
  bool eof_ = false, exited_ = false;
};

}  // namespace kvt::testing

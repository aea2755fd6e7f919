// Starts the real engine in developer HTTP mode on 127.0.0.1 with a port of its own choosing,
// standard error going to a file, and reads the address and token it prints. A sanitizer
// report in that file fails the test when the engine is stopped.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_reports.h"

extern char** environ;

namespace kvt::testing {

class DevEngine {
 public:
  // Variables the engine reads that the test environment must not leak into a run.
  static const std::vector<std::string>& controlled() {
    static const std::vector<std::string> v = {"KVT_HTTP_TOKEN", "GEMINI_API_KEY", "KVT_USER_DATA",
                                               "KVT_GEMINI_BASE_URL", "KVT_GEMINI_MODEL"};
    return v;
  }

  // Runs `kvt-backend args...` with env entries (NAME=value) on top of a cleaned environment.
  DevEngine(const std::string& program, const std::vector<std::string>& args, const std::vector<std::string>& env,
            std::filesystem::path errFile)
      : errFile_(std::move(errFile)) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string s = *e;
      bool drop = false;
      for (const auto& n : controlled())
        if (s.rfind(n + "=", 0) == 0) drop = true;
      if (!drop) envs.push_back(s);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    std::vector<char*> envp, argv;
    for (auto& s : envs) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvS = {program};
    argvS.insert(argvS.end(), args.begin(), args.end());
    for (auto& s : argvS) argv.push_back(s.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~DevEngine() { stop(); }
  DevEngine(const DevEngine&) = delete;
  DevEngine& operator=(const DevEngine&) = delete;

  // Waits until the engine printed its address and token; false after the limit or an exit.
  bool waitReady(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    static const std::regex addr(R"(http://127\.0\.0\.1:(\d+))"), tok(R"(erişim anahtarı: (\S+))");
    while (std::chrono::steady_clock::now() < deadline) {
      std::string s = stderrText();
      std::smatch a, t;
      if (std::regex_search(s, a, addr) && std::regex_search(s, t, tok)) {
        port = std::stoi(a[1]);
        token = t[1];
        return true;
      }
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string stderrText() const {
    std::ifstream in(errFile_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // The exit code, or -1 when the process is still running after the limit.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (exited()) return code_;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  void stop() {
    if (pid_ > 0 && !exited()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      done_ = true;
    }
    if (pid_ > 0 && !checked_) {
      checked_ = true;
      expectNoSanitizerReport(stderrText(), "the engine");
    }
  }

  pid_t pid() const { return pid_; }
  // The peak resident memory of the engine so far, in bytes (VmHWM); -1 when unknown.
  long long peakMemory() const {
    std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
    return -1;
  }

  int port = -1;
  std::string token;

 private:
  bool exited() {
    if (done_ || pid_ <= 0) return true;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      done_ = true;
      code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return done_;
  }

  std::filesystem::path errFile_;
  pid_t pid_ = -1;
  bool done_ = false;
  bool checked_ = false;
  int code_ = -1;
};

}  // namespace kvt::testing

// A logger for tests: keeps every line (with its level and sub-area) so a test can assert on
// what was logged. Sub-loggers share their parent's record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/log.h"

namespace wa::fakes {

class RecordingLogger final : public kvt::Logger {
 public:
  struct Line {
    kvt::LogLevel level;
    std::string module;  // "" for the root, "A/B" for sub("A")->sub("B")
    std::string text;
  };

  explicit RecordingLogger(kvt::LogLevel min = kvt::LogLevel::Debug)
      : rec_(std::make_shared<Record>()), min_(min) {}

  bool enabled(kvt::LogLevel level) const override { return level >= min_; }
  void write(kvt::LogLevel level, std::string_view text) override {
    std::lock_guard lk(rec_->mu);
    rec_->lines.push_back({level, module_, std::string(text)});
    rec_->cv.notify_all();
  }
  kvt::LoggerPtr sub(std::string_view module) override {
    auto l = std::shared_ptr<RecordingLogger>(new RecordingLogger(rec_, min_));
    l->module_ = module_.empty() ? std::string(module) : module_ + "/" + std::string(module);
    return l;
  }

  std::vector<Line> lines() const {
    std::lock_guard lk(rec_->mu);
    return rec_->lines;
  }
  // Lines at the level (any level when null) whose text contains the fragment.
  size_t count(std::string_view fragment, const kvt::LogLevel* level = nullptr) const {
    std::lock_guard lk(rec_->mu);
    size_t n = 0;
    for (const auto& l : rec_->lines)
      if ((!level || l.level == *level) && l.text.find(fragment) != std::string::npos) ++n;
    return n;
  }
  bool contains(std::string_view fragment) const { return count(fragment) > 0; }
  // Waits (real time, a fail-fast cap) until a line contains the fragment.
  bool waitFor(std::string_view fragment, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    std::unique_lock lk(rec_->mu);
    return rec_->cv.wait_for(lk, limit, [&] {
      for (const auto& l : rec_->lines)
        if (l.text.find(fragment) != std::string::npos) return true;
      return false;
    });
  }
  void clear() {
    std::lock_guard lk(rec_->mu);
    rec_->lines.clear();
  }

 private:
  struct Record {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    std::vector<Line> lines;
  };
  RecordingLogger(std::shared_ptr<Record> rec, kvt::LogLevel min)
      : rec_(std::move(rec)), min_(min) {}
  std::shared_ptr<Record> rec_;
  kvt::LogLevel min_;
  std::string module_;
};

}  // namespace wa::fakes

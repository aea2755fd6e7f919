/*
 * Carries page calls to the engine and their outcomes back. api stores a ReplySender under a new
 * id and then writes one JSON line with that id; deliver_answer, fail_all_pending or a failed
 * write takes the sender out of the table and settles the call. Whoever removes an entry under
 * pending_mu owns it, and callbacks run after that lock is released, so they may start another
 * call.
 */
#include "engine_link.h"

#include <unistd.h>

#include <vector>

namespace shell {

ReplySender::~ReplySender() {
  if (deliver_) {
    auto deliver = std::move(deliver_);
    deliver_ = nullptr;
    deliver(CallResult::failure(kEngineNoAnswer));
  }
}

// Only the first send delivers. The member is cleared before the callback runs, since a moved-from
// std::function need not be empty; the destructor then has nothing left to report.
void ReplySender::send(CallResult result) {
  if (!deliver_) return;
  auto deliver = std::move(deliver_);
  deliver_ = nullptr;
  deliver(std::move(result));
}

EngineLink::~EngineLink() {
  if (stdin_fd >= 0) ::close(stdin_fd);
}

void EngineLink::set_stdin(int fd) {
  std::lock_guard lock(stdin_mu);
  if (stdin_fd >= 0) ::close(stdin_fd);
  stdin_fd = fd;
}

bool EngineLink::close_stdin() {
  std::lock_guard lock(stdin_mu);
  if (stdin_fd < 0) return false;
  ::close(stdin_fd);
  stdin_fd = -1;
  return true;
}

std::optional<std::string> EngineLink::media_folder() {
  std::lock_guard lock(media_mu);
  return media_dir;
}

void EngineLink::set_media_folder(std::string dir) {
  std::lock_guard lock(media_mu);
  media_dir = std::move(dir);
}

std::optional<std::string> write_engine_line(EngineLink& link, const json& value) {
  // Invalid UTF-8 inside page data must not end the write with an exception.
  std::string line = value.dump(-1, ' ', false, json::error_handler_t::replace);
  // The compact dump escapes line breaks inside strings, so this one alone marks the end of the
  // message.
  line += '\n';
  // Held for the whole write, so lines from two threads cannot mix and close_stdin cannot close
  // the descriptor halfway through one.
  std::lock_guard lock(link.stdin_mu);
  if (link.stdin_fd < 0) return std::string(kEngineNotRunning);
  if (auto err = write_all(link.stdin_fd, line)) return kWriteFailedPrefix + *err;
  return std::nullopt;
}

bool deliver_answer(EngineLink& link, uint64_t id, CallResult result) {
  std::unique_ptr<ReplySender> sender;
  {
    std::lock_guard lock(link.pending_mu);
    auto it = link.pending.find(id);
    if (it == link.pending.end()) return false;
    sender = std::move(it->second);
    link.pending.erase(it);
  }
  sender->send(std::move(result));
  return true;
}

void fail_all_pending(EngineLink& link, const std::string& text) {
  std::map<uint64_t, std::unique_ptr<ReplySender>> taken;
  {
    std::lock_guard lock(link.pending_mu);
    taken.swap(link.pending);
  }
  // A call registered after the swap is not in taken and keeps waiting.
  for (auto& [id, sender] : taken) sender->send(CallResult::failure(text));
}

void api(std::shared_ptr<EngineLink> link, std::string ch, json args,
         std::function<void(CallResult)> done) {
  const uint64_t id = link->next_id.fetch_add(1);
  // The callback keeps the link alive until the call has ended.
  auto sender = std::make_unique<ReplySender>(
      [link, done = std::move(done)](CallResult r) { done(std::move(r)); });
  std::unique_ptr<ReplySender> replaced;
  {
    std::lock_guard lock(link->pending_mu);
    // A new id gives an empty slot, so replaced stays null. The entry goes in before the line is
    // written because the answer can arrive on another thread before the write returns.
    auto& slot = link->pending[id];
    replaced = std::move(slot);
    slot = std::move(sender);
  }
  replaced.reset();  // its call ends with "no answer", outside the lock

  json line = {{"id", id}, {"ch", std::move(ch)}, {"args", std::move(args)}};
  if (auto err = write_engine_line(*link, line)) {
    std::unique_ptr<ReplySender> mine;
    {
      std::lock_guard lock(link->pending_mu);
      auto it = link->pending.find(id);
      if (it != link->pending.end()) {
        mine = std::move(it->second);
        link->pending.erase(it);
      }
    }
    // When the entry is already gone, whoever took it has settled the call.
    if (mine) mine->send(CallResult::failure(*err));
  }
}

}  // namespace shell

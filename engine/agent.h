// The sales agent: turns customers' messages into replies.
#pragma once

#include <functional>
#include <memory>
#include <random>

#include "messenger.h"
#include "util/clock.h"
#include "wa.h"

namespace kvt {

// Declares an agent that takes its collaborators as one bundle, moved in at construction; the two
// forward declarations suffice because shared_ptr can hold an incomplete type.
class Model;
class SecretStore;

class Agent {
 public:
  struct Deps {
    std::shared_ptr<Model> model;
    std::shared_ptr<SecretStore> secrets;
    // Borrowed, as is the clock: the agent does not delete either, so both must outlive their use
    // through it.
    Messenger* messenger = nullptr;
    Clock* clock = nullptr;
    EmitFn emit;
    std::function<double()> rand;  // uniform in [0, 1)
    std::function<int64_t()> now;
  };
  explicit Agent(Deps d);

  void OnIncoming(const InMsg& m);
  void OnHuman(const HumanMsg& m);
  void startReminders();

  const Deps& deps() const { return d_; }

 private:
  Deps d_;
};

}  // namespace kvt

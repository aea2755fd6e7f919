// The channel table the areas register their channels into, and what their handlers may use
// besides it: the shell's file dialogs and the event function. The root object is one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json.h"
#include "base/secrets.h"
#include "util/error.h"

namespace kvt {

using ChannelHandler = std::function<Result<json>(const std::vector<json>& args)>;
using EmitFn = std::function<void(std::string_view name, const json& payload)>;

struct ChannelTable {
  std::shared_ptr<Dialogs> dialogs;
  EmitFn emit;
  std::unordered_map<std::string, ChannelHandler> H;

  void on(const std::string& name, ChannelHandler h) { H[name] = std::move(h); }
};

}  // namespace kvt

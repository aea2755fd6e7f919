/*
 * Turns two switches of the settings object into an autostart entry and a held keep-awake request.
 * One mutex guards the request together with its reason, so apply and set_reason cannot each
 * replace it at the same time.
 */
#include "system_settings.h"

#include <cstdlib>

namespace shell {

namespace {

bool is_on(const nlohmann::json& system, const char* name) {
  if (!system.is_object()) return false;
  auto it = system.find(name);
  return it != system.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

void SystemSettings::apply(const nlohmann::json& system) {
  if (std::getenv("KVT_NO_AUTOSTART") == nullptr && autostart_) {
    // A missing or non-boolean switch counts as off here, so it asks for the entry's removal.
    if (auto err = autostart_->set_enabled(is_on(system, "open_at_login"))) {
      log_(kAutostartFailedPrefix + *err);
    }
  }
  std::lock_guard lock(keep_awake_mu_);
  if (!is_on(system, "prevent_sleep")) {
    keep_awake_.reset();
    return;
  }
  // A request already held stays as it is.
  if (keep_awake_ || !power_) return;
  auto r = power_->keep_awake(why_);
  if (r.index() == 1) {
    log_(kInhibitFailedPrefix + std::get<1>(r));
    return;
  }
  keep_awake_ = std::move(std::get<0>(r));
}

void SystemSettings::set_reason(std::string why) {
  std::lock_guard lock(keep_awake_mu_);
  if (why == why_) return;
  // Stored even when nothing is held, so a later apply asks with the new words.
  why_ = std::move(why);
  if (!keep_awake_ || !power_) return;
  auto r = power_->keep_awake(why_);
  if (r.index() == 1) {
    log_(kInhibitFailedPrefix + std::get<1>(r));  // the old request, in the old words, holds
    return;
  }
  keep_awake_ = std::move(std::get<0>(r));
}

bool SystemSettings::keeping_awake() {
  std::lock_guard lock(keep_awake_mu_);
  return keep_awake_ != nullptr;
}

}  // namespace shell

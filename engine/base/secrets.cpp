/*
 * Serves secrets and file dialogs either by a round trip to the shell over the link or locally.
 * Shell secret calls wait at most wait_, and Get and Set turn the link's silence into a text meant
 * for the owner; dialog calls pass no wait, so the link's own timeout applies. The in-memory store
 * keeps one map under one mutex, and noDialogs refuses both calls with the same error.
 */
#include "base/secrets.h"

#include "base/link.h"
#include "base/text.h"

namespace kvt {

namespace {
constexpr const char* kNoDialogs = "bu çalışma kipinde dosya penceresi yok";
}

void to_json(json& j, const FileFilter& f) { j = json{{"name", f.Name}, {"extensions", f.Extensions}}; }

// Silence is recognised by kShellSilentPrefix at the start of the message; another error, or none,
// passes through unchanged.
Error shellSecrets::silentAsOwnerText(Error err) const {
  if (err && startsWith(err.message(), kShellSilentPrefix)) return Error(kSecretStoreSilent);
  return err;
}

Result<std::string> shellSecrets::Get(const std::string& name) {
  std::string out;
  // A null or missing reply leaves out empty, which is how an absent secret reads.
  if (auto err = link_->Request("secret:get", json::array({name}), out, wait_)) return silentAsOwnerText(err);
  return out;
}

bool shellSecrets::Has(const std::string& name) {
  bool out = false;
  // A failed or timed-out request reads as absent, since a bool cannot carry the error.
  if (link_->Request("secret:has", json::array({name}), out, wait_)) return false;
  return out;
}

Error shellSecrets::Set(const std::string& name, const std::string& value) {
  auto r = link_->RequestWithin("secret:set", json::array({name, value}), wait_);
  return silentAsOwnerText(r.err);
}

Result<std::string> memSecrets::Get(const std::string& name) {
  std::lock_guard lk(mu_);
  auto it = m_.find(name);
  return it == m_.end() ? std::string() : it->second;
}

bool memSecrets::Has(const std::string& name) {
  std::lock_guard lk(mu_);
  return m_.count(name) > 0;
}

Error memSecrets::Set(const std::string& name, const std::string& value) {
  std::lock_guard lk(mu_);
  // Erasing instead of storing an empty text keeps Has false for a removed secret.
  if (value.empty()) m_.erase(name);
  else m_[name] = value;
  return {};
}

Result<std::vector<std::string>> shellDialogs::Open(bool multiple, const std::vector<FileFilter>& filters) {
  std::vector<std::string> out;
  if (auto err = link_->Request("dialog:open", json::array({json{{"multiple", multiple}, {"filters", filters}}}), out))
    return err;
  return out;
}

Result<std::string> shellDialogs::Save(const std::string& defaultPath, const std::vector<FileFilter>& filters) {
  std::string out;
  if (auto err =
          link_->Request("dialog:save", json::array({json{{"defaultPath", defaultPath}, {"filters", filters}}}), out))
    return err;
  return out;
}

Result<std::vector<std::string>> noDialogs::Open(bool, const std::vector<FileFilter>&) { return Error(kNoDialogs); }
Result<std::string> noDialogs::Save(const std::string&, const std::vector<FileFilter>&) { return Error(kNoDialogs); }

}  // namespace kvt

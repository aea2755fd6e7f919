// The Signal stores of MemorySignalStore plus the few other stores a send reads: contacts (for
// the status audience), the bot's root secret id, message secrets, privacy tokens and the NCT
// salt. Everything in memory; tests fill the maps directly under mu_.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>

#include "memory_signal_store.h"

namespace wa::fakes {

// Answers lookups from public maps that tests fill, and writes go to the same maps. All methods
// lock the mu_ inherited from MemorySignalStore, so Signal and send state share one lock. That
// mutex is not recursive: a test that holds it to fill a map must release it before calling the
// store. A missing entry comes back as an empty or default value, not as an error.
class MemorySendStores : public MemorySignalStore {
 public:
  kvt::Result<std::map<JID, ContactInfo>> GetAllContacts(const Ctx&) override {
    std::lock_guard lk(mu_);
    // A copy made under the lock, so the caller can walk it while others write.
    return contacts;
  }
  kvt::Result<ContactInfo> GetContact(const Ctx&, const JID& jid) override {
    std::lock_guard lk(mu_);
    auto it = contacts.find(jid);
    return it == contacts.end() ? ContactInfo{} : it->second;
  }

  kvt::Result<std::string> GetWASARootSecretID(const Ctx&, const JID& chat) override {
    std::lock_guard lk(mu_);
    auto it = wasaRoots.find(chat);
    return it == wasaRoots.end() ? std::string() : it->second;
  }
  kvt::Error PutWASARootSecretID(const Ctx&, const JID& chat, std::string_view id) override {
    std::lock_guard lk(mu_);
    wasaRoots[chat] = std::string(id);
    return {};
  }

  kvt::Result<store::MessageSecret> GetMessageSecret(const Ctx&, const JID& chat, const JID& sender,
                                                     std::string_view id) override {
    std::lock_guard lk(mu_);
    // Chat and sender are reduced with ToNonAD here and in PutMessageSecret, so both must use the
    // same form or lookups miss.
    auto it = secrets.find({chat.ToNonAD(), sender.ToNonAD(), std::string(id)});
    if (it == secrets.end()) return store::MessageSecret{};
    // The sender returned is the reduced form, not the JID that was asked for.
    return store::MessageSecret{it->second, sender.ToNonAD()};
  }
  kvt::Error PutMessageSecret(const Ctx&, const JID& chat, const JID& sender, std::string_view id,
                              std::string_view secret) override {
    std::lock_guard lk(mu_);
    secrets[{chat.ToNonAD(), sender.ToNonAD(), std::string(id)}] = std::string(secret);
    return {};
  }

  kvt::Result<std::optional<store::PrivacyToken>> GetPrivacyToken(const Ctx&, const JID& user) override {
    std::lock_guard lk(mu_);
    auto it = tokens.find(user);
    if (it == tokens.end()) return std::optional<store::PrivacyToken>();
    return std::optional<store::PrivacyToken>(it->second);
  }
  kvt::Error PutPrivacyTokens(const Ctx&, const std::vector<store::PrivacyToken>& in) override {
    std::lock_guard lk(mu_);
    // Keyed by the user inside the token; when a batch names a user twice, the later token stays.
    for (const auto& t : in) tokens[t.User] = t;
    return {};
  }

  kvt::Result<std::string> GetNCTSalt(const Ctx&) override {
    std::lock_guard lk(mu_);
    return nctSalt;
  }
  kvt::Error PutNCTSalt(const Ctx&, std::string_view salt) override {
    std::lock_guard lk(mu_);
    nctSalt = std::string(salt);
    return {};
  }
  kvt::Error DeleteNCTSalt(const Ctx&) override {
    std::lock_guard lk(mu_);
    nctSalt.clear();
    return {};
  }

  std::map<JID, ContactInfo> contacts;
  std::map<JID, std::string> wasaRoots;
  // Tests that fill this directly must use ToNonAD forms for both JIDs, or GetMessageSecret will
  // not find the entry.
  std::map<std::tuple<JID, JID, std::string>, std::string> secrets;  // (chat, sender, id)
  std::map<JID, store::PrivacyToken> tokens;
  // Empty stands for no salt, so deleting it and storing an empty one look the same.
  std::string nctSalt;
};

}  // namespace wa::fakes

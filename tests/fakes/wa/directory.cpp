/*
 * Looks accounts up by phone number or LID and turns their device ids into JIDs. Lookups scan the
 * users in list order, so the first match wins, and the pointers they return point into that list:
 * adding a user can invalidate them. devicesOf goes through find, while participantHash needs
 * nothing but the list it is given.
 */
#include "directory.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>

namespace wa::fakes {

const DirUser* Directory::find(const JID& jid) const {
  for (const auto& u : users_) {
    if (jid.Server == DefaultUserServer && u.pn == jid.User) return &u;
    // An account without a LID must not match a LID address whose user part is empty.
    if (jid.Server == HiddenUserServer && !u.lid.empty() && u.lid == jid.User) return &u;
  }
  return nullptr;
}

const DirUser* Directory::findPhone(const std::string& pn) const {
  for (const auto& u : users_)
    if (u.pn == pn) return &u;
  return nullptr;
}

std::vector<JID> Directory::devicesOf(const JID& user) const {
  std::vector<JID> out;
  const DirUser* u = find(user);
  if (!u) return out;
  for (int64_t id : u->devices) {
    // Outside this range the cast below would wrap: 65536 would become device 0.
    if (id < 0 || id > 65535) continue;
    bool hosted = u->hosted.count(id) > 0;
    std::string server(user.Server);
    if (hosted) server = user.Server == HiddenUserServer ? "hosted.lid" : "hosted";
    out.emplace_back(user.User, 0, uint16_t(id), server);
  }
  return out;
}

std::string participantHash(const std::vector<JID>& devices) {
  std::vector<std::string> texts;
  for (const auto& d : devices)
    texts.push_back(d.User + "." + std::to_string(d.RawAgent) + ":" + std::to_string(d.Device) + "@" +
                    d.Server);
  // Sorting makes the hash independent of the order of the devices.
  std::sort(texts.begin(), texts.end());
  std::string joined;
  for (const auto& t : texts) joined += t;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  unsigned char b64[16];
  int n = EVP_EncodeBlock(b64, digest, 6);  // 6 bytes: 8 characters, no padding
  return "2:" + std::string(reinterpret_cast<char*>(b64), size_t(n));
}

}  // namespace wa::fakes

/*
 * Runs the initiator's side of a Noise XX handshake and derives the two ciphers used after it.
 * NoiseHandshake keeps the running hash, the chaining salt, the current key and its message
 * counter; XXInitiator drives it through writeHello, readServerHello and writeFinish, in that
 * order, and split() comes last. Each step changes the state the next one depends on, so both
 * sides must absorb and mix the same values in the same order.
 */
#include "socket/noise_handshake.h"

#include <cstdlib>

#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "crypto/x25519.h"
#include "util/format.h"

namespace wa::socket {

// Eight zero bytes, then the counter in big-endian order: 258 ends in 00 00 01 02.
std::string noiseNonce(uint32_t counter) {
  std::string n(12, '\0');
  n[8] = static_cast<char>(counter >> 24);
  n[9] = static_cast<char>(counter >> 16);
  n[10] = static_cast<char>(counter >> 8);
  n[11] = static_cast<char>(counter);
  return n;
}

namespace {

struct Pair {
  std::string first, second;
};

// Derives 64 bytes and halves them. mixIntoKey uses the halves as next salt and next key, split()
// as write and read keys.
kvt::Result<Pair> extractAndExpand(std::string_view salt, std::string_view input) {
  auto out = crypto::hkdfSha256(input, salt, "", 64);
  if (out.err) return out.err;
  return Pair{out.value.substr(0, 32), out.value.substr(32)};
}

}  // namespace

void NoiseHandshake::start(std::string_view name, std::string_view prologue) {
  // A 32-byte name serves as the starting hash unchanged; a name of any other length, shorter ones
  // included, is hashed.
  std::string h = name.size() == 32 ? std::string(name) : crypto::sha256(name);
  hash_ = h;
  salt_ = h;
  auto g = crypto::Gcm::prepare(h);
  if (g.err) std::abort();  // 32 bytes always make a cipher
  key_ = std::move(g.value);
  counter_ = 0;
  authenticate(prologue);
}

// The new hash covers the old one followed by data, so order matters and even empty data changes
// it.
void NoiseHandshake::authenticate(std::string_view data) {
  crypto::Sha256 s;
  s.update(hash_);
  s.update(data);
  hash_ = s.finish();
}

kvt::Result<std::string> NoiseHandshake::encrypt(std::string_view plain) {
  // Taken before sealing, so a failed call still uses up its number. Encrypt and decrypt share the
  // counter: after the server's payload is opened with 0, the client's static key is sealed with 1
  // under the same key.
  uint32_t n = counter_.fetch_add(1);
  std::string out;
  if (auto err = key_.seal(noiseNonce(n), plain, hash_, out)) return err;
  authenticate(out);
  return out;
}

kvt::Result<std::string> NoiseHandshake::decrypt(std::string_view ciphertext) {
  uint32_t n = counter_.fetch_add(1);
  std::string buf(ciphertext);
  auto len = key_.openInPlace(noiseNonce(n), buf.data(), buf.size(), hash_);
  if (len.err) return len.err;
  // The ciphertext was sealed against the hash as it stood before it, so it is absorbed only after
  // opening. The untouched input is used, since buf now holds plaintext.
  authenticate(ciphertext);
  buf.resize(len.value);
  return buf;
}

kvt::Error NoiseHandshake::mixSharedSecretIntoKey(std::string_view priv, std::string_view pub) {
  auto secret = crypto::x25519(priv, pub);
  if (secret.err) return kvt::errorf("failed to do x25519 scalar multiplication: %w", secret.err);
  return mixIntoKey(secret.value);
}

kvt::Error NoiseHandshake::mixIntoKey(std::string_view data) {
  // Numbers start at 0 again for the new key, so both sides must mix at the same points.
  counter_ = 0;
  auto keys = extractAndExpand(salt_, data);
  if (keys.err) return kvt::errorf("failed to extract keys for mixing: %w", keys.err);
  auto g = crypto::Gcm::prepare(keys.value.second);
  if (g.err) return kvt::errorf("failed to create new cipher while mixing keys: %w", g.err);
  salt_ = std::move(keys.value.first);
  key_ = std::move(g.value);
  return {};
}

// The first half writes and the second reads, which is the initiator's view; a responder needs
// them swapped.
kvt::Result<NoiseHandshake::Keys> NoiseHandshake::split() {
  auto keys = extractAndExpand(salt_, "");
  if (keys.err) return kvt::errorf("failed to extract final keys: %w", keys.err);
  auto w = crypto::Gcm::prepare(keys.value.first);
  if (w.err) return kvt::errorf("failed to create final write cipher: %w", w.err);
  auto r = crypto::Gcm::prepare(keys.value.second);
  if (r.err) return kvt::errorf("failed to create final read cipher: %w", r.err);
  return Keys{std::move(w.value), std::move(r.value)};
}

// ---- XX initiator ----

XXInitiator::XXInitiator(NoiseHandshake& hs, std::string staticPriv, std::string ephemeralPriv,
                         Options opts)
    : hs_(hs), sPriv_(std::move(staticPriv)), ePriv_(std::move(ephemeralPriv)), opts_(opts) {
  sPub_ = crypto::x25519PublicKey(sPriv_);
  ePub_ = crypto::x25519PublicKey(ePriv_);
}

std::string XXInitiator::writeHello(std::string_view payload) {
  hs_.authenticate(ePub_);
  std::string msg = ePub_;
  // Both sides must agree on this option, or their hashes differ and the server's first ciphertext
  // fails to open.
  if (opts_.hashFirstPayload) hs_.authenticate(payload);  // no key yet: the payload stays plain
  msg.append(payload);
  return msg;
}

kvt::Result<XXInitiator::ServerHello> XXInitiator::readServerHello(
    std::string_view ephemeral, std::string_view encryptedStatic,
    std::string_view encryptedPayload) {
  if (ephemeral.size() != 32) return kvt::Error("server ephemeral key is not 32 bytes");
  remoteEphemeral_ = std::string(ephemeral);
  hs_.authenticate(ephemeral);
  // Ephemeral with ephemeral gives the key that hides the server's static key; mixing that static
  // key in below gives the key for the payload.
  if (auto err = hs_.mixSharedSecretIntoKey(ePriv_, ephemeral)) return err;
  auto serverStatic = hs_.decrypt(encryptedStatic);
  if (serverStatic.err) return kvt::errorf("failed to decrypt server static ciphertext: %w", serverStatic.err);
  if (serverStatic.value.size() != 32) return kvt::Error("server static key is not 32 bytes");
  if (auto err = hs_.mixSharedSecretIntoKey(ePriv_, serverStatic.value)) return err;
  auto payload = hs_.decrypt(encryptedPayload);
  if (payload.err) return kvt::errorf("failed to decrypt noise certificate ciphertext: %w", payload.err);
  return ServerHello{std::move(serverStatic.value), std::move(payload.value)};
}

kvt::Result<XXInitiator::Finish> XXInitiator::writeFinish(std::string_view payload) {
  // Sealed before the next mix, because the server needs this public key to compute the same
  // secret. remoteEphemeral_ must already be set by readServerHello.
  auto encStatic = hs_.encrypt(sPub_);
  if (encStatic.err) return encStatic.err;
  if (auto err = hs_.mixSharedSecretIntoKey(sPriv_, remoteEphemeral_)) return err;
  auto encPayload = hs_.encrypt(payload);
  if (encPayload.err) return encPayload.err;
  return Finish{std::move(encStatic.value), std::move(encPayload.value)};
}

}  // namespace wa::socket

/*
 * Runs the responder's half of a Noise XX handshake and the transport after it. Three values carry
 * the handshake: a running hash of the transcript, a chaining key fed by each key agreement, and
 * the current cipher key with its nonce counter. readHello, writeHello and readFinish must run in
 * that order; the last splits the chaining key into the two keys that seal and open use. The free
 * functions at the end strip and add the length prefix.
 */
#include "wa/server_noise.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cstdlib>

namespace wa::fakes {

namespace {

using u8p = const unsigned char*;
u8p u(std::string_view s) { return reinterpret_cast<u8p>(s.data()); }

std::string H(std::string_view a, std::string_view b = {}) {
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  std::string out(32, '\0');
  EVP_DigestInit_ex(c, EVP_sha256(), nullptr);
  EVP_DigestUpdate(c, a.data(), a.size());
  EVP_DigestUpdate(c, b.data(), b.size());
  EVP_DigestFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()), nullptr);
  EVP_MD_CTX_free(c);
  return out;
}

std::string hmac(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 32;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u(data), data.size(),
       reinterpret_cast<unsigned char*>(out.data()), &len);
  return out;
}

// The framework's two-output HKDF, spelled out with HMAC.
std::pair<std::string, std::string> hkdf2(std::string_view ck, std::string_view ikm) {
  // Extract step: the chaining key is the HMAC key and the new secret is the data, which may be
  // empty.
  std::string t = hmac(ck, ikm);
  std::string o1 = hmac(t, std::string(1, '\x01'));
  std::string o2 = hmac(t, o1 + std::string(1, '\x02'));
  return {o1, o2};
}

std::string pubOf(std::string_view priv) {
  EVP_PKEY* k = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(priv), priv.size());
  std::string out(32, '\0');
  size_t len = 32;
  if (!k || !EVP_PKEY_get_raw_public_key(k, reinterpret_cast<unsigned char*>(out.data()), &len))
    std::abort();
  EVP_PKEY_free(k);
  return out;
}

// Gives an empty string when a key is not accepted or the agreement fails.
std::string dh(std::string_view priv, std::string_view pub) {
  EVP_PKEY* a = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u(priv), priv.size());
  EVP_PKEY* b = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u(pub), pub.size());
  EVP_PKEY_CTX* c = EVP_PKEY_CTX_new(a, nullptr);
  std::string out(32, '\0');
  size_t len = 32;
  bool ok = a && b && c && EVP_PKEY_derive_init(c) == 1 && EVP_PKEY_derive_set_peer(c, b) == 1 &&
            EVP_PKEY_derive(c, reinterpret_cast<unsigned char*>(out.data()), &len) == 1;
  EVP_PKEY_CTX_free(c);
  EVP_PKEY_free(a);
  EVP_PKEY_free(b);
  return ok ? out : std::string();
}

// Four zero bytes, then the counter big-endian: n = 258 ends in the bytes 01 02.
std::string nonce(uint64_t n) {
  std::string iv(12, '\0');
  for (int i = 0; i < 8; ++i) iv[4 + i] = static_cast<char>(n >> (56 - 8 * i));
  return iv;
}

// Encrypting appends the 16-byte tag, so 5 bytes become 21; decrypting expects it at the end and
// fails on anything shorter than 16. When the tag does not match, the returned text is unverified,
// so callers must look at ok first.
std::string gcm(bool enc, std::string_view key, uint64_t n, std::string_view ad,
                std::string_view in, bool* ok) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  std::string iv = nonce(n);
  *ok = false;
  std::string out;
  int l = 0;
  if (enc) {
    out.resize(in.size() + 16);
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(iv));
    EVP_EncryptUpdate(c, nullptr, &l, u(ad), static_cast<int>(ad.size()));
    EVP_EncryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &l, u(in),
                      static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(c, nullptr, &l);
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + in.size());
    *ok = true;
  } else if (in.size() >= 16) {
    size_t m = in.size() - 16;
    out.resize(m);
    std::string tag(in.substr(m));
    EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, u(key), u(iv));
    EVP_DecryptUpdate(c, nullptr, &l, u(ad), static_cast<int>(ad.size()));
    EVP_DecryptUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &l, u(in),
                      static_cast<int>(m));
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    *ok = EVP_DecryptFinal_ex(c, nullptr, &l) == 1;
  }
  EVP_CIPHER_CTX_free(c);
  return out;
}

}  // namespace

ServerNoise::ServerNoise(Options o) : sPriv_(o.staticPriv), ePriv_(o.ephemeralPriv), hashFirst_(o.hashFirstPayload) {
  if (ePriv_.empty()) {
    ePriv_.resize(32);
    RAND_bytes(reinterpret_cast<unsigned char*>(ePriv_.data()), 32);
  }
  // Both private keys must be 32 bytes, or pubOf aborts.
  sPub_ = pubOf(sPriv_);
  ePub_ = pubOf(ePriv_);
  // The protocol name is 28 bytes, so Noise has it padded with zeros to the 32 of a hash instead
  // of hashed. The hash and the chaining key both start from it; the prologue enters the hash
  // alone.
  std::string name = "Noise_XX_25519_AESGCM_SHA256";
  name.resize(32, '\0');
  h_ = name;
  ck_ = name;
  mixHash(o.prologue);
}

void ServerNoise::mixHash(std::string_view d) { h_ = H(h_, d); }

void ServerNoise::mixKey(std::string_view ikm) {
  auto [ck, k] = hkdf2(ck_, ikm);
  ck_ = ck;
  k_ = k;
  // The nonce counts the uses of one key, so a new key starts again at 0.
  n_ = 0;
}

std::string ServerNoise::encryptAndHash(std::string_view p) {
  bool ok;
  // The hash so far is the associated data, and the ciphertext is mixed in only afterwards; the
  // client must keep the same order to arrive at the same hash.
  std::string c = gcm(true, k_, n_++, h_, p, &ok);
  mixHash(c);
  return c;
}

kvt::Result<std::string> ServerNoise::decryptAndHash(std::string_view c) {
  bool ok;
  std::string p = gcm(false, k_, n_++, h_, c, &ok);
  if (!ok) return kvt::Error("server noise: decryption failed");
  mixHash(c);
  return p;
}

kvt::Error ServerNoise::readHello(std::string_view clientEphemeral, std::string_view payload) {
  if (clientEphemeral.size() != 32) return kvt::Error("server noise: client ephemeral is not 32 bytes");
  re_ = std::string(clientEphemeral);
  mixHash(re_);
  if (hashFirst_) mixHash(payload);
  return {};
}

// Needs the client's ephemeral key from readHello. The static key is sealed under the
// ephemeral-ephemeral secret and the payload under a key that also takes in the static one, each
// with nonce 0 since mixKey runs before both.
ServerNoise::Hello ServerNoise::writeHello(std::string_view payload) {
  Hello out;
  out.ephemeral = ePub_;
  mixHash(ePub_);
  mixKey(dh(ePriv_, re_));
  out.encryptedStatic = encryptAndHash(sPub_);
  mixKey(dh(sPriv_, re_));
  out.encryptedPayload = encryptAndHash(payload);
  return out;
}

kvt::Result<ServerNoise::Finish> ServerNoise::readFinish(std::string_view encryptedStatic,
                                                         std::string_view encryptedPayload) {
  // No mixKey has run since writeHello sealed its payload with nonce 0, so the client's static key
  // opens with nonce 1.
  auto s = decryptAndHash(encryptedStatic);
  if (s.err) return s.err;
  if (s.value.size() != 32) return kvt::Error("server noise: client static is not 32 bytes");
  rs_ = s.value;
  mixKey(dh(ePriv_, rs_));
  auto p = decryptAndHash(encryptedPayload);
  if (p.err) return p.err;
  auto [c1, c2] = hkdf2(ck_, "");
  recvKey_ = c1;  // the initiator sends with the first
  sendKey_ = c2;
  return Finish{rs_, p.value};
}

std::string ServerNoise::seal(std::string_view plain) {
  bool ok;
  return gcm(true, sendKey_, sendN_++, "", plain, &ok);
}

kvt::Result<std::string> ServerNoise::open(std::string_view ciphertext) {
  bool ok;
  // The counter is not on the wire, so frames must be opened in the order they were sealed. It
  // advances on a failed frame too.
  std::string p = gcm(false, recvKey_, recvN_++, "", ciphertext, &ok);
  if (!ok) return kvt::Error("server noise: transport frame does not decrypt");
  return p;
}

kvt::Result<std::string> unframe(std::string_view msg, bool first) {
  if (first) {
    if (msg.substr(0, 4) != std::string_view("WA\x06\x03", 4))
      return kvt::Error("first message lacks the connection header");
    msg.remove_prefix(4);
  }
  if (msg.size() < 3) return kvt::Error("message shorter than a length prefix");
  auto* p = reinterpret_cast<const unsigned char*>(msg.data());
  // Bytes 00 01 02 give 258, so the whole message must then be 261 bytes.
  size_t len = (size_t(p[0]) << 16) | (size_t(p[1]) << 8) | p[2];
  if (msg.size() != 3 + len) return kvt::Error("message is not exactly one frame");
  return std::string(msg.substr(3));
}

// The length has 24 bits, so a payload must stay under 16777216 bytes.
std::string frame(std::string_view payload) {
  size_t n = payload.size();
  std::string out{static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
  out.append(payload);
  return out;
}

}  // namespace wa::fakes

/*
 * Opens the encrypted connection to the chat server. A connector dials a frame socket with the
 * configured URL, headers and proxy, then runs a Noise handshake over it: client hello, server
 * hello with a certificate chain, client finish. The chain is checked against the root key in the
 * protocol facts before anything that identifies the device is sent. On success the handshake's
 * two keys go into a noise socket, and the caller gets it wrapped as a link that sends, closes and
 * pauses reading. Each failure comes back as an error that wraps its cause, so the connect logic
 * can tell retryable failures from final ones.
 */
#include "client/login.h"

#include <climits>
#include <cstdio>
#include <ctime>
#include <strings.h>

#include "crypto/keys.h"
#include "crypto/mac.h"
#include "crypto/xeddsa.h"
#include "proto/codec.h"
#include "socket/frame_socket.h"
#include "socket/noise_handshake.h"
#include "socket/noise_socket.h"
#include "store/client_payload.h"
#include "util/format.h"
#include "waCert/WACert.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"

namespace wa::client {

using kvt::Context;
using kvt::Error;

namespace {

using CertDetails = WACert::CertChain::NoiseCertificate::Details;

// A point in time as the certificate errors print it.
std::string timeText(int64_t ms) {
  // Rounds down also before the epoch, so that the fraction is never negative: -1500 ms gives
  // -((1500 + 999) / 1000) = -2 seconds, and frac is -1500 + 2000 = 500.
  int64_t sec = ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000);
  int64_t frac = ms - sec * 1000;
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (!gmtime_r(&t, &tm)) return kvt::format("%d ms after the epoch", ms);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  std::string out = buf;
  // Trailing zeros are dropped: 500 ms prints as .5 and 50 ms as .05. Since frac is not zero here,
  // the loop below meets a non-zero digit before it reaches the dot.
  if (frac) {
    char f[8];
    std::snprintf(f, sizeof f, ".%03d", int(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + " +0000 UTC";
}

// A bound in seconds, as milliseconds; huge values stay beyond any clock reading.
int64_t boundMs(uint64_t sec) {
  // The multiplication by 1000 would overflow above INT64_MAX / 1000. Capping there makes a huge
  // end bound mean no expiry, and a huge start bound mean not valid yet.
  if (sec > uint64_t(INT64_MAX / 1000)) return INT64_MAX;
  return static_cast<int64_t>(sec) * 1000;
}

// Both bounds are inclusive: a clock reading equal to notBefore or notAfter passes. The caller
// passes in the time, so one reading serves the whole chain.
Error checkCertValidity(const CertDetails& d, int64_t nowMs) {
  int64_t notBefore = boundMs(d.notbefore());
  int64_t notAfter = boundMs(d.notafter());
  if (nowMs < notBefore)
    return kvt::errorf("certificate not valid yet (current time %s is before %s)", timeText(nowMs),
                       timeText(notBefore));
  if (nowMs > notAfter)
    return kvt::errorf("certificate expired (current time %s is after %s)", timeText(nowMs),
                       timeText(notAfter));
  return {};
}

// A key that does not convert to 32 bytes counts as a failed signature, so callers need no
// separate error path for it.
bool verifySig(std::string_view pub, std::string_view message, std::string_view sig) {
  auto key = crypto::ToKey32(pub);
  return key && crypto::XEdDSAVerify(*key, message, sig);
}

// Header names compare without regard to case. The sizes are compared first because strncasecmp
// gets a single length for both views, which need not end in a null byte.
bool sameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The encrypted connection after the handshake.
class NoiseLink final : public FrameLink {
 public:
  explicit NoiseLink(std::shared_ptr<socket::NoiseSocket> ns) : ns_(std::move(ns)) {}
  Error sendFrame(const Context& ctx, std::string_view frame) override { return ns_->sendFrame(ctx, frame); }
  // Keeps the close callback: the client decides from its own flags whether to report it.
  void close() override { ns_->stop(true, true); }
  bool isConnected() const override { return ns_->isConnected(); }
  // Acts on the frame socket below the encryption. The client's intake switches reading off when
  // its overflow grows too large and on again once that has drained by half.
  void setReading(bool on) override { ns_->frameSocket()->setReading(on); }

 private:
  std::shared_ptr<socket::NoiseSocket> ns_;
};

class LoginConnector final : public Connector {
 public:
  // Fills in the clock and the facts when they are missing; the handshake dereferences both
  // without a check.
  explicit LoginConnector(LoginConfig cfg) : cfg_(std::move(cfg)), log_(kvt::orNoop(cfg_.log)) {
    // The real clock is a shared instance that this pointer does not own, hence the deleter that
    // does nothing.
    if (!cfg_.clock)
      cfg_.clock = std::shared_ptr<kvt::Clock>(&kvt::RealClock::instance(), [](kvt::Clock*) {});
    if (!cfg_.facts) cfg_.facts = protocol::builtIn();
  }

  // Every attempt starts afresh with a new socket and a new ephemeral key pair. On failure the
  // caller gets no link it could close, so the socket is closed here on both error paths.
  kvt::Result<std::shared_ptr<FrameLink>> connect(const Context& ctx, std::shared_ptr<socket::IoThread> io,
                                                  LinkEvents events) override {
    if (!cfg_.device) return Error("no device to log in with");
    socket::FrameSocket::Options o;
    o.url = websocketURL(cfg_);
    o.headers = websocketHeaders(cfg_);
    o.caFile = cfg_.caFile;
    // Asked on each attempt, so a changed proxy choice takes effect with the next connect.
    if (cfg_.proxy) o.proxy = cfg_.proxy();
    o.log = log_->sub("Socket");
    auto dialer = cfg_.dialer ? cfg_.dialer : socket::newWebSocketDialer(*io);
    auto fs = socket::FrameSocket::create(std::move(dialer), std::move(o));
    // Returned unwrapped; isRetryableConnectError looks in it for a status code or a failed dial.
    if (auto err = fs->connect(ctx)) {
      fs->close(0);
      return err;
    }
    auto link = doHandshake(ctx, fs, crypto::NewKeyPair(), std::move(events));
    if (link.err) {
      fs->close(0);
      return kvt::errorf("noise handshake failed: %w", link.err);
    }
    return link;
  }

 private:
  // The order of the steps on nh is part of the protocol: each authenticate, mix, encrypt and
  // decrypt changes the state that the next one builds on, and the server makes the same changes
  // on its side. Moving one step makes the two sides derive different keys, and decryption fails
  // from there on. Here e is the key pair of this attempt and s the device's lasting one.
  kvt::Result<std::shared_ptr<FrameLink>> doHandshake(const Context& ctx,
                                                      const std::shared_ptr<socket::FrameSocket>& fs,
                                                      const crypto::KeyPair& e, LinkEvents events) {
    const crypto::KeyPair& s = cfg_.device->NoiseKey;
    socket::NoiseHandshake nh;
    nh.start(socket::kNoiseProtocolName, socket::kConnHeader);
    nh.authenticate(crypto::AsBytes(e.Pub));

    WAWebProtobufsWa6::HandshakeMessage hello;
    hello.mutable_clienthello()->set_ephemeral(std::string(crypto::AsBytes(e.Pub)));
    auto helloBytes = waproto::Encode(hello);
    if (helloBytes.err) return kvt::errorf("failed to marshal handshake message: %w", helloBytes.err);
    if (auto err = fs->sendFrame(ctx, helloBytes.value))
      return kvt::errorf("failed to send handshake message: %w", err);

    std::string resp;
    {
      // The limit is built on the socket's context, not on ctx, so a failed wait has to be sorted
      // out afterwards. The caller's cancellation comes first, since it would otherwise be
      // reported as a closed socket or a time-out, which both count as retryable.
      auto [wait, cancel] = fs->context().withTimeout(*cfg_.clock, kServerHelloWait);
      auto frame = fs->nextFrame(wait);
      cancel();
      if (frame.err) {
        if (ctx.done()) return ctx.err();
        if (!fs->isConnected() || kvt::is(frame.err, socket::ErrFrameSocketClosed))
          return kvt::errorf("%w while waiting for handshake response", Error(socket::ErrFrameSocketClosed));
        return Error(ErrHandshakeTimedOut);
      }
      resp = std::move(frame.value);
    }

    WAWebProtobufsWa6::HandshakeMessage answer;
    if (auto err = waproto::Decode(resp, &answer))
      return kvt::errorf("failed to unmarshal handshake response: %w", err);
    const auto& sh = answer.serverhello();
    // Only the ephemeral key travels in the clear, so only its length can be checked now; the
    // static key is measured after decryption.
    if (sh.ephemeral().size() != 32 || !sh.has_static_() || !sh.has_payload())
      return Error("missing parts of handshake response");
    nh.authenticate(sh.ephemeral());
    // This first shared secret yields the key that decrypts the server's static key. Mixing in
    // that static key below then yields the key for the certificate payload.
    if (auto err = nh.mixSharedSecretIntoKey(crypto::AsBytes(e.Priv), sh.ephemeral()))
      return kvt::errorf("failed to mix server ephemeral key in: %w", err);
    auto serverStatic = nh.decrypt(sh.static_());
    if (serverStatic.err) return kvt::errorf("failed to decrypt server static ciphertext: %w", serverStatic.err);
    if (serverStatic.value.size() != 32)
      return kvt::errorf("unexpected length of server static plaintext %d (expected 32)", serverStatic.value.size());
    if (auto err = nh.mixSharedSecretIntoKey(crypto::AsBytes(e.Priv), serverStatic.value))
      return kvt::errorf("failed to mix server static key in: %w", err);
    auto certs = nh.decrypt(sh.payload());
    if (certs.err) return kvt::errorf("failed to decrypt noise certificate ciphertext: %w", certs.err);
    // Must stay ahead of the encryption below: the device's public key and login payload go out
    // only to a server whose static key the chain vouches for.
    if (auto err = verifyServerCert(certs.value, serverStatic.value, *cfg_.facts, cfg_.clock->nowMs()))
      return kvt::errorf("failed to verify server cert: %w", err);

    // Encrypted before the device's private key is mixed in, because the server needs this public
    // key to compute that same secret. The payload is encrypted after the mix and so depends on
    // it.
    auto encStatic = nh.encrypt(crypto::AsBytes(s.Pub));
    if (encStatic.err) return encStatic.err;
    if (auto err = nh.mixSharedSecretIntoKey(crypto::AsBytes(s.Priv), sh.ephemeral()))
      return kvt::errorf("failed to mix noise private key in: %w", err);

    std::shared_ptr<const WAWebProtobufsWa6::ClientPayload> payload;
    // A configured provider takes precedence over the payload built from the device, and it may
    // return null, which ends the handshake below.
    if (cfg_.getClientPayload) {
      payload = cfg_.getClientPayload();
    } else {
      auto own = store::GetClientPayload(*cfg_.device);
      if (own.err) return own.err;
      payload = std::move(own.value);
    }
    if (!payload) return Error("got nil client payload");
    auto payloadBytes = waproto::Encode(*payload);
    if (payloadBytes.err) return kvt::errorf("failed to marshal client finish payload: %w", payloadBytes.err);
    auto encPayload = nh.encrypt(payloadBytes.value);
    if (encPayload.err) return encPayload.err;

    WAWebProtobufsWa6::HandshakeMessage finish;
    finish.mutable_clientfinish()->set_static_(std::move(encStatic.value));
    finish.mutable_clientfinish()->set_payload(std::move(encPayload.value));
    auto finishBytes = waproto::Encode(finish);
    if (finishBytes.err) return kvt::errorf("failed to marshal handshake finish message: %w", finishBytes.err);
    if (auto err = fs->sendFrame(ctx, finishBytes.value))
      return kvt::errorf("failed to send handshake finish message: %w", err);

    // Turns the finished handshake state into one key per direction, so it comes after the last
    // handshake message.
    auto keys = nh.split();
    if (keys.err) return kvt::errorf("failed to create noise socket: %w", keys.err);
    // Copies the plaintext out of the view, since the client's frame handler takes a string of its
    // own and moves it onwards.
    auto onFrame = [fn = std::move(events.onFrame)](const Context&, std::string_view plain) {
      if (fn) fn(std::string(plain));
    };
    auto onClosed = [fn = std::move(events.onClosed)](const Context&, std::shared_ptr<socket::NoiseSocket>,
                                                      bool remote) {
      if (fn) fn(remote);
    };
    auto ns = socket::NoiseSocket::create(fs, std::move(keys.value.write), std::move(keys.value.read),
                                          std::move(onFrame), std::move(onClosed));
    // A close before the callback was installed would go unreported.
    if (!fs->isConnected()) {
      ns->stop(false, false);
      return kvt::errorf("failed to create noise socket: %w", Error(socket::ErrFrameSocketClosed));
    }
    return std::shared_ptr<FrameLink>(std::make_shared<NoiseLink>(std::move(ns)));
  }

  // Must stay declared before log_: members are initialised in declaration order, and log_ is
  // built from cfg_.log.
  LoginConfig cfg_;
  kvt::LoggerPtr log_;
};

}  // namespace

std::shared_ptr<Connector> newLoginConnector(LoginConfig cfg) {
  return std::make_shared<LoginConnector>(std::move(cfg));
}

// The messenger setting wins over the facts, and the built-in constant serves a config without
// either.
std::string websocketURL(const LoginConfig& cfg) {
  if (cfg.messenger) return cfg.messenger->WebsocketURL;
  return cfg.facts ? cfg.facts->chatURL : std::string(protocol::kChatURL);
}

// Later entries win: defaults first, then the messenger's origin, then the caller's own headers.
// With a messenger config its user agent is used even if empty, in which case none is set here.
std::vector<std::pair<std::string, std::string>> websocketHeaders(const LoginConfig& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  auto put = [&](const std::string& name, std::vector<std::string> values) {
    std::erase_if(out, [&](const auto& h) { return sameName(h.first, name); });
    for (auto& v : values) out.emplace_back(name, std::move(v));
  };
  put("Origin", {cfg.facts ? cfg.facts->origin : std::string(protocol::kOrigin)});
  put("Cache-Control", {"no-cache"});
  put("Pragma", {"no-cache"});
  const std::string& ua = cfg.messenger ? cfg.messenger->UserAgent : cfg.userAgent;
  if (!ua.empty()) put("User-Agent", {ua});
  if (cfg.messenger) put("Origin", {cfg.messenger->BaseURL});
  for (const auto& [name, values] : cfg.headers) put(name, values);
  return out;
}

// Follows the trust link by link: the root key signs the intermediate's details, the
// intermediate's key signs the leaf's, and the leaf must name the static key from the handshake.
// Details are decoded only after their signature has passed. An empty error means that every check
// held.
Error verifyServerCert(std::string_view chainBytes, std::string_view serverStatic, const protocol::Facts& facts,
                       int64_t nowMs) {
  // Fail closed: there is no chain check without a root of trust.
  if (facts.rootKey.size() != protocol::kRootKeySize || !facts.issuerSerial) return ErrNoRootKey;
  WACert::CertChain chain;
  if (auto err = waproto::Decode(chainBytes, &chain)) return kvt::errorf("failed to unmarshal noise certificate: %w", err);
  const auto& inter = chain.intermediate();
  const auto& leaf = chain.leaf();
  if (!inter.has_details() || !inter.has_signature() || !leaf.has_details() || !leaf.has_signature())
    return Error("missing parts of noise certificate");
  if (inter.signature().size() != 64)
    return kvt::errorf("unexpected length of intermediate cert signature %d (expected 64)", inter.signature().size());
  if (leaf.signature().size() != 64)
    return kvt::errorf("unexpected length of leaf cert signature %d (expected 64)", leaf.signature().size());
  // The signature covers the details as received, which is why they stay raw bytes until verified;
  // encoding them again might not give the same bytes.
  if (!verifySig(facts.rootKey, inter.details(), inter.signature()))
    return Error("failed to verify intermediate cert signature");
  CertDetails interDetails;
  if (auto err = waproto::Decode(inter.details(), &interDetails))
    return kvt::errorf("failed to unmarshal noise certificate details: %w", err);
  if (interDetails.issuerserial() != *facts.issuerSerial)
    return kvt::errorf("unexpected intermediate issuer serial %d (expected %d)", interDetails.issuerserial(),
                       *facts.issuerSerial);
  if (interDetails.key().size() != 32)
    return kvt::errorf("unexpected length of intermediate cert key %d (expected 32)", interDetails.key().size());
  if (!verifySig(interDetails.key(), leaf.details(), leaf.signature()))
    return Error("failed to verify leaf cert signature");
  if (auto err = checkCertValidity(interDetails, nowMs)) return kvt::errorf("intermediate cert %w", err);
  CertDetails leafDetails;
  if (auto err = waproto::Decode(leaf.details(), &leafDetails))
    return kvt::errorf("failed to unmarshal noise certificate details: %w", err);
  // Ties the leaf to this very intermediate: if the intermediate has serial 7, the leaf must give
  // 7 as its issuer.
  if (leafDetails.issuerserial() != interDetails.serial())
    return kvt::errorf("unexpected leaf issuer serial %d (expected %d)", leafDetails.issuerserial(),
                       interDetails.serial());
  // Binds the chain to this connection. Without it, a valid chain would say nothing about the key
  // the handshake was made with.
  if (!crypto::constantTimeEqual(leafDetails.key(), serverStatic)) return Error("cert key doesn't match decrypted static");
  if (auto err = checkCertValidity(leafDetails, nowMs)) return kvt::errorf("leaf cert cert %w", err);
  return {};
}

}  // namespace wa::client

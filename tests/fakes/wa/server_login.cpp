/*
 * Plays the server's part of a login on one connection: framed messages are popped from the inbox,
 * the Noise handshake runs on them, and sealed nodes then pass both ways. The calls go in a fixed
 * order, answerHello, readFinish, then send and next, because each step builds on the noise state
 * the one before left.
 */
#include "wa/server_login.h"

#include "binary/codec.h"
#include "proto/codec.h"
#include "util/context.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"
#include "wa/trust.h"

namespace wa::fakes {

ServerLogin::ServerLogin(kvt::Channel<std::string>& inbox, std::shared_ptr<socket::MessageTransport> out,
                         std::shared_ptr<const protocol::Facts> facts)
    : inbox_(inbox), out_(std::move(out)), dict_(std::move(facts)), noise_(newX25519().first) {}

kvt::Result<std::string> ServerLogin::read(std::chrono::milliseconds limit) {
  auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), limit);
  auto msg = inbox_.pop(ctx);
  cancel();
  if (msg.err) return msg.err;
  // Only the first message popped carries the 4-byte connection header. The flag drops before
  // unframe runs, so a malformed first message uses it up too, while a pop that fails leaves it
  // set.
  bool first = first_;
  first_ = false;
  return unframe(msg.value, first);
}

kvt::Error ServerLogin::answerHello(const std::string& chain, Hello how, std::chrono::milliseconds limit) {
  auto frame = read(limit);
  if (frame.err) return frame.err;
  WAWebProtobufsWa6::HandshakeMessage hello;
  if (auto err = waproto::Decode(frame.value, &hello)) return err;
  if (auto err = noise_.readHello(hello.clienthello().ephemeral())) return err;
  // Silent and Close act only after the hello was read and accepted, so a bad hello is reported in
  // these modes too.
  if (how == Hello::Silent) return {};
  if (how == Hello::Close) {
    out_->close(std::nullopt);
    return {};
  }
  auto h = noise_.writeHello(chain);
  WAWebProtobufsWa6::HandshakeMessage answer;
  auto* sh = answer.mutable_serverhello();
  sh->set_ephemeral(how == Hello::ShortEphemeral ? h.ephemeral.substr(1) : h.ephemeral);
  sh->set_static_(h.encryptedStatic);
  if (how != Hello::NoPayload) sh->set_payload(h.encryptedPayload);
  auto bytes = waproto::Encode(answer);
  if (bytes.err) return bytes.err;
  out_->send(fakes::frame(bytes.value));
  return {};
}

kvt::Result<ServerNoise::Finish> ServerLogin::readFinish(std::chrono::milliseconds limit) {
  auto frame = read(limit);
  if (frame.err) return frame.err;
  WAWebProtobufsWa6::HandshakeMessage finish;
  if (auto err = waproto::Decode(frame.value, &finish)) return err;
  return noise_.readFinish(finish.clientfinish().static_(), finish.clientfinish().payload());
}

// Needs a successful readFinish before it, which sets the key that seal uses.
kvt::Error ServerLogin::send(const binary::Node& node) {
  auto bytes = binary::Marshal(dict_, node);
  if (bytes.err) return bytes.err;
  out_->send(fakes::frame(noise_.seal(bytes.value)));
  return {};
}

// A frame that does not decrypt, unpack or decode also gives none, so the caller cannot tell it
// from a timeout.
std::optional<binary::Node> ServerLogin::next(std::chrono::milliseconds limit) {
  auto frame = read(limit);
  if (frame.err) return std::nullopt;
  auto plain = noise_.open(frame.value);
  if (plain.err) return std::nullopt;
  auto unpacked = binary::Unpack(std::move(plain.value));
  if (unpacked.err) return std::nullopt;
  auto node = binary::Unmarshal(dict_, std::move(unpacked.value));
  if (node.err) return std::nullopt;
  return node.value;
}

}  // namespace wa::fakes

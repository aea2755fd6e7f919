// The fake WhatsApp server as a program, for tests that run the engine as a process (and a
// browser or the desktop shell in front of it), and for trying the engine by hand:
//   fake_wa_server [--protocol FILE] [--ca FILE] [--plain]
// It listens on 127.0.0.1 (wss with a CA made at start; ws with --plain), writes the owner
// protocol file that gives a client its test facts to FILE (put it into the engine's data
// folder as wa-protocol.json) and the CA to the --ca FILE (the engine's KVT_WA_CA_FILE; the
// media host uses it too), and prints on standard output, one line each:
//   url <chat URL>          once, when it listens (the engine's KVT_WA_CHAT_URL)
//   offered <reference>     each reference of a batch the phone offers, just before its
//                           "event offered" (codes rotate: a QR code shows any one of them)
//   event <happening>       registering, offered, scanned, code requested, code entered, paired,
//                           logged-in, connected, refused
//   scan ok | scan error: <text>   the answer to a scan; likewise code, say, photo, voice, lost
//   sent <phone> <text>     a message the engine sent, as the customer's phone reads it (a
//                           picture as "[görsel] <caption>")
// It reads commands on standard input, one a line:
//   scan <QR text>          the account's phone scans this QR code
//   code <code>             the owner types the pairing code the engine showed into the phone
//   say <phone> <text>      a customer with this number (digits) writes the text
//   photo <phone> <file> [caption]   the customer sends the picture in the file
//   voice <phone> <file>    the customer sends the voice note in the file
//   lost <phone> [caption]  the customer sends a picture that the media host no longer has
//   refuse <code> [seconds] the service refuses the companion's logins with this failure code
//                           (402, a ban, for the seconds given) and drops its connection
//   allow                   logins succeed again
//   quit                    ends it, as the end of input does
// After a pairing the phone shares its app-state key, and the account's push name ("Vexa
// Bakery") reaches the companion with the sync.
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "crypto/padding.h"
#include "proto/codec.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "wa/phone_server.h"
#include "wa/test_ca.h"
#include "wa/world.h"

namespace {

using namespace std::chrono_literals;
using Msg = WAWebProtobufsE2E::Message;

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer(const std::string& cmd, const kvt::Error& err, const std::string& ok = "") {
  say(err ? cmd + " error: " + err.message() : cmd + " ok" + (ok.empty() ? "" : " " + ok));
}

bool writePrivate(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  f.close();
  return f && ::chmod(path.c_str(), 0600) == 0;
}

int usage() {
  std::fputs("usage: fake_wa_server [--protocol FILE] [--ca FILE] [--plain]\n", stderr);
  return 2;
}

bool isPhone(const std::string& s) {
  if (s.size() < 7 || s.size() > 15) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::string mimeOf(const std::string& file) {
  auto dot = file.rfind('.');
  std::string ext = dot == std::string::npos ? "" : file.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "png") return "image/png";
  if (ext == "webp") return "image/webp";
  if (ext == "gif") return "image/gif";
  return "application/octet-stream";
}

// The customer's part of a message stanza: its own "enc", or the one addressed to its device.
const wa::binary::Node* encFor(const wa::binary::Node& stanza, const std::string& user) {
  for (const auto& c : stanza.GetChildren()) {
    if (c.Tag == "enc") return &c;
    if (c.Tag != "participants") continue;
    for (const auto& to : c.GetChildren()) {
      const auto* jid = to.Attrs.find("jid");
      if (to.Tag != "to" || !jid || !jid->jid() || jid->jid()->User != user) continue;
      for (const auto& e : to.GetChildren())
        if (e.Tag == "enc") return &e;
    }
  }
  return nullptr;
}

// What the customer's phone reads of a message the engine sent it. The world's device for the
// address reads what the engine seals on a session of its own; once the engine has moved the
// session the customer's phone opened (by writing first) to the customer's LID, its answers
// come on that session, which only the phone that wrote holds.
std::optional<Msg> readByCustomer(wa::fakes::World& world, const wa::binary::Node& stanza, const std::string& user,
                                  const std::string& phone) {
  Msg m;
  for (const auto& [jid, opened] : world.receivers().open(stanza, world.companion())) {
    if (jid.User != user || opened.err) continue;
    if (!waproto::Decode(opened.plaintext, &m)) return m;
  }
  const auto* enc = encFor(stanza, user);
  if (!enc) return std::nullopt;
  const auto* type = enc->Attrs.find("type");
  wa::fakes::SimPeer::Sealed sealed{type ? type->toString() : "", wa::binary::bytesText(*enc)};
  const auto own = world.companion();
  auto plain = world.sender(wa::JID(phone, wa::DefaultUserServer)).decrypt(own.User, own.Device, sealed);
  if (plain.err) return std::nullopt;
  auto body = wa::crypto::unpadMessage(plain.value, 2);
  if (body.err || waproto::Decode(body.value, &m)) return std::nullopt;
  return m;
}

// The simulated customers: each writes from a device of its own, known to the directory with
// its number and a LID of its own (the service's sends go to the LID).
class Customers {
 public:
  explicit Customers(wa::fakes::World& world) : world_(world) {}

  kvt::Result<std::string> text(const std::string& phone, const std::string& body) {
    Msg m;
    m.set_conversation(body);
    return send(phone, m, {});
  }

  // Whether the user part (a number or a LID) is of a customer who has written.
  bool writer(const std::string& user) {
    const std::string phone = phoneOf(user);
    std::lock_guard lk(mu_);
    return known_.count(phone) > 0;
  }

  // What the customer reads of a message the engine sent it; none when it cannot read it.
  std::optional<Msg> read(const wa::binary::Node& stanza, const std::string& user) {
    const std::string phone = phoneOf(user);
    std::lock_guard lk(peerMu_);
    return readByCustomer(world_, stanza, user, phone);
  }

  // The phone number of a customer's user part (its number or its LID); the text itself else.
  std::string phoneOf(const std::string& user) {
    std::lock_guard lk(mu_);
    auto it = phones_.find(user);
    return it == phones_.end() ? user : it->second;
  }

  kvt::Result<std::string> photo(const std::string& phone, const std::string& file, const std::string& caption) {
    auto bytes = readWhole(file);
    if (!bytes.ok()) return bytes.err;
    return picture(phone, world_.hostMedia(bytes.value, "WhatsApp Image Keys"), mimeOf(file), caption);
  }

  // A picture whose file the host answers with 404, for good.
  kvt::Result<std::string> lost(const std::string& phone, const std::string& caption) {
    auto hosted = world_.hostMedia("gone", "WhatsApp Image Keys", false);
    return picture(phone, hosted, "image/jpeg", caption);
  }

  kvt::Result<std::string> voice(const std::string& phone, const std::string& file) {
    auto bytes = readWhole(file);
    if (!bytes.ok()) return bytes.err;
    auto hosted = world_.hostMedia(bytes.value, "WhatsApp Audio Keys");
    Msg m;
    auto* au = m.mutable_audiomessage();
    au->set_url(hosted.url);
    au->set_directpath(hosted.directPath);
    au->set_mediakey(hosted.mediaKey);
    au->set_fileencsha256(hosted.fileEncSHA256);
    au->set_filesha256(hosted.fileSHA256);
    au->set_filelength(hosted.fileLength);
    au->set_mimetype("audio/ogg; codecs=opus");
    au->set_ptt(true);
    return send(phone, m, {{"type", "media"}, {"mediatype", "ptt"}});
  }

 private:
  static kvt::Result<std::string> readWhole(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return kvt::errorf("cannot read %s", file);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    if (bytes.empty()) return kvt::errorf("%s is empty", file);
    return bytes;
  }

  kvt::Result<std::string> picture(const std::string& phone, const wa::fakes::HostedMedia& hosted,
                                   const std::string& mime, const std::string& caption) {
    Msg m;
    auto* im = m.mutable_imagemessage();
    im->set_url(hosted.url);
    im->set_directpath(hosted.directPath);
    im->set_mediakey(hosted.mediaKey);
    im->set_fileencsha256(hosted.fileEncSHA256);
    im->set_filesha256(hosted.fileSHA256);
    im->set_filelength(hosted.fileLength);
    im->set_mimetype(mime);
    if (!caption.empty()) im->set_caption(caption);
    return send(phone, m, {{"type", "media"}, {"mediatype", "image"}});
  }

  kvt::Result<std::string> send(const std::string& phone, const Msg& m, wa::binary::Attrs attrs) {
    if (!isPhone(phone)) return kvt::Error("the phone is 7 to 15 digits");
    {
      std::lock_guard lk(mu_);
      if (known_.insert(phone).second) {
        std::string lid = "9" + phone;
        world_.addContact(phone, lid, "");
        phones_[lid] = phone;
      }
    }
    std::string id;
    {
      std::lock_guard lk(mu_);
      char buf[32];
      std::snprintf(buf, sizeof buf, "FAKE%016X", ++count_);
      id = buf;
    }
    attrs.set("notify", "Müşteri " + phone.substr(phone.size() - 4));
    {
      std::lock_guard lk(peerMu_);
      if (auto err = world_.deliver(wa::JID(phone, wa::DefaultUserServer), id, m.SerializeAsString(), std::move(attrs)))
        return err;
    }
    return id;
  }

  wa::fakes::World& world_;
  std::mutex mu_;
  std::mutex peerMu_;  // a customer's device seals and opens on one thread at a time
  std::set<std::string> known_;
  std::map<std::string, std::string> phones_;  // LID user -> phone
  unsigned count_ = 0;
};

// What a customer's phone shows of a message the engine sent.
std::string shown(const Msg& m) {
  if (!m.conversation().empty()) return m.conversation();
  if (m.has_extendedtextmessage()) return m.extendedtextmessage().text();
  if (m.has_imagemessage()) return "[görsel] " + m.imagemessage().caption();
  return "[başka bir mesaj]";
}

}  // namespace

int main(int argc, char** argv) {
  std::string protocolPath, caPath;
  bool tls = true;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--plain") {
      tls = false;
    } else if ((a == "--protocol" || a == "--ca") && i + 1 < argc) {
      (a == "--protocol" ? protocolPath : caPath) = argv[++i];
    } else {
      return usage();
    }
  }

  // After a pairing, once the companion is active, the phone shares its app-state key: on a
  // thread of its own, since happenings are told from the world's threads.
  std::mutex syncMu;
  std::condition_variable syncCv;
  bool paired = false, syncNow = false, done = false;

  wa::fakes::World::Serving opts;
  opts.tls = tls;
  // Six references, as the real server offers: the first code then shows for its full minute,
  // not the 20 s a shorter batch gives it, while a person (or a loaded test) reads it.
  opts.refs = {"2@fakeRefOne==", "2@fakeRefTwo==", "2@fakeRefThree==",
               "2@fakeRefFour==", "2@fakeRefFive==", "2@fakeRefSix=="};
  opts.onHappening = [&, refs = opts.refs](const std::string& what) {
    if (what == "offered")
      for (const auto& ref : refs) say("offered " + ref);
    say("event " + what);
    std::lock_guard lk(syncMu);
    if (what == "paired") paired = true;
    if (what == "connected" && paired) {
      paired = false;
      syncNow = true;
      syncCv.notify_all();
    }
  };
  wa::fakes::World world(wa::fakes::World::Options{}, std::move(opts));
  if (!protocolPath.empty() && !writePrivate(protocolPath, wa::fakes::protocolFileText(*world.facts()))) {
    std::fprintf(stderr, "fake_wa_server: cannot write %s: %s\n", protocolPath.c_str(), std::strerror(errno));
    return 1;
  }
  if (!caPath.empty() && !writePrivate(caPath, wa::fakes::TestCA::get().caPem)) {
    std::fprintf(stderr, "fake_wa_server: cannot write %s: %s\n", caPath.c_str(), std::strerror(errno));
    return 1;
  }
  Customers customers(world);
  std::thread syncer([&] {
    std::unique_lock lk(syncMu);
    for (;;) {
      syncCv.wait(lk, [&] { return syncNow || done; });
      if (done) return;
      syncNow = false;
      lk.unlock();
      // The key share is sealed with the client's pre-keys, which it uploads once active.
      if (world.upload()) {
        if (auto err = world.syncPushName(world.phone().account().businessName))
          std::fprintf(stderr, "fake_wa_server: app-state sync: %s\n", err.message().c_str());
      }
      lk.lock();
    }
  });
  std::atomic<bool> quitting{false};
  // What the engine sends, as each customer's device reads it. (The account's own phone reads
  // its copies on the sessions it opened itself: only the customers' reading is looked at.)
  std::thread watcher([&] {
    while (!quitting) {
      auto stanza = world.acks().next(200ms);
      if (!stanza) continue;
      const auto* toAttr = stanza->Attrs.find("to");
      const std::string to = toAttr ? toAttr->toString() : "";
      const std::string user = to.substr(0, to.find('@'));
      if (!customers.writer(user)) continue;
      if (auto m = customers.read(*stanza, user)) {
        say("sent " + customers.phoneOf(user) + " " + shown(*m));
      } else {
        std::fprintf(stderr, "fake_wa_server: %s could not read a message\n", to.c_str());
      }
    }
  });

  say("url " + world.facts()->chatURL);
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") break;
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string rest;
    std::getline(in >> std::ws, rest);
    if (cmd == "scan") {
      answer("scan", world.scan(rest));
    } else if (cmd == "code") {
      answer("code", world.enterCode(rest));
    } else if (cmd == "say" || cmd == "photo" || cmd == "voice" || cmd == "lost") {
      std::istringstream args(rest);
      std::string phone, what;
      args >> phone;
      std::getline(args >> std::ws, what);
      if (cmd == "say") {
        auto id = customers.text(phone, what);
        answer("say", id.err, id.value);
      } else if (cmd == "voice") {
        auto id = customers.voice(phone, what);
        answer("voice", id.err, id.value);
      } else if (cmd == "lost") {
        auto id = customers.lost(phone, what);
        answer("lost", id.err, id.value);
      } else {
        std::istringstream parts(what);
        std::string file, caption;
        parts >> file;
        std::getline(parts >> std::ws, caption);
        auto id = customers.photo(phone, file, caption);
        answer("photo", id.err, id.value);
      }
    } else if (cmd == "refuse") {
      std::istringstream args(rest);
      int code = 0;
      long long seconds = 0;
      if (!(args >> code) || code < 400 || code > 999 || (!(args >> seconds) && !args.eof()) || seconds < 0) {
        say("refuse error: refuse <code 400-999> [seconds]");
        continue;
      }
      wa::binary::Attrs failure{{"reason", std::to_string(code)}};
      // A ban names its reason (101: messages to people who do not have the number) and its end.
      if (code == 402) {
        failure.set("code", "101");
        failure.set("expire", std::to_string(seconds));
      }
      world.refuseLogins(wa::binary::Node{"failure", std::move(failure), {}});
      // The companion logs in anew at once, and is refused.
      if (auto conn = world.current()) conn->close();
      answer("refuse", {});
    } else if (cmd == "allow") {
      world.refuseLogins(std::nullopt);
      answer("allow", {});
    } else if (!line.empty()) {
      say("unknown command");
    }
  }
  quitting = true;
  {
    std::lock_guard lk(syncMu);
    done = true;
  }
  syncCv.notify_all();
  syncer.join();
  watcher.join();
  return 0;
}

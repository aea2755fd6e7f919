// The fake WhatsApp server as a program, for tests that run the engine as a process (and a
// browser or the desktop shell in front of it):
//   fake_wa_server [--protocol FILE] [--ca FILE] [--plain]
// It listens on 127.0.0.1 (wss with a CA made at start; ws with --plain), writes the owner
// protocol file that gives a client its test facts to FILE (put it into the engine's data
// folder as wa-protocol.json) and the CA to the --ca FILE (the engine's KVT_WA_CA_FILE), and
// prints on standard output, one line each:
//   url <chat URL>          once, when it listens (the engine's KVT_WA_CHAT_URL)
//   offered <reference>     each reference of a batch the phone offers, just before its
//                           "event offered" (codes rotate: a QR code shows any one of them)
//   event <happening>       registering, offered, scanned, paired, logged-in, connected, problem: …
//   scan ok | scan error: <text>   the answer to a scan
// It reads commands on standard input, one a line:
//   scan <QR text>          the simulated phone scans this QR code
//   quit                    ends it, as the end of input does
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>

#include "wa/phone_server.h"
#include "wa/test_ca.h"

namespace {

std::mutex outMu;

void say(const std::string& line) {
  std::lock_guard lk(outMu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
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
  wa::fakes::PhoneServer::Options opts;
  opts.tls = tls;
  // Six references, as the real server offers: the first code then shows for its full minute,
  // not the 20 s a shorter batch gives it, while a person (or a loaded test) reads it.
  opts.refs = {"2@fakeRefOne==",  "2@fakeRefTwo==", "2@fakeRefThree==",
               "2@fakeRefFour==", "2@fakeRefFive==", "2@fakeRefSix=="};
  opts.onHappening = [refs = opts.refs](const std::string& what) {
    if (what == "offered")
      for (const auto& ref : refs) say("offered " + ref);
    say("event " + what);
  };
  wa::fakes::PhoneServer server(std::move(opts));
  if (!protocolPath.empty() && !writePrivate(protocolPath, wa::fakes::protocolFileText(*server.facts()))) {
    std::fprintf(stderr, "fake_wa_server: cannot write %s: %s\n", protocolPath.c_str(), std::strerror(errno));
    return 1;
  }
  if (!caPath.empty() && !writePrivate(caPath, wa::fakes::TestCA::get().caPem)) {
    std::fprintf(stderr, "fake_wa_server: cannot write %s: %s\n", caPath.c_str(), std::strerror(errno));
    return 1;
  }
  say("url " + server.url());
  for (std::string line; std::getline(std::cin, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "quit") break;
    if (line.rfind("scan ", 0) == 0) {
      auto err = server.scan(line.substr(5));
      say(err ? "scan error: " + err.message() : "scan ok");
    } else if (!line.empty()) {
      say("unknown command");
    }
  }
  return 0;
}

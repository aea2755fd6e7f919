// A scripted stand-in for kvt-backend. Its folder comes from FAKE_ENGINE_DIR:
//   runs          run counter, raised at every start
//   script.N      the script of run N (else "script"): one command a line
//   read.N        every line this run read on its standard input
//   pid.N         this run's process id
// Commands: "send TEXT" writes TEXT and "\n"; "raw HEX" writes bytes; "exit CODE"; "sleep MS";
// "hang-on-eof" makes the end of input not end the run; "big N" writes an event "big" whose payload
// is N letters; "reqs N NAME ARGS" writes N requests NAME with the JSON ARGS (rid 1..N); "serve" reads and answers calls:
//   ch "exit"  ends at once with code args[0]     ch "hold"  answered only at "flush"
//   ch "flush" answers itself, then held calls newest first
//   ch "fail"  answers ok false with args[0]      ch "emit"  writes args[0] as a raw line
//   ch "req"   sends the request args[0] with args[1] (omitted when absent) and answers the
//              call with the shell's reply line
//   ch "file"  answers the text of the file args[0] of the folder, null when there is none
//   any other  answers {ch, args}
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

std::string dir;
int run = 0;
bool hang_on_eof = false;

std::string path(const std::string& name) { return dir + "/" + name; }

void out(const std::string& bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stdout);
  std::fflush(stdout);
}

void line(const json& v) { out(v.dump() + "\n"); }

std::string unhex(const std::string& hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return bytes;
}

[[noreturn]] void end_of_input() {
  while (hang_on_eof) std::this_thread::sleep_for(std::chrono::seconds(1));
  std::exit(0);
}

void serve() {
  std::ofstream record(path("read." + std::to_string(run)), std::ios::app);
  std::vector<json> held;
  std::map<uint64_t, json> waiting;  // rid -> call id
  uint64_t next_rid = 1;
  std::string text;
  while (std::getline(std::cin, text)) {
    record << text << "\n" << std::flush;
    json v = json::parse(text, nullptr, false);
    if (v.is_discarded() || !v.is_object()) continue;
    if (v.contains("rid")) {
      auto it = waiting.find(v["rid"].get<uint64_t>());
      if (it != waiting.end()) {
        line({{"id", it->second}, {"ok", true}, {"out", v}});
        waiting.erase(it);
      }
      continue;
    }
    json id = v.value("id", json());
    std::string ch = v.value("ch", "");
    json args = v.value("args", json::array());
    if (ch == "exit") {
      std::exit(args.empty() ? 0 : args[0].get<int>());
    } else if (ch == "hold") {
      held.push_back(v);
    } else if (ch == "flush") {
      line({{"id", id}, {"ok", true}, {"out", "flushed"}});
      for (auto it = held.rbegin(); it != held.rend(); ++it) {
        line({{"id", (*it)["id"]}, {"ok", true}, {"out", {{"ch", "hold"}, {"args", (*it)["args"]}}}});
      }
      held.clear();
    } else if (ch == "fail") {
      line({{"id", id}, {"ok", false}, {"error", args.at(0)}});
    } else if (ch == "emit") {
      out(args.at(0).get<std::string>() + "\n");
    } else if (ch == "file") {
      std::ifstream in(path(args.at(0).get<std::string>()));
      json text = nullptr;
      if (in) text = std::string(std::istreambuf_iterator<char>(in), {});
      line({{"id", id}, {"ok", true}, {"out", text}});
    } else if (ch == "req") {
      uint64_t rid = next_rid++;
      json request = {{"rid", rid}, {"req", args.at(0)}};
      if (args.size() > 1) request["args"] = args[1];
      waiting[rid] = id;
      line(request);
    } else {
      line({{"id", id}, {"ok", true}, {"out", {{"ch", ch}, {"args", args}}}});
    }
  }
  end_of_input();
}

}  // namespace

int main() {
  const char* d = std::getenv("FAKE_ENGINE_DIR");
  if (!d) return 3;
  dir = d;
  {
    std::ifstream in(path("runs"));
    in >> run;
  }
  ++run;
  std::ofstream(path("runs")) << run;
  std::ofstream(path("pid." + std::to_string(run))) << getpid();

  std::ifstream script(path("script." + std::to_string(run)));
  if (!script) script.open(path("script"));
  std::string cmd;
  while (std::getline(script, cmd)) {
    std::string word = cmd.substr(0, cmd.find(' '));
    std::string rest = cmd.size() > word.size() ? cmd.substr(word.size() + 1) : "";
    if (word == "send") out(rest + "\n");
    else if (word == "raw") out(unhex(rest));
    else if (word == "exit") return std::atoi(rest.c_str());
    else if (word == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
    else if (word == "hang-on-eof") hang_on_eof = true;
    else if (word == "big") out("{\"ev\":\"big\",\"p\":\"" + std::string(std::stoul(rest), 'x') + "\"}\n");
    else if (word == "reqs") {
      std::istringstream words(rest);
      size_t n = 0;
      std::string name, args;
      words >> n >> name;
      std::getline(words >> std::ws, args);
      std::string lines;
      for (size_t i = 1; i <= n; ++i) lines += json{{"rid", i}, {"req", name}, {"args", json::parse(args)}}.dump() + "\n";
      out(lines);
    }
    else if (word == "serve") serve();
  }
  // Without "serve": wait for the end of input, reading and recording nothing.
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  end_of_input();
}

#include "app/devhttp.h"


#include <httplib.h>
#include <malloc.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <thread>

#include "app/app.h"
#include "app/httplib_first_use.h"
#include "app/selftest.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "model/gemini.h"
#include "shop/catalog.h"
#include "shop/media.h"
#include "util/uuid.h"

namespace kvt {

namespace fs = std::filesystem;

// ---- event hub

std::shared_ptr<sseHub::Queue> sseHub::subscribe(size_t limit) {
  auto q = std::make_shared<Queue>();
  std::unique_lock lk(mu_);
  if (subs_.size() >= limit) {
    // Every stream looks at its reader once; those whose reader left end and unsubscribe.
    std::vector<std::pair<std::shared_ptr<Queue>, uint64_t>> asked;
    for (const auto& old : subs_) {
      asked.emplace_back(old, old->checksAsked.fetch_add(1) + 1);
      { std::lock_guard qlk(old->mu); }
      old->cv.notify_all();
    }
    checked_.wait_for(lk, kCheckWait, [&] {
      if (subs_.size() < limit) return true;
      for (const auto& [old, n] : asked)
        if (subs_.count(old) && old->checksDone.load() < n) return false;
      return true;
    });
    if (subs_.size() >= limit) return nullptr;
  }
  subs_.insert(q);
  return q;
}

void sseHub::unsubscribe(const std::shared_ptr<Queue>& q) {
  {
    std::lock_guard lk(mu_);
    subs_.erase(q);
  }
  checked_.notify_all();
}

void sseHub::checked() {
  { std::lock_guard lk(mu_); }
  checked_.notify_all();
}

size_t sseHub::subscribers() {
  std::lock_guard lk(mu_);
  return subs_.size();
}

void sseHub::emit(std::string_view name, const json& payload) {
  std::string data;
  try {
    auto enc = encodeJson(json{{"ev", std::string(name)}, {"p", payload}});
    if (enc.ok()) data = std::move(enc.value);
  } catch (...) {
  }
  std::lock_guard lk(mu_);
  for (const auto& q : subs_) {
    {
      std::lock_guard qlk(q->mu);
      if (q->events.size() >= kQueueCap) continue;
      q->events.push_back(data);
    }
    q->cv.notify_one();
  }
}

std::optional<std::string> sseHub::nextChunk(const std::shared_ptr<Queue>& q, Clock& clock,
                                            const std::function<bool()>& gone) {
  auto due = std::make_shared<bool>(false);  // guarded by q->mu
  auto timer = clock.afterFunc(kPingAfter, [q, due] {
    {
      std::lock_guard lk(q->mu);
      *due = true;
    }
    q->cv.notify_all();
  });
  std::optional<std::string> out;
  {
    std::unique_lock lk(q->mu);
    for (bool look = false;;) {
      if (!q->events.empty()) {
        out = "data: " + q->events.front() + "\n\n";
        q->events.pop_front();
        break;
      }
      if (*due) {
        out = ": ping\n\n";
        break;
      }
      const uint64_t asked = q->checksAsked.load();
      if (look || asked != q->checksDone.load()) {
        lk.unlock();
        const bool left = gone();
        // Gone from the hub before the answer, so that a waiting subscribe finds the room.
        if (left) unsubscribe(q);
        q->checksDone = asked;
        checked();
        lk.lock();
        if (left) break;
      }
      look = q->cv.wait_for(lk, std::chrono::milliseconds(200)) == std::cv_status::timeout;
    }
  }
  timer->stop();
  return out;
}

namespace {

// ---- demo shop

struct DemoProduct {
  const char *picture, *category, *name, *notes;
};

const DemoProduct kDemoProducts[] = {
    {"nevresim-lacivert-papatya", "Nevresim Takımı", "Lacivert Papatya",
     "lacivert zemin üzerinde beyaz papatyalar, sarı göbekli"},
    {"nevresim-pembe-papatya", "Nevresim Takımı", "Pembe Papatya",
     "pembe zemin üzerinde beyaz papatyalar, turuncu göbekli"},
    {"nevresim-gri-cizgili", "Nevresim Takımı", "Gri Çizgili", "açık gri zemin, koyu gri dikey kalın çizgiler"},
    {"nevresim-kirmizi-ekose", "Nevresim Takımı", "Kırmızı Ekose", "kırmızı ekose, bordo kareler ve krem ince çizgiler"},
    {"pike-mint-puantiye", "Pike Takımı", "Mint Puantiye", "mint yeşili zemin üzerinde beyaz puantiyeler"},
    {"pike-yesil-yaprak", "Pike Takımı", "Yeşil Yaprak", "krem zemin üzerinde dağınık yeşil yapraklar"},
    {"yorgan-mavi-yildiz", "Yorgan", "Mavi Yıldız", "açık mavi zemin üzerinde sarı yıldızlar"},
    {"ayakkabi-beyaz-kirmizi-serit", "Spor Ayakkabı", "Beyaz Sneaker Kırmızı Şerit",
     "beyaz gövdeli, yanında iki kırmızı şerit, beyaz taban, siyah bağcıklı spor ayakkabı"},
    {"ayakkabi-siyah-beyaz-serit", "Spor Ayakkabı", "Siyah Sneaker Beyaz Şerit",
     "siyah gövdeli, yanında iki beyaz şerit, beyaz taban spor ayakkabı"},
    {"kupa-kirmizi", "Kupa", "Kırmızı Seramik Kupa", "kırmızı, kulplu, düz seramik kupa"},
    {"kupa-beyaz", "Kupa", "Beyaz Seramik Kupa", "beyaz, kulplu, düz seramik kupa"},
};

struct DemoCategory {
  const char *category, *price, *sizes, *description;
};

const DemoCategory kDemoCategories[] = {
    {"Nevresim Takımı", "", "Tek kişilik 950 TL; Çift kişilik 1.250 TL",
     "Ranforce %100 pamuk; nevresim + çarşaf + 2 yastık kılıfı (tek kişilikte 1 yastık kılıfı)"},
    {"Pike Takımı", "", "Tek kişilik 750 TL; Çift kişilik 990 TL", "Pamuk pike + yastık kılıfları"},
    {"Yorgan", "", "Tek kişilik 1.100 TL; Çift kişilik 1.450 TL", "Mikrofiber dolgu, yıkanabilir"},
    {"Spor Ayakkabı", "1.450 TL", "36–44 numara", "Suni deri, kauçuk taban"},
    {"Kupa", "180 TL", "350 ml", "Bulaşık makinesinde yıkanabilir"},
};

const DemoCategory& demoCategory(const char* name) {
  for (const auto& c : kDemoCategories)
    if (std::strcmp(c.category, name) == 0) return c;
  return kDemoCategories[0];
}

struct DemoKnowledge {
  const char *kind, *title, *content;
};

const DemoKnowledge kDemoKnowledge[] = {
    {"bilgi", "Kargo", "Kargo tüm Türkiye'ye ücretsiz, 1–3 iş gününde teslim. Aras Kargo ile gönderiyoruz."},
    {"bilgi", "İade", "Ambalajı açılmamış ürünlerde 14 gün içinde iade kabul edilir."},
    {"kural", "Pazarlık", "İndirim veya pazarlık istenirse fiyat verme, ekip arkadaşına devret."},
    {"sss", "Kapıda ödeme var mı?", "Evet, kapıda nakit veya kartla ödeme yapabilirsiniz."},
};

std::string randomHex(size_t bytes) {
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : randomBytes(bytes)) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

}  // namespace

fs::path fixturesDir(const std::string& flag) {
  if (!flag.empty()) return flag;
  std::vector<fs::path> candidates = {fs::path("testdata") / "fixtures"};
  // Beside the program or in a folder above it: a build folder inside the source tree finds the
  // tree's pictures wherever the program is started from.
  fs::path dir = programDir();
  for (int up = 0; up < 5 && !dir.empty(); ++up, dir = dir.parent_path()) {
    candidates.push_back(dir / "testdata" / "fixtures");
    if (dir == dir.root_path()) break;
  }
  for (const auto& c : candidates) {
    std::error_code ec;
    if (fs::exists(fs::symlink_status(c / "katalog", ec))) return c;
  }
  return fs::path("testdata") / "fixtures";
}

// Installs the demo shop into an empty catalogue. The product and picture rows are written
// directly; picture fingerprints follow with the catalogue's own re-hash.
void seedDemo(const fs::path& fixtures) {
  if (!qAll("SELECT id FROM products LIMIT 1").empty()) return;
  for (const auto& p : kDemoProducts) {
    const auto& c = demoCategory(p.category);
    auto ins = qRun(
        "INSERT INTO products(category,name,sizes,price,description,visual_notes,out_of_stock,created_at) "
        "VALUES(?,?,?,?,?,?,?,?)",
        {p.category, p.name, c.sizes, c.price, c.description, p.notes,
         std::strcmp(p.name, "Pembe Papatya") == 0 ? 1 : 0, nowMs()});
    if (!ins.ok()) {
      logf("error", "deneme ürünü: %v", ins.err);
      continue;
    }
    auto added = addImages(ins.value.lastInsertRowid, {(fixtures / "katalog" / (std::string(p.picture) + ".jpg")).string()});
    if (!added.ok()) logf("error", "deneme görseli: %v", added.err);
  }
  if (auto price = importFile(fixtures / "fiyat-listesi.jpg"); price.ok())
    (void)qRun("INSERT OR REPLACE INTO assets(key,file) VALUES('price_list',?)", {price.value});
  for (const auto& k : kDemoKnowledge)
    (void)qRun("INSERT INTO knowledge(kind,title,content,active,created_at) VALUES(?,?,?,1,?)",
               {k.kind, k.title, k.content, nowMs()});
  json business = {
      {"name", "Di Zedivavu"},
      {"about",
       "Zeytinburnu'nda nevresim takımı, pike takımı, yorgan; ayrıca spor ayakkabı ve kupa satıyoruz. Instagram "
       "reklamlarından gelen müşterilere WhatsApp'tan satış yapıyoruz."},
      {"greeting", "Merhaba hoş geldiniz 😊"},
      {"tone", "samimi"},
      {"payments", "Kapıda ödeme (nakit/kart), havale/EFT"}};
  if (auto r = setSettings(json{{"business", business}}); !r.ok()) logf("error", "deneme ayarları: %v", r.err);
}

// Makes the test AI profile the only and active one, its key in the given store.
json selftestProfiles(SecretStore& secrets, const std::string& key) {
  Profile p;
  p.ID = "gemini-test";
  p.Type = "gemini";
  p.Name = "Gemini";
  auto model = getEnv("KVT_GEMINI_MODEL");
  p.Model = model && !model->empty() ? *model : "gemini-3.1-flash-lite";
  p.Caps = Caps{true, true, true, true};
  p.PriceIn = 0.25;
  p.PriceOut = 1.5;
  if (auto err = secrets.Set("profile:gemini-test", key)) logf("error", "deneme anahtarı: %v", err);
  auto r = setSettings(json{
      {"ai", {{"profiles", json::array({json(p)})}, {"active_profile", "gemini-test"}, {"chain", {"gemini-test"}}}}});
  if (!r.ok()) logf("error", "deneme profili: %v", r.err);
  return getSettingsMap()["ai"]["profiles"];
}

namespace {

// ---- access rules

bool sameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The page reaches the engine by the loopback address or by "localhost"; any other Host is a
// name that an outside site made point here.
bool hostAllowed(const std::string& host, int port) {
  std::string h = asciiLower(host), p = ":" + std::to_string(port);
  return h == "127.0.0.1" + p || h == "localhost" + p;
}

// The engine's own origin and the interface's development server: plain http on this machine.
bool originAllowed(const std::string& origin) {
  std::string o = asciiLower(origin);
  const std::string scheme = "http://";
  if (o.rfind(scheme, 0) != 0) return false;
  std::string rest = o.substr(scheme.size());
  std::string host = rest, port;
  if (auto colon = rest.find(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    if (!allDigits(port) || port.size() > 5) return false;
  }
  return host == "127.0.0.1" || host == "localhost";
}

bool isJsonType(const std::string& contentType) {
  std::string t = asciiLower(contentType.substr(0, contentType.find(';')));
  t.erase(0, t.find_first_not_of(" \t"));
  t.erase(t.find_last_not_of(" \t") + 1);
  return t == "application/json";
}

// A media name is a plain file name of the media folder itself.
bool mediaNameValid(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string("/\\\0", 3)) == std::string::npos;
}

std::string percentEncode(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Media are served by a fixed table of the types the engine stores, never by whatever the file
// name says: a stored .html or .svg must not run as a page in the engine's own origin.
const char* mediaType(const std::string& name) {
  static const std::pair<const char*, const char*> kTypes[] = {
      {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"png", "image/png"},  {"gif", "image/gif"},
      {"webp", "image/webp"}, {"ogg", "audio/ogg"},  {"opus", "audio/ogg"},
  };
  size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : asciiLower(name.substr(dot + 1));
  for (const auto& [e, type] : kTypes)
    if (ext == e) return type;
  return "application/octet-stream";
}

void refuse(httplib::Response& res, int status, const std::string& msg) {
  res.status = status;
  auto body = encodeJson(json{{"ok", false}, {"error", msg}});
  res.set_content((body.ok() ? body.value : std::string("{}")) + "\n", "application/json");
}

constexpr size_t kMaxBody = 64u << 20;  // as the shell link's longest line
constexpr size_t kMaxStreams = 16;  // so that open streams always leave workers for /api
// Each open event stream holds a worker; the rest serve one owner's browser, which asks for a
// handful of calls at a time.
constexpr size_t kWorkers = kMaxStreams + 8;
// After an answer this large the freed memory of building it goes back to the system.
constexpr size_t kTrimAfter = 1u << 20;

// A refusal after which the connection is closed (its request may not have been read whole).
void refuseAndClose(httplib::Response& res, int status, const std::string& msg) {
  refuse(res, status, msg);
  res.set_header("Connection", "close");
}

void printErr(const std::string& s) {
  std::string line = s + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Result<ApiCall> readApiBody(std::string_view text) {
  if (!jsonDepthOk(text)) return jsonTooDeep();
  ApiCall c;
  if (auto body = decodeJson(text); body.ok() && body.value.is_object()) {
    if (auto it = body.value.find("ch"); it != body.value.end() && it->is_string()) c.ch = it->get<std::string>();
    if (auto it = body.value.find("args"); it != body.value.end() && it->is_array()) c.args.assign(it->begin(), it->end());
  }
  return c;
}

// ---- connections

// Named, not anonymous: the server object below holds these types.
namespace devconn {

using SteadyTime = std::chrono::steady_clock::time_point;

// How long a connection may take: a fresh one to start its first request, a kept-alive one to
// start its next, a request to deliver its headers and then its body. A connection that only
// waits for its next request holds no worker: it is parked until it has something to read.
constexpr std::chrono::seconds kFirstRequestWait{5};
constexpr std::chrono::seconds kKeepAliveWait{2};
constexpr std::chrono::seconds kHeaderReadLimit{3};
constexpr std::chrono::seconds kBodyReadLimit{60};
constexpr std::chrono::seconds kWriteWait{5};
constexpr size_t kMaxParked = 4096;

int msUntil(SteadyTime t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - std::chrono::steady_clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool pollFor(int fd, short events, int ms) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void closeSocket(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

// One connection's socket: reads stop at the request's deadline, whatever pace the bytes come at.
class DeadlineStream final : public httplib::Stream {
 public:
  DeadlineStream(int fd, SteadyTime readBy) : fd_(fd), readBy_(readBy) {}
  void readsUntil(SteadyTime t) { readBy_ = t; }
  void extendReadsTo(SteadyTime t) { readBy_ = std::max(readBy_, t); }

  bool is_readable() const override { return pos_ < len_ || pollFor(fd_, POLLIN, msUntil(readBy_)); }
  bool is_writable() const override {
    if (!pollFor(fd_, POLLOUT, static_cast<int>(std::chrono::milliseconds(kWriteWait).count()))) return false;
    // A reader that closed its end shows as readable with nothing to read.
    if (pollFor(fd_, POLLIN, 0)) {
      char c;
      ssize_t n = ::recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return false;
    }
    return true;
  }
  ssize_t read(char* ptr, size_t size) override {
    if (pos_ == len_) {
      if (std::chrono::steady_clock::now() >= readBy_ || !pollFor(fd_, POLLIN, msUntil(readBy_))) return -1;
      ssize_t n;
      do n = ::recv(fd_, buf_, sizeof buf_, 0);
      while (n < 0 && errno == EINTR);
      if (n <= 0) return n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    if (!pollFor(fd_, POLLOUT, static_cast<int>(std::chrono::milliseconds(kWriteWait).count()))) return -1;
    ssize_t n;
    do n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    while (n < 0 && errno == EINTR);
    return n;
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override { address(true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address(false, ip, port); }
  socket_t socket() const override { return fd_; }
  // Bytes of the next request that arrived with this one.
  bool holdsMore() const { return pos_ < len_; }

 private:
  void address(bool remote, std::string& ip, int& port) const {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    int r = remote ? ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len)
                   : ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET) return;
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    ip = text;
    port = ntohs(a.sin_port);
  }
  int fd_;
  SteadyTime readBy_;
  char buf_[4096];
  size_t pos_ = 0, len_ = 0;
};

// The request being read on this worker, so the routing step can give its body more time.
thread_local DeadlineStream* tCurrentStream = nullptr;

// Connections waiting for their next request, watched by one thread; a readable one goes to a
// worker, one that stays silent past its wait is closed.
class ConnectionPark {
 public:
  explicit ConnectionPark(std::function<bool(int)> dispatch) : dispatch_(std::move(dispatch)) {
    // Non-blocking: a full pipe already holds a wake-up, and a write never waits under the lock.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~ConnectionPark() { stop(); }
  ConnectionPark(const ConnectionPark&) = delete;
  ConnectionPark& operator=(const ConnectionPark&) = delete;

  void park(int fd, std::chrono::seconds wait) {
    {
      std::lock_guard lk(mu_);
      if (!stopped_ && parked_.size() < kMaxParked && wake_[1] >= 0) {
        parked_.push_back({fd, std::chrono::steady_clock::now() + wait});
        wakeUp();
        return;
      }
    }
    closeSocket(fd);
  }
  // Closes what is parked; later connections are closed at once. Dispatching has ended when
  // this returns.
  void stop() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      for (const auto& p : parked_) closeSocket(p.fd);
      parked_.clear();
      wakeUp();
    }
    if (thread_.joinable()) thread_.join();
    for (int& fd : wake_)
      if (fd >= 0) ::close(fd), fd = -1;
  }

 private:
  struct Parked {
    int fd;
    SteadyTime until;
  };
  void wakeUp() {
    char c = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &c, 1);
  }
  void run() {
    std::vector<pollfd> fds;
    for (;;) {
      fds.clear();
      fds.push_back({wake_[0], POLLIN, 0});
      int wait = 60'000;
      {
        std::lock_guard lk(mu_);
        if (stopped_) return;
        for (const auto& p : parked_) {
          fds.push_back({p.fd, POLLIN, 0});
          wait = std::min(wait, msUntil(p.until));
        }
      }
      int n = ::poll(fds.data(), fds.size(), wait);
      if (n < 0 && errno != EINTR) return;
      if (fds[0].revents & POLLIN) {
        char drain[512];
        while (::read(wake_[0], drain, sizeof drain) > 0) {
        }
      }
      std::lock_guard lk(mu_);
      if (stopped_) return;
      // Only this thread removes entries and park() only appends, so the first entries are
      // still the ones polled, in their order.
      auto now = std::chrono::steady_clock::now();
      size_t kept = 0;
      for (size_t i = 0; i < parked_.size(); ++i) {
        const Parked p = parked_[i];
        bool polled = i + 1 < fds.size();
        if (polled && fds[i + 1].revents != 0) {
          if (!dispatch_(p.fd)) closeSocket(p.fd);
        } else if (p.until <= now) {
          closeSocket(p.fd);
        } else {
          parked_[kept++] = p;
        }
      }
      parked_.resize(kept);
    }
  }

  std::function<bool(int)> dispatch_;
  std::mutex mu_;
  std::vector<Parked> parked_;
  bool stopped_ = false;
  int wake_[2] = {-1, -1};
  std::thread thread_;
};

// The library's server with the connection loop above: each request gets a worker only once
// it has bytes to read and must be read whole within its deadline.
class BoundedServer final : public httplib::Server {
 public:
  ~BoundedServer() override { park_.stop(); }
  // After binding: the library listens with a queue of five, so a burst of connections waits
  // for the kernel's retransmissions (seconds) although the server would take them at once.
  void widenBacklog() {
    socket_t sock = svr_sock_;
    if (sock != INVALID_SOCKET) ::listen(sock, 512);
  }
  // Before listening, once the workers are chosen: keeps the queue they serve, for the park.
  void keepWorkerQueue() {
    auto make = new_task_queue;
    new_task_queue = [this, make] {
      httplib::TaskQueue* q = make ? make() : new httplib::ThreadPool(CPPHTTPLIB_THREAD_POOL_COUNT);
      queue_.store(q);
      return q;
    };
  }
  // Before the library's own stop, so nothing is handed to the workers once they end.
  void stopConnections() { park_.stop(); }

 private:
  bool process_and_close_socket(socket_t sock) override {
    // A fresh connection with nothing to read yet waits in the park, not on a worker.
    if (!pollFor(sock, POLLIN, 0)) {
      park_.park(sock, kFirstRequestWait);
      return true;
    }
    serve(sock);
    return true;
  }
  void serve(int sock) {
    DeadlineStream strm(sock, std::chrono::steady_clock::now());
    for (;;) {
      strm.readsUntil(std::chrono::steady_clock::now() + kHeaderReadLimit);
      tCurrentStream = &strm;
      bool closed = false;
      bool stopping = svr_sock_ == INVALID_SOCKET;
      bool ok = process_request(strm, stopping, closed, nullptr);
      tCurrentStream = nullptr;
      if (!ok || closed || stopping) break;
      // Pipelined bytes of the next request are read on at once; a silent connection is parked.
      if (strm.holdsMore()) continue;
      park_.park(sock, kKeepAliveWait);
      return;
    }
    closeSocket(sock);
  }
  bool dispatch(int fd) {
    httplib::TaskQueue* q = queue_.load();
    if (!q) return false;
    q->enqueue([this, fd] { serve(fd); });
    return true;
  }

  std::atomic<httplib::TaskQueue*> queue_{nullptr};
  ConnectionPark park_{[this](int fd) { return dispatch(fd); }};
};

}  // namespace devconn

using namespace devconn;

// ---- the server

struct DevServer::Impl {
  Handler call;
  std::shared_ptr<sseHub> hub;
  std::string token;
  Clock* clock;
  int bound = -1;
  fs::path media;
  std::unique_ptr<BoundedServer> svr = std::make_unique<BoundedServer>();

  Impl(Handler c, std::shared_ptr<sseHub> h, std::string t, Clock& cl)
      : call(std::move(c)), hub(std::move(h)), token(std::move(t)), clock(&cl) {
    svr->new_task_queue = [] { return new httplib::ThreadPool(kWorkers); };
    svr->set_payload_max_length(kMaxBody);
    svr->set_tcp_nodelay(true);  // headers and body go out in separate writes
    // The library's default also sets SO_REUSEPORT, which would let a second process share the
    // port instead of failing to listen.
    svr->set_socket_options([](int sock) { reuseAddress(sock); });
    svr->set_file_request_handler([](const httplib::Request& req, httplib::Response& res) {
      res.headers.erase("Content-Type");
      res.set_header("Content-Type", mediaType(req.path));
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("Content-Security-Policy", "default-src 'none'; sandbox");
    });

    svr->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      using HR = httplib::Server::HandlerResponse;
      // The page is on the same machine: compressing an answer costs far more time than the
      // loopback takes to carry it (the library's Brotli runs at its slowest level).
      const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
      // The headers are in; the body gets a deadline of its own.
      if (tCurrentStream) tCurrentStream->extendReadsTo(std::chrono::steady_clock::now() + kBodyReadLimit);
      try {
        if (!hostAllowed(req.get_header_value("Host"), bound)) {
          refuse(res, 403, "geçersiz Host başlığı");
          return HR::Handled;
        }
        if (req.has_header("Origin")) {
          std::string origin = req.get_header_value("Origin");
          if (!originAllowed(origin)) {
            refuse(res, 403, "bu kaynaktan erişime izin yok");
            return HR::Handled;
          }
          res.set_header("Access-Control-Allow-Origin", origin);
          res.set_header("Vary", "Origin");
        }
        const std::string& path = req.path;
        bool isApi = path == "/api", isEvents = path == "/events", isMedia = path.rfind("/m/", 0) == 0;
        if (!isApi && !isEvents && !isMedia) {
          res.status = 404;
          return HR::Handled;
        }
        res.set_header("Access-Control-Allow-Headers", "content-type, x-kvt-token");
        if (isApi && req.method == "OPTIONS") {
          res.status = 200;
          return HR::Handled;
        }
        std::string given = req.get_header_value("X-Kvt-Token");
        if (given.empty() && !isApi) given = req.get_param_value("token");
        if (!sameToken(given, token)) {
          refuse(res, 401, "erişim anahtarı eksik ya da yanlış");
          return HR::Handled;
        }

        if (isApi) {
          if (req.method != "POST") {
            res.set_header("Allow", "POST, OPTIONS");
            refuse(res, 405, "yalnız POST kabul edilir");
            return HR::Handled;
          }
          if (!isJsonType(req.get_header_value("Content-Type"))) {
            refuse(res, 415, "gövde JSON olmalı");
            return HR::Handled;
          }
          return HR::Unhandled;  // the body is read after this handler
        }

        if (isEvents) {
          auto q = hub->subscribe(kMaxStreams);
          if (!q) {
            refuseAndClose(res, 503, "çok fazla açık olay akışı");
            return HR::Handled;
          }
          res.status = 200;
          // The connection is the HTTP library's: the stream learns that its reader left from the
          // sink (a write that fails, a socket that is no longer writable or was closed).
          res.set_chunked_content_provider(
              "text/event-stream",
              [hub = hub, q, clock = clock](size_t, httplib::DataSink& sink) {
                auto chunk = hub->nextChunk(q, *clock, [&sink] { return !sink.is_writable(); });
                if (chunk && sink.write(chunk->data(), chunk->size())) return true;
                hub->unsubscribe(q);  // room for a new stream before the library lets go
                return false;
              },
              [hub = hub, q](bool) { hub->unsubscribe(q); });
          return HR::Handled;
        }

        // Media: checked here, then served by the static-file handler of the mount point. Only the
        // last path element names the file.
        std::string rest = path.substr(3);
        while (!rest.empty() && (rest.back() == '/' || rest.back() == '\\')) rest.pop_back();
        size_t sep = rest.find_last_of("/\\");
        std::string name = sep == std::string::npos ? rest : rest.substr(sep + 1);
        if (!mediaNameValid(name)) {
          refuse(res, 400, "geçersiz medya adı");
          return HR::Handled;
        }
        std::error_code ec;
        if (!fs::is_regular_file(fs::symlink_status(media / name, ec))) {
          res.status = 404;
          return HR::Handled;
        }
        if (name != path.substr(3)) {
          // The mount point would look in a sub-folder: send the browser to the plain name.
          std::string to = "/m/" + percentEncode(name);
          if (req.has_param("token")) to += "?token=" + percentEncode(req.get_param_value("token"));
          res.set_redirect(to, 308);
          return HR::Handled;
        }
        return HR::Unhandled;
      } catch (const std::exception& e) {
        refuse(res, 500, std::string("iç hata: ") + e.what());
        return HR::Handled;
      } catch (...) {
        refuse(res, 500, "iç hata: bilinmeyen hata");
        return HR::Handled;
      }
    });

    svr->Post("/api", [call = call](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      try {
        if (req.get_header_value<uint64_t>("Content-Length") > kMaxBody) {
          refuseAndClose(res, 413, "istek gövdesi çok büyük");
          return;
        }
        // Read here rather than by the server, so that the cap holds for every transfer form
        // (the server caps only bodies with a declared length).
        std::string text;
        bool over = false;
        bool read = reader([&](const char* data, size_t n) {
          if (n > kMaxBody - text.size()) {
            over = true;
            return false;
          }
          text.append(data, n);
          return true;
        });
        if (over) {
          refuseAndClose(res, 413, "istek gövdesi çok büyük");
          return;
        }
        if (!read) {
          refuseAndClose(res, 400, "istek gövdesi okunamadı");
          return;
        }
        auto body = readApiBody(text);
        if (!body.ok()) {
          refuse(res, 400, body.err.message());
          return;
        }
        Error failed;
        {
          auto r = safeCall(call, body.value.ch, body.value.args);
          if (r.ok()) {
            auto enc = encodeJson(json{{"ok", true}, {"out", std::move(r.value)}});
            if (enc.ok()) {
              enc.value += "\n";
              res.status = 200;
              res.body = std::move(enc.value);  // a large answer is not copied
              res.set_header("Content-Type", "application/json");
            } else {
              failed = enc.err;
            }
          } else {
            failed = r.err;
          }
        }
        if (failed) {
          refuse(res, 500, failed.message());
          return;
        }
        // The answer's values are freed by now; without this each worker's arena would keep the
        // peak of the largest answer it ever built.
        if (res.body.size() >= kTrimAfter) malloc_trim(0);
      } catch (const std::exception& e) {
        refuse(res, 500, std::string("iç hata: ") + e.what());
      }
    });
  }
};

DevServer::DevServer(Handler call, std::shared_ptr<sseHub> hub, std::string token, Clock& clock)
    : impl_(std::make_unique<Impl>(std::move(call), std::move(hub), std::move(token), clock)) {}

DevServer::~DevServer() = default;

int DevServer::bind(int port) {
  auto& svr = impl_->svr;
  impl_->bound = port == 0 ? svr->bind_to_any_port("127.0.0.1") : (svr->bind_to_port("127.0.0.1", port) ? port : -1);
  if (impl_->bound > 0) svr->widenBacklog();
  return impl_->bound;
}

bool DevServer::mountMedia(const fs::path& media) {
  impl_->media = media;
  return impl_->svr->set_mount_point("/m/", media.string());
}

bool DevServer::serve() {
  httplibFirstUse();  // before the workers start
  impl_->svr->keepWorkerQueue();
  return impl_->svr->listen_after_bind();
}

void DevServer::stop() {
  impl_->svr->stopConnections();
  impl_->svr->stop();
}

int runHTTP(const fs::path& dataDir, const std::string& address, bool seed, const std::string& fixtures) {
  const std::string prefix = "127.0.0.1:";
  if (address.rfind(prefix, 0) != 0) {
    printErr("yalnız 127.0.0.1 kabul edilir");
    return 2;
  }
  std::string portText = address.substr(prefix.size());
  int port = -1;
  if (allDigits(portText) && portText.size() <= 5) std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (port < 0 || port > 65535) {
    printErr("listen tcp: address " + address + ": invalid port");
    return 1;
  }

  // A few allocator arenas for all workers instead of one per worker, each keeping its peak.
  mallopt(M_ARENA_MAX, 2);
  auto hub = std::make_shared<sseHub>();
  auto secrets = std::make_shared<memSecrets>();
  EmitFn emit = [hub](std::string_view name, const json& p) { hub->emit(name, p); };
  Clock* clock = &RealClock::instance();
  auto made = newApp(dataDir, secrets, std::make_shared<noDialogs>(), std::make_shared<geminiModel>(), emit, clock);
  if (!made.ok()) {
    printErr(made.err.message());
    return 1;
  }
  auto app = made.value;
  if (auto err = app->wa->Init(dataDir)) logf("error", "WhatsApp deposu: %v", err);

  if (seed) {
    seedDemo(fixturesDir(fixtures));
    if (auto key = getEnv("GEMINI_API_KEY"); key && !key->empty()) selftestProfiles(*secrets, *key);
  }

  std::string token;
  if (auto t = getEnv("KVT_HTTP_TOKEN"); t && !t->empty()) token = *t;
  else token = randomHex(32);

  DevServer server([app](const std::string& ch, const std::vector<json>& args) { return app->Handle(ch, args); }, hub,
                   token, *clock);
  errno = 0;
  int bound = server.bind(port);
  if (bound <= 0) {
    std::string why = errno ? std::string(": ") + std::strerror(errno) : std::string();
    printErr("listen tcp " + address + ": bind" + why);
    return 1;
  }
  const fs::path media = mediaDir();
  if (!server.mountMedia(media)) {
    printErr("medya klasörü sunulamıyor: " + media.string());
    return 1;
  }

  std::string addr = "127.0.0.1:" + std::to_string(bound);
  logf("info", "geliştirme HTTP'si: http://%s", addr);
  // The token goes to standard error only, never to the log table.
  printErr("erişim anahtarı: " + token + " (arayüz adresine ekleyin: ?motor=http://" + addr + "&token=" + token +
           ")");

  if (!server.serve()) {
    printErr("listen tcp " + addr + ": sunucu durdu");
    return 1;
  }
  return 0;
}

}  // namespace kvt

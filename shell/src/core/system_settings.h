// The engine's "system" settings applied to the machine: the start-at-login entry and a request
// that keeps the PC from sleeping while it is idle.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

namespace shell {

inline constexpr const char* kAutostartFailedPrefix = "[kabuk] açılışta başlama ayarlanamadı: ";
inline constexpr const char* kInhibitFailedPrefix = "[kabuk] uyku engellenemedi: ";

struct AutostartBackend {
  virtual ~AutostartBackend() = default;
  // Creates (or rewrites) or removes the entry; nullopt on success, else the error text.
  virtual std::optional<std::string> set_enabled(bool on) = 0;
};

// A held keep-awake request; destroying it releases the request.
struct KeepAwakeRequest {
  virtual ~KeepAwakeRequest() = default;
};

struct PowerBackend {
  virtual ~PowerBackend() = default;
  // The request, giving the reason the system may show, or the error text.
  virtual std::variant<std::unique_ptr<KeepAwakeRequest>, std::string> keep_awake(const std::string& why) = 0;
};

class SystemSettings {
 public:
  SystemSettings(std::shared_ptr<AutostartBackend> autostart, std::shared_ptr<PowerBackend> power,
                 std::function<void(const std::string&)> log, std::string why)
      : autostart_(std::move(autostart)), power_(std::move(power)), log_(std::move(log)), why_(std::move(why)) {}

  // Every failure is logged and swallowed. Only the JSON value true counts as on. The entry
  // is never touched while KVT_NO_AUTOSTART exists in the environment, whatever its value.
  void apply(const nlohmann::json& system);

  bool keeping_awake();

  // The keep-awake reason in another language: a held request is taken anew with it (the new
  // one before the old is let go, so the machine is never left free to sleep in between).
  void set_reason(std::string why);

 private:
  std::shared_ptr<AutostartBackend> autostart_;
  std::shared_ptr<PowerBackend> power_;
  std::function<void(const std::string&)> log_;
  std::mutex keep_awake_mu_;
  std::string why_;
  std::unique_ptr<KeepAwakeRequest> keep_awake_;
};

}  // namespace shell

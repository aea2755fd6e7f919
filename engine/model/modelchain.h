// Every model call of the agent: fail-over over the profiles' chain with rests by kind of
// failure, the backup notice and event, usage rows with their cost; and the model catalogue.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/secrets.h"
#include "base/settings.h"
#include "model/models.h"
#include "util/error.h"

namespace kvt {

using EmitFn = std::function<void(std::string_view name, const json& payload)>;

// The payload of the error for a profile whose API key cannot be read.
struct KeyMissing {
  std::string name;
};
Error keyMissingErr(const std::string& profileName);

// How long a failing profile rests; zero means the error is not answered by another profile.
std::chrono::milliseconds failoverPause(const Error& err);

// Writes the usage row of one successful call.
void recordUsage(const std::string& purpose, const Profile& p, const ChatResp& resp, int64_t atMs);

class ModelChain {
 public:
  struct Deps {
    std::shared_ptr<Model> model;
    std::shared_ptr<SecretStore> secrets;
    std::function<int64_t()> now;                          // Unix ms
    EmitFn emit;                                           // may be empty
    std::function<void(const std::string& text)> notifyOwner;  // may be empty
    std::chrono::milliseconds callTimeout{120000};
  };
  explicit ModelChain(Deps d) : d_(std::move(d)) {}

  Result<ChatResp> callModel(const SystemText& system, const std::vector<Msg>& msgs,
                             const std::vector<ToolDef>& tools, const Profile& requested, const std::string& purpose);
  Result<ChatResp> callOnce(const SystemText& system, const std::vector<Msg>& msgs,
                            const std::vector<ToolDef>& tools, const Profile& p, const std::string& purpose);
  json aiChainStatus();

 private:
  void noteBackup(bool backup, const Error& lastErr, const Profile& answered, const Profile& requested);

  Deps d_;
  std::mutex cdMu_;
  std::map<std::string, int64_t> cooldown_;
  bool onBackup_ = false;
};

// ---- model catalogue

struct PriceStep {
  std::string From;  // YYYY-MM-DD
  double In = 0, Out = 0;
};

struct ModelInfo {
  std::string ID, Tier, Name, Note;
  double In = 0, Out = 0, AudioIn = 0;
  std::vector<PriceStep> Steps;
  bool Recommended = false, Preview = false;
  std::string Deprecated;
  bool FreeTier = false;

  // (input, output) USD per million tokens at a point in time (local calendar day).
  std::pair<double, double> priceAt(int64_t ms) const;
};

const std::vector<ModelInfo>& modelCatalog();
const ModelInfo* findModel(const std::string& id);
std::pair<double, double> profilePrice(int64_t ms, const Profile& p);
json modelCatalogInfo();

}  // namespace kvt

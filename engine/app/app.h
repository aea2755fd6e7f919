// The engine's root object and its start-up.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/agent.h"
#include "base/channels.h"
#include "base/json.h"
#include "base/link.h"
#include "base/secrets.h"
#include "base/version.h"
#include "model/modelchain.h"
#include "util/clock.h"
#include "util/error.h"
#include "whatsapp/wa.h"

namespace kvt {

class Model;

struct App : ChannelTable {
  std::filesystem::path dataDir;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<Model> model;
  std::shared_ptr<WA> wa;
  // What the agent and the channels send through: the bridge, or a test's own messenger.
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<Agent> agent;
  // Every model call goes through the chain (fail-over, rests, usage).
  std::shared_ptr<ModelChain> chain;
  // Copies one picture into the media folder and attaches it to a product.
  std::function<Error(int64_t productId, const std::filesystem::path& file)> attachImage;
  // Test-chat histories by "<sandbox>:<profile id>".
  std::mutex sbMu;
  std::map<std::string, std::vector<Msg>> sandboxes;

  Result<json> testSend(const std::string& sandbox, const std::string& profileId, const std::string& text,
                        const std::string& imagePath, const std::string& audioPath);

  // Fills the channel table; opens nothing and runs no handler.
  void registerChannels();
  Result<json> Handle(const std::string& ch, const std::vector<json>& args);
  std::vector<std::string> Channels() const;
  void registerAIChannels();
  // Emits "system" with the stored system settings.
  void systemAppliedEvent();
};

// Channels whose areas are still being built answer this until they land.
ChannelHandler notYet(const std::string& name);

// backup:export, backup:import (app/backup.cpp).
void registerBackup(App& app);
// Catalogue, knowledge, conversation, order, usage and counter channels (app/handlers_shop.cpp).
void registerShopChannels(App& app);

// All orders, newest first, with `items` decoded; answered pre-encoded (see preEncodedJson).
Result<json> listOrders();
// The catalogue as "products:list" answers it: every product with its pictures under "images";
// answered pre-encoded.
Result<json> listProducts();
// Unix ms of today's local midnight.
int64_t startOfToday();

Result<std::shared_ptr<App>> newApp(const std::filesystem::path& dataDir, std::shared_ptr<SecretStore> secrets,
                                    std::shared_ptr<Dialogs> dialogs, std::shared_ptr<Model> model, EmitFn emit,
                                    Clock* clock, std::shared_ptr<Messenger> messenger = nullptr);

std::filesystem::path defaultDataDir();

// The default run mode; returns when standard input ends. Exits the process with 1 when
// start-up fails.
void runStdio(const std::filesystem::path& dataDir);

// The program: flags, mode choice; returns the exit code.
int engineMain(int argc, char** argv);

}  // namespace kvt

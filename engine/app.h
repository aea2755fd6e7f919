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

#include "agent.h"
#include "json.h"
#include "link.h"
#include "modelchain.h"
#include "secrets.h"
#include "util/clock.h"
#include "util/error.h"
#include "version.h"
#include "wa.h"

namespace kvt {

class Model;

using ChannelHandler = std::function<Result<json>(const std::vector<json>& args)>;

struct App {
  std::filesystem::path dataDir;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<Model> model;
  std::shared_ptr<Dialogs> dialogs;
  std::shared_ptr<WA> wa;
  // What the agent and the channels send through: the bridge, or a test's own messenger.
  std::shared_ptr<Messenger> messenger;
  std::shared_ptr<Agent> agent;
  // Every model call goes through the chain (fail-over, rests, usage).
  std::shared_ptr<ModelChain> chain;
  EmitFn emit;
  // Copies one picture into the media folder and attaches it to a product.
  std::function<Error(int64_t productId, const std::filesystem::path& file)> attachImage;
  std::unordered_map<std::string, ChannelHandler> H;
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

  void on(const std::string& name, ChannelHandler h) { H[name] = std::move(h); }
};

// Channels whose areas are still being built answer this until they land.
ChannelHandler notYet(const std::string& name);

// The channel registrations of the appointment and document areas.
void registerAppointments(App& app);
void registerDocs(App& app);
// backup:export, backup:import (engine/backup.cpp); customers:list, customers:export
// (engine/customers.cpp); orders:export (engine/excel_export.cpp).
void registerBackup(App& app);
void registerCustomers(App& app);
void registerOrderExport(App& app);
// Catalogue, knowledge, conversation, order, usage and counter channels (engine/handlers_shop.cpp).
void registerShopChannels(App& app);

// Writes one product from a record object; answers its id.
Result<int64_t> saveProduct(const json& rec);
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

// Runs fn; a crash inside it is stopped and logged as "<place>: <crash>".
void recoverLog(const std::string& place, const std::function<void()>& fn);

// The program: flags, mode choice; returns the exit code.
int engineMain(int argc, char** argv);

}  // namespace kvt

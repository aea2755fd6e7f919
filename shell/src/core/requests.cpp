/*
 * Answers the engine's secret and dialog requests. handle_shell_request runs on a pool thread and
 * has answer_shell_request choose the branch by req; the result becomes one reply line carrying
 * the same rid. Arguments of the wrong type count as missing rather than as errors. Secret
 * branches go through entry_error before they touch the store, and dialog branches share
 * app.dialog_open so that one dialog is shown at a time.
 */
#include "requests.h"

#include "text.h"
#include "translate.h"

namespace shell {

namespace {

// Callers must return on an error: a nullopt here is also what guarantees that app.secrets is not
// null.
std::optional<std::string> entry_error(ShellApp& app, const std::string& name) {
  if (!app.secrets) return std::string(kNoStoreInstalled);
  return app.secrets->entry_error(name);
}

CallResult set_secret(ShellApp& app, const std::string& name, const json& args) {
  std::optional<std::string> value;
  if (args.is_array() && args.size() >= 2 && args[1].is_string()) value = args[1].get<std::string>();
  if (auto err = entry_error(app, name)) return CallResult::failure(*err);
  // An empty, missing or non-text value deletes the entry. Removing one that does not exist counts
  // as success, so clearing twice is fine.
  if (value && !value->empty()) {
    SecretOutcome r = app.secrets->store(name, *value);
    if (r.status != SecretStatus::ok) return CallResult::failure(kStoreUnusablePrefix + r.text);
  } else {
    SecretOutcome r = app.secrets->remove(name);
    if (r.status == SecretStatus::failed) return CallResult::failure(r.text);
  }
  return CallResult::value(nullptr);
}

// Holds the one dialog place for as long as a dialog is shown.
class DialogTurn {
 public:
  // exchange returns the old value, so of two threads arriving together one sees false and owns
  // the place.
  explicit DialogTurn(std::atomic<bool>& open) : open_(open), mine_(!open.exchange(true)) {}
  ~DialogTurn() {
    // A refused turn must leave the flag set, as it belongs to the dialog still open.
    if (mine_) open_ = false;
  }
  DialogTurn(const DialogTurn&) = delete;
  DialogTurn& operator=(const DialogTurn&) = delete;
  bool mine() const { return mine_; }

 private:
  std::atomic<bool>& open_;
  const bool mine_;
};

json paths_to_json(const std::vector<std::string>& paths) {
  json out = json::array();
  // Paths are raw system bytes, while JSON text must be UTF-8.
  for (const auto& p : paths) out.push_back(to_text_lossy(p));
  return out;
}

}  // namespace

std::vector<FileFilter> parse_filters(const json& options, std::string_view lang) {
  std::vector<FileFilter> filters;
  if (!options.is_object()) return filters;
  auto it = options.find("filters");
  if (it == options.end() || !it->is_array()) return filters;
  for (const json& el : *it) {
    FileFilter f;
    if (el.is_object()) {
      if (auto n = el.find("name"); n != el.end() && n->is_string()) f.name = shell_text(lang, n->get<std::string>());
      if (auto e = el.find("extensions"); e != el.end() && e->is_array()) {
        for (const json& x : *e) {
          if (x.is_string()) f.extensions.push_back(x.get<std::string>());
        }
      }
    }
    // An element that is not an object still adds an empty filter: [{"extensions": ["png", 5]}, 7]
    // gives two filters, the first with png alone.
    filters.push_back(std::move(f));
  }
  return filters;
}

CallResult read_secret(ShellApp& app, const std::string& name) {
  if (auto err = entry_error(app, name)) return CallResult::failure(*err);
  SecretOutcome r = app.secrets->read(name);
  switch (r.status) {
    case SecretStatus::ok: return CallResult::value(r.text);
    case SecretStatus::not_found: return CallResult::value("");
    case SecretStatus::failed: break;
  }
  return CallResult::failure(kStoreReadFailedPrefix + r.text);
}

CallResult answer_shell_request(ShellApp& app, const std::string& req, const json& args) {
  const json first = args.is_array() && !args.empty() ? args[0] : json(nullptr);
  const std::string name = first.is_string() ? first.get<std::string>() : std::string();
  const std::string lang = app.page_lang ? app.page_lang() : std::string("tr");

  if (req == "secret:get") return read_secret(app, name);
  if (req == "secret:has") {
    CallResult r = read_secret(app, name);
    // A store that cannot be read answers false here, where secret:get reports the error.
    return CallResult::value(r.ok && r.out.is_string() && !r.out.get<std::string>().empty());
  }
  if (req == "secret:set") return set_secret(app, name, args);
  if (req == "dialog:open") {
    const json* multiple = first.is_object() && first.contains("multiple") ? &first["multiple"] : nullptr;
    bool many = multiple && multiple->is_boolean() && multiple->get<bool>();
    if (!app.dialogs) return CallResult::value(nullptr);
    // Lives until the branch returns, which keeps the place taken while open blocks.
    DialogTurn turn(app.dialog_open);
    if (!turn.mine()) return CallResult::failure(kDialogAlreadyOpen);
    auto chosen = app.dialogs->open(many, parse_filters(first, lang));
    if (!chosen) return CallResult::value(nullptr);
    if (!many) {
      // Items that are not local paths are left out, so the list can be empty, and resize would
      // then invent an empty path.
      if (chosen->empty()) return CallResult::value(nullptr);
      chosen->resize(1);
    }
    return CallResult::value(paths_to_json(*chosen));
  }
  if (req == "dialog:save") {
    std::optional<std::string> suggested;
    if (first.is_object()) {
      if (auto d = first.find("defaultPath"); d != first.end() && d->is_string()) {
        suggested = d->get<std::string>();
      }
    }
    if (!app.dialogs) return CallResult::value(nullptr);
    DialogTurn turn(app.dialog_open);
    if (!turn.mine()) return CallResult::failure(kDialogAlreadyOpen);
    auto chosen = app.dialogs->save(suggested, parse_filters(first, lang));
    if (!chosen) return CallResult::value(nullptr);
    // A plain string, where dialog:open answers with an array even for one file.
    return CallResult::value(to_text_lossy(*chosen));
  }
  return CallResult::failure(kUnknownRequestPrefix + req);
}

void handle_shell_request(std::shared_ptr<ShellApp> app, std::shared_ptr<EngineLink> link,
                          uint64_t rid, std::string req, json args) {
  CallResult r;
  try {
    // A std::exception becomes a failure reply, so the engine is not left waiting.
    r = answer_shell_request(*app, req, args);
  } catch (const std::exception& e) {
    r = CallResult::failure(std::string("iç hata: ") + e.what());
  }
  json reply = r.ok ? json{{"rid", rid}, {"ok", true}, {"out", r.out}}
                    : json{{"rid", rid}, {"ok", false}, {"error", r.error}};
  // A reply that cannot be written is dropped; the engine's own wait ends it.
  (void)write_engine_line(*link, reply);
}

}  // namespace shell

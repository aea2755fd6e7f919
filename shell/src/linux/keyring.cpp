#include "keyring.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace shell {

namespace {

const SecretSchema* schema() {
  // Items are found by their attributes alone, whoever stored them.
  static const SecretSchema s = {
      "tr.riviziv.dizozotemsilcisi.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// The attribute table of one entry.
struct Attributes {
  GHashTable* table;
  explicit Attributes(const std::string& name)
      : table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)) {
    g_hash_table_insert(table, g_strdup("service"), g_strdup(kSecretServiceName));
    g_hash_table_insert(table, g_strdup("account"), g_strdup(name.c_str()));
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// A keyring call waits this long at most: a collection that asks for an unlock nobody answers
// would hold the call (and its thread) for minutes. The engine gives up on it a little earlier
// and tells the owner itself.
constexpr std::chrono::seconds kKeyringWait{12};

// Cancels the blocking call it is handed to once kKeyringWait has passed.
class KeyringDeadline {
 public:
  KeyringDeadline() : cancel_(g_cancellable_new()), watch_([this] {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, kKeyringWait, [this] { return done_; })) g_cancellable_cancel(cancel_);
  }) {}
  ~KeyringDeadline() {
    {
      std::lock_guard lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
    watch_.join();
    g_object_unref(cancel_);
  }
  KeyringDeadline(const KeyringDeadline&) = delete;
  KeyringDeadline& operator=(const KeyringDeadline&) = delete;
  GCancellable* get() const { return cancel_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  GCancellable* cancel_;
  std::thread watch_;
};

SecretOutcome failure(GError* error) {
  SecretOutcome r{SecretStatus::failed, error && error->message ? error->message : "bilinmeyen hata"};
  if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
    r.text = "yanıt vermedi; kilidinin açılmasını bekliyor olabilir";
  if (error) g_error_free(error);
  return r;
}

}  // namespace

std::optional<std::string> KeyringSecrets::entry_error(const std::string&) { return std::nullopt; }

SecretOutcome KeyringSecrets::read(const std::string& name) {
  Attributes attrs(name);
  GError* error = nullptr;
  KeyringDeadline deadline;
  // The service object talks to the Secret Service on the session bus directly.
  SecretValue* value = secret_service_lookup_sync(nullptr, schema(), attrs.table, deadline.get(), &error);
  if (error) return failure(error);
  if (!value) return {SecretStatus::not_found, {}};
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string text(bytes ? bytes : "", bytes ? len : 0);
  secret_value_unref(value);
  return {SecretStatus::ok, std::move(text)};
}

SecretOutcome KeyringSecrets::store(const std::string& name, const std::string& value) {
  Attributes attrs(name);
  SecretValue* v = secret_value_new(value.data(), static_cast<gssize>(value.size()), "text/plain");
  std::string label = std::string(kSecretServiceName) + ": " + name;
  GError* error = nullptr;
  KeyringDeadline deadline;
  gboolean ok = secret_service_store_sync(nullptr, schema(), attrs.table, SECRET_COLLECTION_DEFAULT,
                                          label.c_str(), v, deadline.get(), &error);
  secret_value_unref(v);
  if (!ok || error) return failure(error);
  return {SecretStatus::ok, {}};
}

SecretOutcome KeyringSecrets::remove(const std::string& name) {
  Attributes attrs(name);
  GError* error = nullptr;
  KeyringDeadline deadline;
  gboolean removed = secret_service_clear_sync(nullptr, schema(), attrs.table, deadline.get(), &error);
  if (error) return failure(error);
  if (!removed) return {SecretStatus::not_found, {}};
  return {SecretStatus::ok, {}};
}

}  // namespace shell

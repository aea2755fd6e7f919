// Secrets and file dialogs as ports: over the shell link in the default mode, in memory (and no
// dialogs) in the developer and self-test modes.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/json.h"
#include "util/error.h"

namespace kvt {

class Link;

class SecretStore {
 public:
  virtual ~SecretStore() = default;
  // A secret that does not exist gives an empty text and no error.
  virtual Result<std::string> Get(const std::string& name) = 0;
  virtual bool Has(const std::string& name) = 0;
  // An empty value removes the secret.
  virtual Error Set(const std::string& name, const std::string& value) = 0;
  // True when secrets live in this process only and are gone when it ends.
  virtual bool InMemoryOnly() const { return false; }
};

struct FileFilter {
  std::string Name;
  std::vector<std::string> Extensions;
};
void to_json(json& j, const FileFilter& f);

class Dialogs {
 public:
  virtual ~Dialogs() = default;
  // An empty list when the user cancelled.
  virtual Result<std::vector<std::string>> Open(bool multiple, const std::vector<FileFilter>& filters) = 0;
  // An empty text when the user cancelled.
  virtual Result<std::string> Save(const std::string& defaultPath, const std::vector<FileFilter>& filters) = 0;
};

// How long a secret call waits for the shell: a keyring waiting for an unlock nobody answers
// must not hold the owner's call for minutes.
inline constexpr std::chrono::milliseconds kSecretWait{10'000};
inline constexpr const char* kSecretStoreSilent =
    "İşletim sistemi anahtar deposu yanıt vermedi; kilidinin açılmasını bekliyor olabilir. Anahtar deposunun "
    "kilidini açıp yeniden deneyin.";

class shellSecrets final : public SecretStore {
 public:
  explicit shellSecrets(std::shared_ptr<Link> link, std::chrono::milliseconds wait = kSecretWait)
      : link_(std::move(link)), wait_(wait) {}
  Result<std::string> Get(const std::string& name) override;
  bool Has(const std::string& name) override;
  Error Set(const std::string& name, const std::string& value) override;

 private:
  Error silentAsOwnerText(Error err) const;
  std::shared_ptr<Link> link_;
  std::chrono::milliseconds wait_;
};

class memSecrets final : public SecretStore {
 public:
  Result<std::string> Get(const std::string& name) override;
  bool Has(const std::string& name) override;
  Error Set(const std::string& name, const std::string& value) override;
  bool InMemoryOnly() const override { return true; }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> m_;
};

class shellDialogs final : public Dialogs {
 public:
  explicit shellDialogs(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  Result<std::vector<std::string>> Open(bool multiple, const std::vector<FileFilter>& filters) override;
  Result<std::string> Save(const std::string& defaultPath, const std::vector<FileFilter>& filters) override;

 private:
  std::shared_ptr<Link> link_;
};

class noDialogs final : public Dialogs {
 public:
  Result<std::vector<std::string>> Open(bool multiple, const std::vector<FileFilter>& filters) override;
  Result<std::string> Save(const std::string& defaultPath, const std::vector<FileFilter>& filters) override;
};

}  // namespace kvt

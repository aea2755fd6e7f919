// A fresh SQLite device store in a temporary file with one saved device, for the client
// benchmarks that time the real store.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "store/device.h"
#include "store/sql/container.h"
#include "store/sql/db.h"
#include "types/jid.h"
#include "util/log.h"
#include "waAdv/WAAdv.pb.h"

namespace wa::benchstore {

// The signed identity a linked device carries from its account (test values).
inline std::shared_ptr<WAAdv::ADVSignedDeviceIdentity> linkedIdentity() {
  auto adv = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  adv->set_details("details");
  adv->set_accountsignature(std::string(64, 'a'));
  adv->set_accountsignaturekey(std::string(32, 'k'));
  adv->set_devicesignature(std::string(64, 'd'));
  return adv;
}

struct DeviceStore {
  std::filesystem::path file;
  std::shared_ptr<store::Device> device;
  bool ok = false;

  explicit DeviceStore(const std::string& tag) {
    file = std::filesystem::temp_directory_path() /
           ("kvt-bench-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(++files()) + ".sqlite");
    remove();
    auto db = store::sql::DB::Open(file);
    if (!db.ok()) return;
    auto c = store::sql::Container::NewWithDB(db.value, "sqlite3", kvt::NoopLogger::instance(), nullptr);
    if (!c.ok() || c.value->Upgrade(store::Ctx())) return;
    device = c.value->NewDevice();
    device->SetID(JID("905550000001", 0, 3, DefaultUserServer));
    device->SetAccount(linkedIdentity());
    // Saving wires the device to its tables.
    ok = !device->Save(store::Ctx());
  }
  ~DeviceStore() {
    device.reset();
    remove();
  }
  DeviceStore(const DeviceStore&) = delete;
  DeviceStore& operator=(const DeviceStore&) = delete;

 private:
  static int& files() {
    static int n = 0;
    return n;
  }
  void remove() {
    std::error_code ec;
    for (const char* ext : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + ext, ec);
  }
};

}  // namespace wa::benchstore

/*
 * Packs the database, the media and, with a password, the sealed profile keys into one zip, and
 * restores such a zip into the running engine. Export zips a VACUUM INTO copy of the database and
 * adds the manifest last. Import checks counts, sizes, manifest, disk room and keys first, then
 * builds a new database beside the live one from the live schema and the backup's rows. It takes a
 * safety backup before swapping the files while holding the connection's mutex. Media files and
 * keys are put in place only after that swap succeeds, and the work folders delete themselves on
 * return.
 */
#include "app/backup.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sqlite3.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "app/app.h"
#include "base/args.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "base/version.h"
#include "shop/excel_export.h"
#include "shop/media.h"
#include "util/base64.h"
#include "util/format.h"

namespace kvt {

namespace fs = std::filesystem;

namespace {

constexpr const char* kWrongPassword = "yedek parolası yanlış";
constexpr const char* kNotOurs = "bu dosya bu uygulamanın yedeği değil";
constexpr const char* kCantOpen = "yedek dosyası açılamadı (bozuk veya yedek değil)";
constexpr const char* kKeysUnreadable = "yedekteki anahtarlar okunamadı";
constexpr const char* kShortPassword = "Parola en az 6 karakter olmalı";
constexpr const char* kTooManyEntries = "yedekte çok fazla dosya var";
constexpr const char* kTooBigInflated = "yedek açıldığında çok büyük";
constexpr const char* kNoRoom = "yedeği geri yüklemek için diskte yeterli boş yer yok";
// importBackup recognises this refusal by comparing the message text, so readEntry has to return
// it unwrapped.
constexpr const char* kEntryLies = "yedekteki bir dosya bildirdiğinden büyük";
constexpr const char* kSettingNotText = "yedekteki ayarlardan biri metin değil";
constexpr const char* kSettingTooLong = "yedekteki ayarlarda çok uzun bir metin var";
// The count is not stored in the archive. Changing it would derive other keys for existing
// backups, and their sealed keys would then be refused as if the password were wrong.
constexpr int kPbkdf2Iterations = 600000;

// Caps on what one archive entry may inflate to.
constexpr uint64_t kSmallEntryCap = 1 << 20;              // manifest, sealed keys
constexpr uint64_t kDatabaseCap = 4294967296ULL;          // 4 GiB
constexpr uint64_t kMediaEntryCap = 512ULL * 1024 * 1024;  // one media file

// A private work folder in the system's temporary folder, removed with its content on every way
// out.
class WorkDir {
 public:
  // On failure path stays empty and err is set, so callers check err before they use path.
  explicit WorkDir(const std::string& prefix) {
    auto made = makeTempDir(prefix);
    if (made.err) {
      err = made.err;
      return;
    }
    path = made.value;
  }
  ~WorkDir() {
    if (path.empty()) return;
    // The error_code form reports a failed removal through ec instead of throwing, which a
    // destructor must not do.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  fs::path path;
  Error err;
};

// Local time with its UTC offset, put together by hand because strftime's %z prints no colon. An
// offset of -12600 seconds takes the sign '-', becomes 12600, and gives 3 hours and 1800 / 60 = 30
// minutes: "-03:30". An offset of zero is written as "Z".
std::string rfc3339Now() {
  int64_t now = nowMs();
  std::tm tm = localTm(now);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s = buf;
  long off = utcOffsetSeconds(now);
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return s + format("%c%02d:%02d", sign, static_cast<int>(off / 3600), static_cast<int>((off % 3600) / 60));
}

// Has no colons, so it can stand in a file name, and its fixed-width fields sort by time.
std::string safetyStamp() {
  std::tm tm = localTm(nowMs());
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d-%H%M%S", &tm);
  return buf;
}

// The fallback names the same folder that newApp hands to setMediaDir, for the case that none has
// been set.
fs::path mediaFolder(const App& app) {
  fs::path m = mediaDir();
  return m.empty() ? app.dataDir / "medya" : m;
}

// The text comes from the archive's own error state, so this has to run before the archive is
// discarded.
Error zipError(zip_t* za) { return Error(zip_error_strerror(zip_get_error(za))); }

// Pictures, sound and video are compressed already: deflating them again costs most of a
// backup's time and gains a few percent.
bool isCompressedMedia(const std::string& name) {
  static constexpr std::string_view kKinds[] = {"jpg", "jpeg", "png", "webp", "gif", "heic", "avif", "ogg", "oga",
                                                "opus", "mp3", "m4a", "aac", "amr", "mp4", "m4v", "mov", "webm",
                                                "3gp", "mkv", "zip", "gz", "xlsx", "docx"};
  // Only the part after the last dot counts, in lower case: "foto.JPG" becomes "jpg" and is stored
  // as it is, while a name without a dot is deflated.
  auto dot = name.rfind('.');
  if (dot == std::string::npos) return false;
  std::string ext = name.substr(dot + 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::find(std::begin(kKinds), std::end(kKinds), ext) != std::end(kKinds);
}

// Only registers the file: libzip opens and reads it during zip_close, so it must still exist
// then. ZIP_FL_OVERWRITE replaces an entry of the same name instead of failing on it.
Error addFile(zip_t* za, const std::string& name, const fs::path& file) {
  zip_source_t* src = zip_source_file(za, file.c_str(), 0, -1);
  if (!src) return zipError(za);
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    // A successful zip_file_add takes ownership of the source; after a failed one it is still ours
    // to free.
    zip_source_free(src);
    return zipError(za);
  }
  zip_int32_t method = isCompressedMedia(name) ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0) < 0) return zipError(za);
  return {};
}

// The buffer must live until the archive is closed.
Error addBuffer(zip_t* za, const std::string& name, const std::string& data) {
  // The last argument tells libzip not to free the data, which stays with the caller's string.
  zip_source_t* src = zip_source_buffer(za, data.data(), data.size(), 0);
  if (!src) return zipError(za);
  zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (idx < 0) {
    zip_source_free(src);
    return zipError(za);
  }
  if (zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0) < 0) return zipError(za);
  return {};
}

// Streams one entry to sink, refusing more than cap bytes and more than the entry declares,
// whatever the compressed data holds.
Error readEntry(zip_t* za, zip_uint64_t idx, uint64_t cap, const std::function<Error(const char*, size_t)>& sink) {
  zip_stat_t st;
  zip_stat_init(&st);
  const char* name = zip_get_name(za, idx, 0);
  std::string nm = name ? name : "?";
  // Without a declared size neither the cap nor the running check below would have anything to
  // compare with, so such an entry is refused.
  if (zip_stat_index(za, idx, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) return Error(kCantOpen);
  if (st.size > cap) return Error(format("yedekteki %s çok büyük", nm));
  const uint64_t declared = st.size;
  zip_file_t* f = zip_fopen_index(za, idx, 0);
  if (!f) return zipError(za);
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> guard(f, zip_fclose);
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    zip_int64_t n = zip_fread(f, buf.data(), buf.size());
    if (n < 0) return Error(zip_error_strerror(zip_file_get_error(f)));
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    // Tested before the chunk reaches sink, so sink never sees a byte past the declared size. With
    // 100 bytes declared and a first chunk of 65536, the entry is refused before anything is
    // written.
    if (total > declared) return Error(kEntryLies);
    if (auto err = sink(buf.data(), static_cast<size_t>(n))) return err;
  }
  return {};
}

// Holds the whole entry in memory, so cap should be small. After an error the partial text is
// dropped.
Result<std::string> readEntryText(zip_t* za, zip_uint64_t idx, uint64_t cap) {
  std::string out;
  Error err = readEntry(za, idx, cap, [&](const char* p, size_t n) -> Error {
    out.append(p, n);
    return {};
  });
  if (err) return err;
  return out;
}

Error extractEntry(zip_t* za, zip_uint64_t idx, uint64_t cap, const fs::path& file) {
  PrivateFile out;
  if (Error e = out.create(file)) return e;
  Error err = readEntry(za, idx, cap, [&](const char* p, size_t n) { return out.write(p, n); });
  // The file is closed even after a failed read, and the read error wins because it is the cause.
  // A failure can leave a partial file, so callers extract into folders that are removed
  // afterwards.
  Error closed = out.close();
  return err ? err : closed;
}

// SQLite escapes a quote inside a quoted name by doubling it: a"b becomes "a""b". Table and column
// names cannot be bound as parameters, so the statements below build them in through this.
std::string quoteIdent(const std::string& name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

Error checkPassword(const std::string& pw) {
  // An empty password is allowed and means a backup without keys. The message spells out its own
  // minimum, so it has to change together with kMinBackupPassword.
  if (!pw.empty() && runeLen(pw) < kMinBackupPassword) return Error(kShortPassword);
  return {};
}

// Stretches the password into the 32 bytes AES-256 needs. The same password and salt give the same
// key, which is why the salt travels beside the sealed data. Callers wipe the key after use.
Result<std::string> deriveKey(const std::string& password, const std::string& salt) {
  std::string key(32, '\0');
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kPbkdf2Iterations, EVP_sha256(), 32, reinterpret_cast<unsigned char*>(key.data())) != 1)
    return Error("anahtar türetilemedi");
  return key;
}

Error copyDatabase(Db& db, const fs::path& dest);

// Serves both exportBackup, with mode 0, and the safety copy of a restore, with mode 0600 and no
// password. The manifest is returned next to the error and is filled in while the archive is
// written, so its counts mean something only on success.
Result<BackupManifest> writeBackup(App& app, const fs::path& target, const std::string& password, unsigned mode) {
  BackupManifest m{kBackupFormat, rfc3339Now(), kVersion, false, 0};
  if (auto err = checkPassword(password)) return {m, err};
  WorkDir work("kvt-yedek-");
  if (work.err) return {m, work.err};

  fs::path copy = work.path / "veri.sqlite";
  auto db = engineDb();
  if (!db) return {m, errorf("veritabanı kopyalanamadı: %w", Error("veritabanı açık değil"))};
  if (auto err = copyDatabase(*db, copy)) return {m, errorf("veritabanı kopyalanamadı: %w", err)};

  std::vector<std::string> media;
  {
    std::error_code ec;
    for (fs::directory_iterator it(mediaFolder(app), ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code sec;
      // Takes only regular files directly in the folder, by bare name; subfolders are left out.
      // importBackup restores into the same flat layout.
      if (it->is_regular_file(sec)) media.push_back(it->path().filename().string());
    }
    std::sort(media.begin(), media.end());
  }

  // Declared outside the writer because addBuffer does not copy: libzip reads both strings in
  // zip_close, and the block that fills sealed has ended by then.
  std::string sealed, manifestText;
  Error err = writeViaTemp(
      target,
      [&](const fs::path& tmp) -> Error {
        int zerr = 0;
        zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
        if (!za) {
          // With no archive there is no zip_t to ask, so the message is made from the error code
          // and copied before ze is released.
          zip_error_t ze;
          zip_error_init_with_code(&ze, zerr);
          Error e(zip_error_strerror(&ze));
          zip_error_fini(&ze);
          return e;
        }
        // zip_discard drops the archive without writing it. The error is built by the caller
        // before this runs, while za is still valid.
        auto abandon = [&](Error e) {
          zip_discard(za);
          return e;
        };
        if (auto e = addFile(za, "veri.sqlite", copy)) return abandon(e);
        fs::path mdir = mediaFolder(app);
        for (const auto& name : media) {
          if (auto e = addFile(za, "medya/" + name, mdir / name)) return abandon(e);
          // Counted here because the manifest written further down carries the number.
          ++m.media;
        }
        if (!password.empty()) {
          // Maps profile id to key. Profiles without a stored key are left out, and without a
          // secret store the object stays empty but is still sealed, so the manifest then says
          // keys are present.
          json plain = json::object();
          for (const auto& p : getSettings().AI.Profiles) {
            if (!app.secrets) break;
            auto k = app.secrets->Get("profile:" + p.ID);
            if (k.ok() && !k.value.empty()) plain[p.ID] = k.value;
          }
          auto text = encodeJson(plain);
          if (!text.ok()) return abandon(text.err);
          auto enc = sealKeys(text.value, password);
          if (!enc.ok()) return abandon(enc.err);
          auto encText = encodeJson(encKeysJson(enc.value));
          if (!encText.ok()) return abandon(encText.err);
          sealed = encText.value;
          if (auto e = addBuffer(za, "anahtarlar.enc", sealed)) return abandon(e);
          m.keys = true;
        }
        // Made last, since media and keys have their final values only now.
        manifestText = manifestJson(m).dump(2);
        if (auto e = addBuffer(za, "yedek.json", manifestText)) return abandon(e);
        // This is where the files are read and compressed, so a media file deleted since the
        // listing or a full disk shows up here. After a failed close the archive is still open and
        // has to be discarded.
        if (zip_close(za) != 0) return abandon(zipError(za));
        return {};
      },
      mode);
  return {m, err};
}


// Copies the live database into dest on a connection of its own: in WAL mode it reads one
// consistent view while the engine's connection goes on writing, so nobody waits for the copy.
Error copyDatabase(Db& db, const fs::path& dest) {
  fs::path live = db.file();
  // Without a file on disk no second connection can see the data, so the copy runs on the engine's
  // own connection.
  if (live.empty()) return db.run("VACUUM INTO ?", {dest.string()}).err;
  sqlite3* side = nullptr;
  int rc = sqlite3_open_v2(live.c_str(), &side, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  // sqlite3_open_v2 can return a handle even when it fails, and that handle must be closed too, so
  // the guard takes it before rc is looked at.
  std::unique_ptr<sqlite3, decltype(&sqlite3_close)> guard(side, sqlite3_close);
  if (rc != SQLITE_OK) return Error(side ? sqlite3_errmsg(side) : sqlite3_errstr(rc));
  // Waits up to five seconds for a lock instead of failing at once with "busy".
  sqlite3_busy_timeout(side, 5000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(side, "VACUUM INTO ?", -1, &st, nullptr) != SQLITE_OK) return Error(sqlite3_errmsg(side));
  std::string to = dest.string();
  sqlite3_bind_text(st, 1, to.c_str(), static_cast<int>(to.size()), SQLITE_TRANSIENT);
  rc = sqlite3_step(st);
  // The message is read before sqlite3_finalize, since a later call on the connection may
  // overwrite it.
  Error err = rc == SQLITE_DONE ? Error() : Error(sqlite3_errmsg(side));
  sqlite3_finalize(st);
  return err;
}

// A missing file, such as a "-wal" that does not exist at the moment, counts as zero in the space
// estimate.
uint64_t fileSizeOr0(const fs::path& p) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  return ec ? 0 : static_cast<uint64_t>(n);
}

uint64_t folderFilesSize(const fs::path& dir) {
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (it->is_regular_file(sec)) total += fileSizeOr0(it->path());
  }
  return total;
}

// The media entries of an archive: file name in the media folder -> entry; a later entry of
// the same name wins.
std::map<std::string, zip_uint64_t> mediaEntries(const std::map<std::string, zip_uint64_t>& index) {
  std::map<std::string, zip_uint64_t> out;
  std::vector<std::pair<zip_uint64_t, std::string>> ordered;
  for (const auto& [name, idx] : index) {
    // Only entries under "medya/" count, and names ending in '/' are folders.
    if (name.rfind("medya/", 0) != 0 || name.back() == '/') continue;
    std::string last = name.substr(name.rfind('/') + 1);
    // What remains is a bare file name without "..", so every target lies directly in the media
    // folder.
    if (last.empty() || last == "." || last.find("..") != std::string::npos) continue;
    ordered.emplace_back(idx, last);
  }
  // Ordered by position in the archive, so the later entry overwrites the earlier one in out.
  // "medya/a/b.jpg" at 7 and "medya/b.jpg" at 9 both reduce to "b.jpg", and 9 stays.
  std::sort(ordered.begin(), ordered.end());
  for (const auto& [idx, last] : ordered) out[last] = idx;
  return out;
}

// A folder made with mkdtemp at base/prefixXXXXXX, removed with its content on every way out.
class StagingDir {
 public:
  StagingDir(const fs::path& base, const std::string& prefix) {
    // mkdtemp replaces the six X characters in this string with a unique ending and creates the
    // folder for its owner alone. base must exist. Choosing base on the target's disk lets the
    // finished content be moved by rename.
    std::string tmpl = (base / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) {
      err = Error(format("mkdir %s: %s", tmpl, std::strerror(errno)));
      return;
    }
    path = tmpl;
  }
  ~StagingDir() {
    if (path.empty()) return;
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  StagingDir(const StagingDir&) = delete;
  StagingDir& operator=(const StagingDir&) = delete;
  fs::path path;
  Error err;
};

// The live schema's statements, as the engine's connection reports them.
struct SchemaItem {
  std::string type, name, sql;
};

// SQLite creates a virtual table's helper tables together with it, so running their own CREATE
// statements would fail on names already taken. For a virtual table "doc_fts" the prefix is
// "doc_fts_": "doc_fts_data" matches, while "doc_ftsx" is no longer than the prefix and does not.
bool isShadowTable(const std::string& name, const std::vector<SchemaItem>& schema) {
  for (const auto& it : schema)
    if (it.type == "table" && it.sql.rfind("CREATE VIRTUAL TABLE", 0) == 0 && name.size() > it.name.size() + 1 &&
        name.compare(0, it.name.size() + 1, it.name + "_") == 0)
      return true;
  return false;
}

// Checks what the restore would bring before anything is changed: every settings value is text
// that decodes within the JSON bounds and the bounds the settings keep; stored JSON that every
// reader decodes is not nested too deep.
Error checkBackupRows(Db& fresh) {
  QueryFn q = [&](std::string_view sql, const SqlParams& p) { return fresh.query(sql, p); };
  auto settingsCols = tableCols(q, "yedek", "settings");
  if (std::find(settingsCols.begin(), settingsCols.end(), "value") != settingsCols.end()) {
    // Looks at type and size first, without loading the values themselves. The cast to BLOB makes
    // length() count bytes; on text it counts characters, and "ş" would be one instead of two.
    auto rows = fresh.query("SELECT typeof(value) AS t, length(CAST(value AS BLOB)) AS n FROM yedek.settings");
    if (!rows.ok()) return errorf("yedek veritabanı açılamadı: %w", rows.err);
    for (const auto& r : rows.value) {
      if (r.Str("t") != "text") return Error(kSettingNotText);
      if (static_cast<uint64_t>(r.Int("n")) > kSettingsValueBytes) return Error(kSettingTooLong);
    }
    // The values are fetched only after each one has passed the size limit.
    rows = fresh.query("SELECT value AS v FROM yedek.settings");
    if (!rows.ok()) return errorf("yedek veritabanı açılamadı: %w", rows.err);
    for (const auto& r : rows.value) {
      auto doc = decodeJson(r.Str("v"));
      if (!doc.ok()) return errorf("yedekteki settings kaydı okunamadı: %w", doc.err);
      if (checkSettingsValue(doc.value)) return Error(kSettingTooLong);
    }
  }
  struct JsonColumn {
    const char *table, *column;
  };
  // A column absent on either side is skipped, because the copy takes only columns that both sides
  // have. Values that are not text are not checked here.
  for (const JsonColumn& jc : {JsonColumn{"orders", "items"}, JsonColumn{"staff", "service_ids"}}) {
    auto live = tableCols(q, "main", jc.table);
    auto backup = tableCols(q, "yedek", jc.table);
    if (std::find(live.begin(), live.end(), jc.column) == live.end() ||
        std::find(backup.begin(), backup.end(), jc.column) == backup.end())
      continue;
    auto rows = fresh.query(std::string("SELECT ") + quoteIdent(jc.column) + " AS v FROM yedek." + quoteIdent(jc.table) +
                            " WHERE typeof(" + quoteIdent(jc.column) + ") = 'text'");
    if (!rows.ok()) return errorf("%s geri yüklenemedi: %w", jc.table, rows.err);
    for (const auto& r : rows.value)
      if (!jsonDepthOk(r.Str("v"))) return errorf("yedekteki %s kaydı okunamadı: %w", jc.table, jsonTooDeep());
  }
  return {};
}

// The first copy of a second is named "….zip", the next ones "…-2.zip", "…-3.zip" and so on.
fs::path nextSafetyPath(const fs::path& dir) {
  std::string stem = "geri-yukleme-oncesi-" + safetyStamp();
  fs::path p = dir / (stem + ".zip");
  std::error_code ec;
  // Two restores within one second keep both safety copies.
  for (int n = 2; fs::exists(p, ec); ++n) p = dir / (stem + "-" + std::to_string(n) + ".zip");
  return p;
}

}  // namespace

// ordered_json keeps the fields in this order in the file. readManifest depends on "format" and
// "keys" alone; the others are information for a reader.
ordered_json manifestJson(const BackupManifest& m) {
  ordered_json j;
  j["format"] = m.format;
  j["created"] = m.created;
  j["version"] = m.version;
  j["keys"] = m.keys;
  j["media"] = m.media;
  return j;
}

// Salt, nonce and ciphertext are arbitrary bytes and not valid JSON text, hence base64.
json encKeysJson(const EncKeys& k) {
  return json{{"salt", base64::encode(k.salt, base64::Form::Std)},
              {"nonce", base64::encode(k.nonce, base64::Form::Std)},
              {"data", base64::encode(k.data, base64::Form::Std)}};
}

// Fills out field by field, so it may be half filled when the answer is false.
bool decodeEncKeys(const json& j, EncKeys& out) {
  if (!j.is_object()) return false;
  std::string* dst[] = {&out.salt, &out.nonce, &out.data};
  const char* keys[] = {"salt", "nonce", "data"};
  for (int i = 0; i < 3; ++i) {
    auto it = j.find(keys[i]);
    if (it == j.end() || !it->is_string()) return false;
    auto raw = base64::decode(it->get<std::string>(), base64::Form::Std);
    if (!raw) return false;
    *dst[i] = std::move(*raw);
  }
  // AES-GCM is set up with a 12-byte nonce in openKeys, so another length is refused here already.
  // The salt may have any length.
  return out.nonce.size() == 12;
}

json backupResultJson(const BackupResult& r) {
  return json{{"tables", r.tables}, {"media", r.media}, {"keys", r.keys}, {"safety", r.safety}};
}

// AES-256-GCM with a fresh salt and nonce for each call, because GCM breaks down when a key and
// nonce pair repeats. data holds the ciphertext followed by the 16-byte tag. kBackupFormat goes in
// as authenticated but unencrypted data, so opening needs exactly the same text; changing it would
// make existing sealed keys unreadable.
Result<EncKeys> sealKeys(const std::string& plain, const std::string& password) {
  EncKeys k;
  k.salt.resize(16);
  k.nonce.resize(12);
  if (RAND_bytes(reinterpret_cast<unsigned char*>(k.salt.data()), 16) != 1 ||
      RAND_bytes(reinterpret_cast<unsigned char*>(k.nonce.data()), 12) != 1)
    return Error("rastgele bayt üretilemedi");
  auto key = deriveKey(password, k.salt);
  if (!key.ok()) return key.err;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  const auto* kp = reinterpret_cast<const unsigned char*>(key.value.data());
  const auto* iv = reinterpret_cast<const unsigned char*>(k.nonce.data());
  // Room for ciphertext and tag. GCM does not pad: 100 bytes of text give n = 100 and fin = 0, the
  // tag lands at offset 100, and data ends up 116 bytes long.
  std::string out(plain.size() + 16, '\0');
  auto* op = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, kp, iv) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kBackupFormat),
                              static_cast<int>(std::strlen(kBackupFormat))) == 1 &&
            EVP_EncryptUpdate(ctx.get(), op, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), op + n, &fin) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, op + n + fin) == 1;
  // Wiped before ok is looked at, so the key is cleared on failure as well.
  OPENSSL_cleanse(key.value.data(), key.value.size());
  if (!ok) return Error("anahtarlar şifrelenemedi");
  out.resize(static_cast<size_t>(n + fin) + 16);
  k.data = std::move(out);
  return k;
}

// Reverses sealKeys. A wrong password and damaged data both end in kWrongPassword, because a
// failed GCM tag check cannot tell them apart.
Result<std::string> openKeys(const EncKeys& k, const std::string& password) {
  // The minimum size also protects the subtraction below, where fewer than 16 bytes would wrap to
  // a huge length.
  if (k.nonce.size() != 12 || k.data.size() < 16) return Error(kWrongPassword);
  auto key = deriveKey(password, k.salt);
  if (!key.ok()) return key.err;
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // The last 16 bytes are the tag: 116 bytes of data split into 100 of ciphertext and 16 of tag.
  size_t clen = k.data.size() - 16;
  std::string tag = k.data.substr(clen);
  std::string out(clen, '\0');
  int n = 0, fin = 0;
  bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
            EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.value.data()),
                               reinterpret_cast<const unsigned char*>(k.nonce.data())) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(kBackupFormat),
                              static_cast<int>(std::strlen(kBackupFormat))) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(k.data.data()), static_cast<int>(clen)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + n, &fin) == 1;
  OPENSSL_cleanse(key.value.data(), key.value.size());
  // The tag is verified only by the final decrypt step; the bytes already in out are not returned
  // unless it succeeds.
  if (!ok) return Error(kWrongPassword);
  out.resize(static_cast<size_t>(n + fin));
  return out;
}

std::vector<std::string> tableCols(const QueryFn& q, const std::string& schema, const std::string& table) {
  auto rows = q("SELECT name FROM pragma_table_info(?, ?)", {table, schema});
  std::vector<std::string> out;
  if (!rows.ok()) return out;
  for (const auto& r : rows.value) out.push_back(r.Str("name"));
  return out;
}

Result<BackupManifest> exportBackup(App& app, const fs::path& target, const std::string& password) {
  return writeBackup(app, target, password, 0);
}

// Answers whether the archive says it carries keys. A wrong or missing "format" refuses the file,
// while a missing or non-boolean "keys" just counts as false.
Result<bool> readManifest(std::string_view text) {
  auto doc = decodeJson(text);
  if (!doc.ok() || !doc.value.is_object()) return Error(kNotOurs);
  auto f = doc.value.find("format");
  if (f == doc.value.end() || !f->is_string() || f->get<std::string>() != kBackupFormat) return Error(kNotOurs);
  auto k = doc.value.find("keys");
  return k != doc.value.end() && k->is_boolean() && k->get<bool>();
}

Result<BackupResult> importBackup(App& app, const fs::path& archive, const std::string& password) {
  return importBackup(app, archive, password, RestoreLimits{});
}

Result<BackupResult> importBackup(App& app, const fs::path& archive, const std::string& password,
                                  const RestoreLimits& limits) {
  // Goes back with errors too, holding what was done so far. Once the safety backup is written,
  // for example, its path is in res even when a later step fails.
  BackupResult res;

  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &zerr);
  if (!za) return {res, Error(kCantOpen)};
  // The archive is only read, so it is discarded, not closed with a write-back. It stays open
  // until the media entries are extracted.
  std::unique_ptr<zip_t, decltype(&zip_discard)> zguard(za, zip_discard);

  // What the archive would write, before a byte of it is inflated: its entry count, and the
  // sizes its entries declare (each read stops at its declared size) against a cap and the
  // free space of the data folder's disk.
  zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return {res, Error(kCantOpen)};
  if (count > limits.entries) return {res, Error(kTooManyEntries)};
  std::map<std::string, zip_uint64_t> index;  // a later entry of the same name wins
  uint64_t declared = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return {res, Error(kCantOpen)};
    declared += st.size;
    // The size is also tested alone because the unsigned sum could wrap: 10 plus 2^64 - 5 gives 5,
    // which looks small, but the single size is over the limit.
    if (st.size > limits.totalBytes || declared > limits.totalBytes) return {res, Error(kTooBigInflated)};
    if (const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0)) index[name] = static_cast<zip_uint64_t>(i);
  }

  bool manifestKeys = false;
  {
    auto it = index.find("yedek.json");
    if (it == index.end()) return {res, Error(kNotOurs)};
    auto text = readEntryText(za, it->second, kSmallEntryCap);
    if (!text.ok()) return {res, Error(kNotOurs)};
    auto keys = readManifest(text.value);
    if (!keys.ok()) return {res, keys.err};
    manifestKeys = keys.value;
  }
  auto dbEntry = index.find("veri.sqlite");
  if (dbEntry == index.end()) return {res, Error(kNotOurs)};

  auto db = engineDb();
  if (!db) return {res, errorf("yedek veritabanı açılamadı: %w", Error("veritabanı açık değil"))};
  fs::path liveFile = db->file();
  fs::path mdir = mediaFolder(app);
  {
    // Beside the old data the restore keeps the safety backup (about the database and the media
    // as they are), the new database and the archive's media until the switch.
    uint64_t need = declared + fileSizeOr0(liveFile) + fileSizeOr0(fs::path(liveFile.string() + "-wal")) +
                    folderFilesSize(mdir) + limits.spareBytes;
    // limits.freeSpace, when set, replaces the real measurement. If the free space cannot be
    // determined the check is passed over. With 300 MB declared, a 100 MB database, a 10 MB log
    // and 200 MB of media, 610 MB plus spareBytes must be free.
    auto free = limits.freeSpace ? std::optional<uint64_t>(limits.freeSpace(app.dataDir)) : freeBytes(app.dataDir);
    if (free && *free < need) return {res, Error(kNoRoom)};
  }

  std::map<std::string, std::string> keys;
  // With an empty password the rest is restored without the keys. They are opened this early so
  // that a wrong password stops the restore before anything has changed; they are stored only at
  // the very end.
  if (manifestKeys && !password.empty()) {
    auto it = index.find("anahtarlar.enc");
    if (it == index.end()) return {res, Error(kKeysUnreadable)};
    auto text = readEntryText(za, it->second, kSmallEntryCap);
    if (!text.ok()) return {res, Error(kKeysUnreadable)};
    auto doc = decodeJson(text.value);
    EncKeys enc;
    if (!doc.ok() || !decodeEncKeys(doc.value, enc)) return {res, Error(kKeysUnreadable)};
    auto plain = openKeys(enc, password);
    if (!plain.ok()) return {res, plain.err};
    auto map = decodeJson(plain.value);
    if (!map.ok() || !map.value.is_object()) return {res, Error(kKeysUnreadable)};
    for (auto& [id, v] : map.value.items()) {
      if (!v.is_string()) return {res, Error(kKeysUnreadable)};
      keys[id] = v.get<std::string>();
    }
  }

  WorkDir work("kvt-geri-");
  if (work.err) return {res, work.err};
  fs::path copy = work.path / "veri.sqlite";
  if (auto err = extractEntry(za, dbEntry->second, kDatabaseCap, copy)) return {res, err};
  if (liveFile.empty()) return {res, errorf("yedek veritabanı açılamadı: %w", Error("veritabanı dosyası yok"))};

  // The new database is built beside the live one, on the same disk, while the engine goes on;
  // only the switch at the end holds the engine's connection.
  StagingDir beside(liveFile.parent_path(), "." + liveFile.filename().string() + ".geri-");
  if (beside.err) return {res, beside.err};
  fs::path freshFile = beside.path / "veri.sqlite";

  std::vector<SchemaItem> schema;
  {
    // Rows without sql are the indexes SQLite makes itself for UNIQUE and PRIMARY KEY; they come
    // back with their tables.
    auto rows = db->query("SELECT type, name, sql FROM main.sqlite_master WHERE sql IS NOT NULL ORDER BY rowid");
    if (!rows.ok()) return {res, errorf("yedek veritabanı açılamadı: %w", rows.err)};
    for (const auto& r : rows.value) schema.push_back({r.Str("type"), r.Str("name"), r.Str("sql")});
  }

  std::set<std::string> restored;
  {
    auto opened = Db::open(freshFile);
    if (!opened.ok()) return {res, errorf("yedek veritabanı açılamadı: %w", opened.err)};
    Db& fresh = *opened.value;
    // A private file nobody else reads until it is complete: no journal, no syncs until the
    // end, and a page cache that holds the indexes being built.
    if (auto err = fresh.exec("PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF; PRAGMA foreign_keys=OFF; "
                              "PRAGMA cache_size=-131072; PRAGMA trusted_schema=OFF;"))
      return {res, errorf("yedek veritabanı açılamadı: %w", err)};
    if (auto r = fresh.run("ATTACH DATABASE ? AS yedek", {copy.string()}); !r.ok())
      return {res, errorf("yedek veritabanı açılamadı: %w", r.err)};
    auto check = fresh.query("PRAGMA yedek.quick_check");
    if (!check.ok()) return {res, errorf("yedek veritabanı açılamadı: %w", check.err)};
    // quick_check answers a sound database with the single row "ok". Other answers are lists of
    // problems, and the first one goes into the error.
    if (check.value.size() != 1 || check.value[0].cols.empty() ||
        check.value[0].Str(check.value[0].cols[0].first) != "ok") {
      std::string first = check.value.empty() || check.value[0].cols.empty()
                              ? std::string()
                              : check.value[0].Str(check.value[0].cols[0].first);
      return {res, errorf("yedek veritabanı açılamadı: %w", Error("veritabanı bozuk: " + first))};
    }

    // The live schema first, so column lists are the live ones.
    Error made = fresh.tx([&]() -> Error {
      // Tables only: indexes would slow the copy and triggers would fire for each copied row, so
      // both follow after it. Tables named "sqlite_" are SQLite's own and cannot be created by
      // hand.
      for (const auto& it : schema)
        if (it.type == "table" && it.name.rfind("sqlite_", 0) != 0 && !isShadowTable(it.name, schema))
          if (auto err = fresh.exec(it.sql)) return err;
      return {};
    });
    if (made) return {res, errorf("yedek veritabanı açılamadı: %w", made)};
    // Has to follow the creation above, because it compares the backup's columns with those of the
    // live schema in main.
    if (auto err = checkBackupRows(fresh)) return {res, err};

    // The archive's media, read whole before anything changes: an entry larger than it says
    // refuses the archive; one that cannot be read otherwise is skipped.
    if (Error e = makeDirs(mdir)) return {res, e};
    // Lies inside the media folder so that the renames at the end stay on one disk. Whatever is
    // still in it on return is deleted with it.
    StagingDir staged(mdir, ".geri-");
    if (staged.err) return {res, staged.err};
    auto media = mediaEntries(index);
    std::vector<std::string> stagedNames;
    for (const auto& [last, idx] : media) {
      Error err = extractEntry(za, idx, kMediaEntryCap, staged.path / last);
      if (err && err.message() == kEntryLies) return {res, err};
      if (!err) stagedNames.push_back(last);
    }

    fs::path safetyDir = app.dataDir / "yedekler";
    if (auto err = makeDirs(safetyDir)) return {res, errorf("geri yüklemeden önce otomatik yedek alınamadı: %w", err)};
    fs::path safety = nextSafetyPath(safetyDir);
    // Written with an empty password, so the safety copy has no keys in it. A failure ends the
    // restore while the live data is still as it was.
    if (auto made2 = writeBackup(app, safety, "", 0600); !made2.ok())
      return {res, errorf("geri yüklemeden önce otomatik yedek alınamadı: %w", made2.err)};
    res.safety = safety.string();

    auto listed = fresh.query("SELECT name FROM yedek.sqlite_master WHERE type = 'table' ORDER BY rowid");
    if (!listed.ok()) return {res, errorf("yedek veritabanı açılamadı: %w", listed.err)};
    std::vector<std::string> tables;
    for (const auto& r : listed.value) {
      std::string n = r.Str("name");
      // "log" and "sent_ids" are left out on purpose: not being in restored, they keep their live
      // rows in the switch below. The "doc_fts_" tables are filled by the insert into doc_fts
      // itself.
      if (n.rfind("sqlite_", 0) == 0 || n.rfind("doc_fts_", 0) == 0 || n == "log" || n == "sent_ids") continue;
      tables.push_back(n);
    }

    QueryFn q = [&](std::string_view sql, const SqlParams& p) { return fresh.query(sql, p); };
    int64_t copied = 0;
    Error txErr = fresh.tx([&]() -> Error {
      for (const auto& t : tables) {
        auto live = tableCols(q, "main", t);
        // A table this engine's schema does not have is skipped, not treated as an error.
        if (live.empty()) continue;
        std::string cols;
        if (t == "doc_fts") {
          // rowid is not among the columns tableCols reports, so it is named here; without it the
          // rows would be numbered anew.
          cols = "rowid, body";
        } else {
          auto backup = tableCols(q, "yedek", t);
          // Copies the columns both sides share. With id, name, note live and id, name, old in the
          // backup, the list is "id", "name": note takes its default and old is dropped. Naming
          // the columns on both sides also makes a different column order harmless.
          for (const auto& c : live)
            if (std::find(backup.begin(), backup.end(), c) != backup.end()) cols += (cols.empty() ? "" : ", ") + quoteIdent(c);
          if (cols.empty()) continue;
        }
        std::string sql = "INSERT INTO main." + quoteIdent(t) + " (" + cols + ") SELECT " + cols + " FROM yedek." + quoteIdent(t);
        if (auto r = fresh.run(sql); !r.ok()) return errorf("%s geri yüklenemedi: %w", t, r.err);
        // Recorded even if the backup's table is empty, so that the switch does not refill it with
        // live rows.
        restored.insert(t);
        ++copied;
      }
      // The copy ran without foreign keys for speed; rows they would have refused refuse it.
      auto bad = fresh.query("PRAGMA main.foreign_key_check");
      if (!bad.ok()) return errorf("%s geri yüklenemedi: %w", "yedek", bad.err);
      if (!bad.value.empty())
        return errorf("%s geri yüklenemedi: %w", bad.value[0].Str("table"), Error("FOREIGN KEY constraint failed"));
      // Indexes are built once over the copied rows instead of row by row.
      for (const auto& it : schema)
        if (it.type != "table" && it.name.rfind("sqlite_", 0) != 0)
          if (auto err = fresh.exec(it.sql)) return errorf("%s geri yüklenemedi: %w", it.name, err);
      // The rows were copied before the triggers that keep the chats' times existed.
      if (auto err = refreshChatTimes(fresh)) return errorf("%s geri yüklenemedi: %w", "conversations", err);
      return {};
    });
    if (txErr) return {res, txErr};
    res.tables = copied;
    if (auto r = fresh.run("DETACH DATABASE yedek"); !r.ok()) return {res, errorf("yedek veritabanı açılamadı: %w", r.err)};
    // Closes the new database, so the sync below covers a finished file and the engine's
    // connection can attach it. fresh and q refer to the closed object and must not be used after
    // this. With synchronous off, nothing was forced to disk before.
    opened.value.reset();
    if (auto err = syncFile(freshFile)) return {res, err};

    // The switch: what the backup does not replace comes over from the live database, then the
    // new file takes the old one's place, all in one hold of the engine's connection.
    // Most of the log written back first, on a connection of its own, so the close in the
    // switch has little left to do.
    {
      sqlite3* side = nullptr;
      // The result is ignored: a passive checkpoint waits for nobody, and whatever it leaves is
      // handled at the close.
      if (sqlite3_open_v2(liveFile.c_str(), &side, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) == SQLITE_OK)
        sqlite3_wal_checkpoint_v2(side, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (side) sqlite3_close(side);
    }
    Error switched = [&]() -> Error {
      // One lock spans the copying of the kept rows and the file swap. A write landing between the
      // two would go to the old file and be lost with it.
      std::lock_guard lk(db->mutex());
      if (auto r = db->run("PRAGMA foreign_keys = OFF"); !r.ok()) return errorf("yedek veritabanı açılamadı: %w", r.err);
      struct ForeignKeysBack {
        Db& db;
        // Runs on every way out of the switch, after replaceFile as well, so enforcement is not
        // left off.
        ~ForeignKeysBack() { (void)db.run("PRAGMA foreign_keys = ON"); }
      } fkBack{*db};
      if (auto r = db->run("ATTACH DATABASE ? AS yeni", {freshFile.string()}); !r.ok())
        return errorf("yedek veritabanı açılamadı: %w", r.err);
      QueryFn lq = [&](std::string_view sql, const SqlParams& p) { return db->query(sql, p); };
      Error kept = db->tx([&]() -> Error {
        for (const auto& it : schema) {
          // What passes here is each ordinary live table the backup did not supply, such as "log",
          // "sent_ids" or a table the backup does not know.
          if (it.type != "table" || it.name.rfind("sqlite_", 0) == 0 || isShadowTable(it.name, schema) ||
              restored.count(it.name))
            continue;
          std::string cols;
          if (it.sql.rfind("CREATE VIRTUAL TABLE", 0) == 0) {
            // Only has to be non-empty to pass the test below; the statement for a virtual table
            // is replaced further down by one that names rowid and body.
            cols = "rowid, *";
          } else {
            // The insert names no target columns. That works because the new table was created
            // from the same statement, so the column order is the same on both sides.
            for (const auto& c : tableCols(lq, "main", it.name)) cols += (cols.empty() ? "" : ", ") + quoteIdent(c);
          }
          if (cols.empty()) continue;
          std::string sql = "INSERT INTO yeni." + quoteIdent(it.name) + " SELECT " + cols + " FROM main." + quoteIdent(it.name);
          if (it.sql.rfind("CREATE VIRTUAL TABLE", 0) == 0)
            sql = "INSERT INTO yeni." + quoteIdent(it.name) + " (rowid, body) SELECT rowid, body FROM main." + quoteIdent(it.name);
          if (auto r = db->run(sql); !r.ok()) return errorf("%s geri yüklenemedi: %w", it.name, r.err);
        }
        // Kept rows that point at rows the backup does not have go, as a delete of their
        // parents would have taken them.
        auto orphans = db->query("PRAGMA yeni.foreign_key_check");
        if (!orphans.ok()) return errorf("%s geri yüklenemedi: %w", "yeni", orphans.err);
        for (const auto& o : orphans.value) {
          std::string t = o.Str("table");
          // Restored rows passed the same check in the new database already. A null rowid means a
          // WITHOUT ROWID table, whose rows cannot be addressed this way.
          if (restored.count(t) || o.isNull("rowid")) continue;
          if (auto r = db->run("DELETE FROM yeni." + quoteIdent(t) + " WHERE rowid = ?", {o.Int("rowid")}); !r.ok())
            return errorf("%s geri yüklenemedi: %w", t, r.err);
        }
        // Ids handed out before stay used: a counter never goes back.
        auto seq = tableCols(lq, "main", "sqlite_sequence");
        // sqlite_sequence exists only when some table uses AUTOINCREMENT. A counter at 40 in the
        // backup and 55 live becomes 55; at 40 and 30 it stays 40. The insert after the update
        // adds counters the new file does not have yet.
        if (!seq.empty()) {
          if (auto r = db->run("UPDATE yeni.sqlite_sequence SET seq = MAX(seq, (SELECT m.seq FROM main.sqlite_sequence m "
                               "WHERE m.name = yeni.sqlite_sequence.name)) WHERE name IN (SELECT name FROM main.sqlite_sequence)");
              !r.ok())
            return errorf("%s geri yüklenemedi: %w", "sqlite_sequence", r.err);
          if (auto r = db->run("INSERT INTO yeni.sqlite_sequence (name, seq) SELECT name, seq FROM main.sqlite_sequence "
                               "WHERE name NOT IN (SELECT name FROM yeni.sqlite_sequence)");
              !r.ok())
            return errorf("%s geri yüklenemedi: %w", "sqlite_sequence", r.err);
        }
        return {};
      });
      (void)db->run("DETACH DATABASE yeni");
      // Looked at only after the detach above, so a failed copy does not leave the new file
      // attached to the engine's connection.
      if (kept) return kept;
      // Synced a second time because the kept rows were added since the first sync, and the file
      // must be whole on disk before it takes the old one's place.
      if (auto err = syncFile(freshFile)) return err;
      return db->replaceFile(freshFile);
    }();
    db->invalidateAll();
    if (switched) return {res, switched};

    // The media after the database: renames within one disk. Their data is not synced file by
    // file (thousands of syncs would cost more than the rest of the restore); the archive
    // stays to restore them again.
    for (const auto& last : stagedNames) {
      std::error_code ec;
      // Replaces a file of the same name; media the archive does not contain stays. A failed
      // rename only lowers the count, because the database has already been switched.
      fs::rename(staged.path / last, mdir / last, ec);
      if (!ec) ++res.media;
    }
    if (auto err = syncFolder(mdir)) logf("warn", "%v", err);
  }

  // Only keys that were stored without an error are counted. Profiles missing from the backup keep
  // the keys they have.
  if (app.secrets)
    for (const auto& [id, key] : keys)
      if (!app.secrets->Set("profile:" + id, key)) ++res.keys;

  logf("info", "yedekten geri yüklendi: %d tablo, %d medya, %d anahtar", res.tables, res.media, res.keys);
  return res;
}

void registerBackup(App& app) {
  // The handlers keep a reference to app, so the App must stay at its address for as long as they
  // can be called.
  app.on("backup:export", [&app](const std::vector<json>& raw) -> Result<json> {
    Args a(raw);
    std::string password = a.str(0);
    // Checked before the dialog, so a short password costs the owner no file choice.
    if (auto err = checkPassword(password)) return err;
    auto chosen =
        app.dialogs->Save("whatsapp-asistani-yedek-" + localDateYMD() + ".zip", {FileFilter{"Yedek", {"zip"}}});
    if (!chosen.ok()) return chosen.err;
    // An empty path means the dialog was closed without a choice; null tells the caller that apart
    // from an error.
    if (chosen.value.empty()) return json(nullptr);
    auto m = exportBackup(app, chosen.value, password);
    if (!m.ok()) return m.err;
    return json{{"path", chosen.value}, {"media", m.value.media}, {"keys", m.value.keys}};
  });
  app.on("backup:import", [&app](const std::vector<json>& raw) -> Result<json> {
    Args a(raw);
    std::string password = a.str(0);
    std::string path = a.str(1);
    // A path given as the second argument skips the dialog.
    if (path.empty()) {
      auto picked = app.dialogs->Open(false, {FileFilter{"Yedek", {"zip"}}});
      if (!picked.ok()) return picked.err;
      if (picked.value.empty()) return json(nullptr);
      path = picked.value[0];
    }
    auto r = importBackup(app, path, password);
    if (!r.ok()) return r.err;
    // Sent only after a successful restore, since the settings table may now hold other values.
    // emit can be empty, so it is tested first.
    if (app.emit) app.emit("settings", json(nullptr));
    return backupResultJson(r.value);
  });
}

}  // namespace kvt

// The settings document: ten top-level keys, each stored as one row of `settings`, read merged
// over built-in defaults with migrations applied, written under one global lock.
#pragma once

#include <string>
#include <vector>

#include "base/json.h"
#include "util/error.h"

namespace kvt {

// A number with a tolerant reader: JSON numbers, numeric texts with a comma or a point, true,
// false and null. Reading never fails.
struct Num {
  double v = 0;
  Num() = default;
  Num(double d) : v(d) {}  // NOLINT
  operator double() const { return v; }
};
Num parseNum(const json& j);
// The same rule applied to a raw JSON text.
Num parseNumText(std::string_view raw);
void to_json(json& j, const Num& n);
void from_json(const json& j, Num& n);

struct Caps {
  bool Text = false, Vision = false, Audio = false, Tools = false;
};
void to_json(json& j, const Caps& c);
void from_json(const json& j, Caps& c);

// One AI connection; prices are US dollars per million tokens.
struct Profile {
  std::string ID, Type, Name, Model;
  kvt::Caps Caps;
  Num PriceIn, PriceOut;
  bool PriceAuto = false;
  std::string Tier;
};
void to_json(json& j, const Profile& p);
void from_json(const json& j, Profile& p);

struct ReminderStep {
  Num After;
  std::string Unit;  // "saat" or "gun"
  std::string Text;
};
void to_json(json& j, const ReminderStep& s);
void from_json(const json& j, ReminderStep& s);

struct Reminders {
  bool Enabled = false;
  Num QuietStart, QuietEnd;
  bool OptOutLine = false;
  std::vector<ReminderStep> Steps;
};

struct SystemSettings {
  bool OpenAtLogin = false, PreventSleep = false, StartMinimized = false;
};
void to_json(json& j, const SystemSettings& s);
void from_json(const json& j, SystemSettings& s);

struct Settings {
  std::string Locale, UILang;
  bool Onboarded = false;
  struct {
    std::string Name, About, Greeting, Tone, PersonaName;
    bool HideAI = false;
    std::string Payments;
  } Business;
  struct {
    bool Enabled = false;
    std::string Mode, ReplyScope;
    Num FirstDelayMin, FirstDelayMax, BatchWindow, HumanPauseHours, MaxRepliesPerHour;
    bool HandoverAfterPatterns = false;
  } Agent;
  kvt::Reminders Reminders;
  struct {
    std::string OwnerJid;
    bool OnOrder = false, OnHandover = false;
  } Notify;
  struct {
    std::string ActiveProfile;
    std::vector<std::string> Chain;
    bool Fallback = false;
    std::vector<Profile> Profiles;
    Num UsdTry;
  } AI;
  SystemSettings System;
};

// The known top-level keys in their order.
const std::vector<std::string>& settingsKeys();
// The built-in default of one known key (null for an unknown key).
const json& settingsDefault(const std::string& key);
// Adds a known key with its default; only for the registration that runs at start.
void registerSettingsDefault(const std::string& key, json def);

json getSettingsMap();
// The same document without a copy: kept until the next write to the settings.
std::shared_ptr<const json> sharedSettingsMap();
Settings getSettings();
Settings toSettings(const json& doc);
// Merges the partial document into the stored one and returns the whole document after the
// write; a failed write is an error.
Result<json> setSettings(const json& partial);

// Bounds on what one settings value may hold: a name-like field (names, ids, modes, the owner's
// number) at most kSettingsNameChars characters, any other text kSettingsTextChars, the value's
// JSON text kSettingsValueBytes. Every text goes into prompts or onto the page, so an oversized
// one would cost on every turn.
inline constexpr size_t kSettingsNameChars = 200;
inline constexpr size_t kSettingsTextChars = 20000;
inline constexpr size_t kSettingsValueBytes = 1 << 20;
// The error for a value past those bounds, or none.
Error checkSettingsValue(const json& value);

json deepMerge(const json& base, const json& override);
json cloneJSON(const json& v);
void migrateProfiles(json& ai);
void migrateReminders(json& reminders);
void migrateApptReminders(json& appointments);

// Whether the time (Unix ms) lies in the quiet hours, in the machine's local time zone; the
// window may wrap past midnight.
bool inQuietHours(const Reminders& r, int64_t unixMs);

}  // namespace kvt

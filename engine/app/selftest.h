// The self-test: the whole agent against the Gemini API on a demo shop, without WhatsApp. It
// plays fixed customer conversations, prints each step and writes a JSON report.
#pragma once

#include <filesystem>
#include <string>

#include "base/json.h"

namespace kvt {

class SecretStore;

// The fixtures folder: the flag's value, else the first usual place that holds "katalog".
std::filesystem::path fixturesDir(const std::string& flag);
// Installs the demo shop when the catalogue is empty.
void seedDemo(const std::filesystem::path& fixtures);
// Makes the test AI profile the only and active one, its key in the store; answers ai.profiles.
json selftestProfiles(SecretStore& secrets, const std::string& key);

// The whole self-test; answers the process exit code. dataGiven: the data folder came from the
// command line or KVT_USER_DATA, else a fresh temporary folder is used.
int runSelftestMain(const std::string& dataDir, bool dataGiven, const std::string& report,
                    const std::string& fixtures);

}  // namespace kvt

/*
 * Checks level filtering, area names and the no-op logger through a logger that keeps its lines in
 * memory, then the mapping between level names and ranks.
 */
#include <gtest/gtest.h>

#include "util/log.h"
#include "wa/recording_logger.h"

namespace kvt {
namespace {


TEST(Log, FormatsOnlyEnabledLevelsAndSubAreasShareTheRecord) {
  auto root = std::make_shared<wa::fakes::RecordingLogger>(LogLevel::Info);
  root->debugf("hidden %d", 1);
  root->infof("shown %d %s", 2, "x");
  // Nested areas join their names with a slash, and their lines land in the root's record.
  auto sub = root->sub("Client")->sub("Socket");
  sub->warnf("w %q", "a");
  sub->errorf("e %v", Error("boom"));
  auto lines = root->lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].text, "shown 2 x");
  EXPECT_EQ(lines[0].module, "");
  EXPECT_EQ(lines[1].text, "w \"a\"");
  EXPECT_EQ(lines[1].module, "Client/Socket");
  EXPECT_EQ(lines[2].level, LogLevel::Error);
  EXPECT_EQ(root->count("boom"), 1u);

  // A null logger becomes the shared no-op instance, whose sub-areas are that same instance.
  LoggerPtr none;
  LoggerPtr noop = orNoop(none);
  noop->errorf("dropped %d", 1);
  EXPECT_FALSE(noop->enabled(LogLevel::Error));
  EXPECT_EQ(noop->sub("x"), NoopLogger::instance());
}

TEST(Log, LevelRanks) {
  static_assert(levelRank("") == -1);
  for (auto l : {LogLevel::Debug, LogLevel::Info, LogLevel::Warn, LogLevel::Error})
    EXPECT_EQ(levelRank(levelName(l)), static_cast<int>(l));
  // Names match by exact case, so this ranks as unknown, like the empty name.
  EXPECT_EQ(levelRank("debug"), -1);
}

}  // namespace
}  // namespace kvt

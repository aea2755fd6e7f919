// Newsletter notifications read into their event records: errors, never a crash.
#include <cstdint>
#include <string_view>

#include "types/events.h"

// Feeds the same bytes as JSON text to five event readers in turn, each filling its own record, so
// a failure in one doesn't keep the others from running.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wa::events::NewsletterJoin join;
  wa::events::NewsletterLeave leave;
  wa::events::NewsletterMuteChange mute;
  wa::events::NewsletterMilestone milestone;
  wa::events::NotifyAccountReachoutTimelock lock;
  (void)wa::events::FromJSON(text, join);
  (void)wa::events::FromJSON(text, leave);
  (void)wa::events::FromJSON(text, mute);
  // Written back only after a successful read; the output is discarded, so a mismatch with the
  // input would go unnoticed.
  if (wa::events::FromJSON(text, milestone).ok()) (void)wa::events::ToJSON(milestone);
  if (wa::events::FromJSON(text, lock).ok()) (void)wa::events::ToJSON(lock);
  return 0;
}

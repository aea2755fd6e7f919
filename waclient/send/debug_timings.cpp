/*
 * Renders a send's timings as a one-line JSON object in a fixed order; a stage marked false is
 * left out when its time is zero.
 */
#include "send/road.h"

namespace wa::send {

std::string timingsLogObject(const MessageDebugTimings& t) {
  std::string out = "{";
  auto add = [&](std::string_view key, kvt::Millis d, bool always) {
    if (!always && d.count() == 0) return;
    // More than the opening brace means a field is already there, so a comma is due.
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":\"";
    out += std::to_string(d.count());
    out += "ms\"";
  };
  add("lid_fetch", t.LIDFetch, false);
  add("queue", t.Queue, true);
  add("marshal", t.Marshal, true);
  add("get_participants", t.GetParticipants, false);
  add("get_devices", t.GetDevices, true);
  add("group_encrypt", t.GroupEncrypt, false);
  add("peer_encrypt", t.PeerEncrypt, true);
  add("send", t.Send, true);
  add("resp", t.Resp, true);
  add("retry", t.Retry, false);
  out += '}';
  return out;
}

}  // namespace wa::send

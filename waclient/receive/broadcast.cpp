/*
 * Works out which users a status post is encrypted for. getBroadcastListParticipants checks the
 * destination and calls getStatusBroadcastRecipients, which fetches the privacy rules from the
 * server and applies the first one to the stored contacts. That step relies on a rule list that is
 * not empty and has the rule marked as default in front, which the parsing step provides. The
 * account's own user is added last if it is not there yet.
 */
#include "receive/broadcast.h"

#include <set>

#include "binary/attrs.h"
#include "client/errors.h"
#include "store/device.h"
#include "util/format.h"

namespace wa::receive {

using binary::Node;
using binary::Nodes;
using kvt::Context;
using kvt::Error;

std::vector<StatusPrivacy> defaultStatusPrivacy() {
  StatusPrivacy rule;
  rule.Type = "contacts";
  rule.IsDefault = true;
  return {rule};
}

kvt::Result<std::vector<StatusPrivacy>> parseStatusPrivacy(const Node& answer) {
  // Without a "privacy" child the answer itself is searched.
  const Node& privacy = answer.GetChildByTag("privacy");
  std::vector<StatusPrivacy> out;
  for (const auto& list : privacy.GetChildren()) {
    if (list.Tag != "list") continue;
    auto ag = list.AttrGetter();
    StatusPrivacy rule;
    rule.IsDefault = ag.OptionalBool("default");
    rule.Type = ag.String("type");
    for (const auto& user : list.GetChildren()) {
      if (user.Tag != "user") continue;
      const auto* v = user.Attrs.find("jid");
      // A user whose jid is missing or not a JID is skipped without failing the rule.
      if (const JID* j = v ? v->jid() : nullptr) rule.List.push_back(*j);
    }
    out.push_back(std::move(rule));
    // Brings the default rule to the front, where the recipients are taken from: contacts, then a
    // default blacklist, becomes blacklist, contacts.
    if (out.back().IsDefault) std::swap(out.back(), out.front());
    if (!ag.OK()) return ag.Error();
  }
  // Keeps the result from being empty, so callers may use front without a check.
  if (out.empty()) return defaultStatusPrivacy();
  return out;
}

kvt::Result<std::vector<StatusPrivacy>> GetStatusPrivacy(const Context& ctx, client::Client& cli) {
  client::InfoQuery q;
  q.Namespace = "status";
  q.Type = "get";
  q.To = ServerRootJID();
  q.Content = Nodes{Node{"privacy", {}, {}}};
  auto answer = cli.sendIQ(ctx, std::move(q));
  if (answer.err) {
    // Only this error stands for having no rules. Any other one is passed on, since falling back
    // to the contacts rule after a failed query could widen the audience.
    if (client::matches(answer.err, client::ErrIQItemNotFound)) return defaultStatusPrivacy();
    return answer.err;
  }
  return parseStatusPrivacy(*answer.value);
}

kvt::Result<std::vector<JID>> getStatusBroadcastRecipients(const Context& ctx, client::Client& cli) {
  auto rules = GetStatusPrivacy(ctx, cli);
  if (rules.err) return kvt::errorf("failed to get status privacy: %w", rules.err);
  const StatusPrivacy& rule = rules.value.front();  // the default rule
  // A whitelist is used as it stands, without looking at the stored contacts or their names.
  if (rule.Type == StatusPrivacyTypeWhitelist) return rule.List;

  auto dev = cli.store();
  auto contactStore = dev ? dev->Contacts() : nullptr;
  if (!contactStore) return kvt::errorf("failed to get contact list from db: %w", Error(client::ErrClientIsNil));
  auto contacts = contactStore->GetAllContacts(store::Ctx(ctx.token(), cli.log()));
  if (contacts.err) return kvt::errorf("failed to get contact list from db: %w", contacts.err);
  // Stays empty for rule types other than the blacklist, so those admit every contact that has a
  // full name.
  std::set<JID> excluded;
  if (rule.Type == StatusPrivacyTypeBlacklist) excluded.insert(rule.List.begin(), rule.List.end());
  std::vector<JID> out;
  for (const auto& [jid, info] : contacts.value)
    if (!info.FullName.empty() && !excluded.count(jid)) out.push_back(jid);
  return out;
}

kvt::Result<std::vector<JID>> getBroadcastListParticipants(const Context& ctx, client::Client& cli,
                                                           const JID& destination) {
  const JID& status = StatusBroadcastAddress();
  // Every field is compared, so a status address with a device number, for example, is also
  // refused.
  if (destination.User != status.User || destination.Server != status.Server ||
      destination.RawAgent != status.RawAgent || destination.Device != status.Device ||
      destination.Integrator != status.Integrator)
    return Error(client::ErrBroadcastListUnsupported);
  auto recipients = getStatusBroadcastRecipients(ctx, cli);
  if (recipients.err) return recipients.err;
  auto dev = cli.store();
  std::optional<JID> id = dev ? dev->ID() : std::nullopt;
  // The device part is dropped because the list names users; an unpaired device leaves the JID
  // empty and fails below.
  JID own = id ? id->ToNonAD() : JID();
  if (own.IsEmpty()) return Error(client::ErrNoDeviceJID);
  bool present = false;
  for (const auto& r : recipients.value)
    if (r.User == own.User) present = true;  // the user part only, on any server
  if (!present) recipients.value.push_back(own);
  return recipients.value;
}

}  // namespace wa::receive

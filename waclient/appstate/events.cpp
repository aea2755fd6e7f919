/*
 * Applies decoded app-state mutations to the device's stores and turns them into events for the
 * client. collectEventsToDispatch walks a batch in order and passes each mutation to
 * dispatchAppState, which picks a branch by the first index element, writes the matching store and
 * builds a typed event. For a full sync of critical_unblock_low with full-sync events off,
 * contacts are taken out first and written in one batch, so they give no events. The device and
 * logger in d_ are shared by all methods.
 */
#include "appstate/events.h"

#include <chrono>

#include "store/device.h"
#include "types/events.h"
#include "util/format.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace wa::appstate {

namespace sa = WAWebProtobufSyncAction;

namespace {

JID parseJID(const std::string& s) { return ParseJID(s).value; }

// The action's sub-message when the value has it, else null; it shares the value's life.
template <class A>
events::Ptr<A> part(const SyncActionValuePtr& v, bool (sa::SyncActionValue::*has)() const,
                    const A& (sa::SyncActionValue::*get)() const) {
  // The has-check comes first because a protobuf getter returns a default instance for an unset
  // field, which would look like a real action with false or empty values.
  if (!v || !((*v).*has)()) return nullptr;
  return events::Ptr<A>(v, &((*v).*get)());
}

// Fills the four fields that the chat-level events have in common. E is named by the caller, while
// A is deduced from the action pointer, which may be null.
template <class E, class A>
E chatChange(const JID& jid, Time ts, events::Ptr<A> action, bool fullSync) {
  E e;
  e.JID = jid;
  e.Timestamp = ts;
  e.Action = std::move(action);
  e.FromFullSync = fullSync;
  return e;
}

// Log form of an index: {"mute", "x"} becomes [mute x]. Elements are not quoted, so this text
// can't be parsed back.
std::string indexText(const std::vector<std::string>& idx) {
  std::string out = "[";
  for (size_t i = 0; i < idx.size(); ++i) out += (i ? " " : "") + idx[i];
  return out + "]";
}

}  // namespace

// A missing logger is replaced once here, so the methods below can use d_.Log without a null
// check.
AppStateEvents::AppStateEvents(EventDeps deps) : d_(std::move(deps)) {
  if (!d_.Log) d_.Log = kvt::NoopLogger::instance();
}

// Splits a batch by index kind alone and keeps the order within both halves. The operation is not
// looked at, and a contact mutation without a contact action gives an entry with empty names. An
// index of just "contact" has no JID and stays with the other mutations.
std::pair<std::vector<Mutation>, std::vector<store::ContactEntry>> AppStateEvents::filterContacts(
    const std::vector<Mutation>& mutations) {
  std::pair<std::vector<Mutation>, std::vector<store::ContactEntry>> out;
  for (const auto& m : mutations) {
    if (m.Index.size() > 1 && m.Index[0] == "contact") {
      store::ContactEntry c;
      c.JID = parseJID(m.Index[1]);
      if (m.Action && m.Action->has_contactaction()) {
        c.FirstName = m.Action->contactaction().firstname();
        c.FullName = m.Action->contactaction().fullname();
      }
      out.second.push_back(std::move(c));
    } else {
      out.first.push_back(m);
    }
  }
  return out;
}

kvt::Error AppStateEvents::collectEventsToDispatch(const store::Ctx& ctx, const WAPatchName& name,
                                                   const std::vector<Mutation>& mutations,
                                                   bool fullSync, std::vector<Event>* events) {
  const std::vector<Mutation>* todo = &mutations;
  std::vector<Mutation> rest;
  if (name == WAPatchCriticalUnblockLow && fullSync && !d_.EmitAppStateEventsOnFullSync) {
    auto [others, contacts] = filterContacts(mutations);
    d_.Log->debugf("Mass inserting app state snapshot with %d contacts into the store",
                   int64_t(contacts.size()));
    auto cs = d_.Device ? d_.Device->Contacts() : nullptr;
    if (cs) {
      // Runs before the loop, so a failed batch returns with no mutation dispatched and no event
      // appended.
      if (auto e = cs->PutAllContactNames(ctx, contacts))
        return kvt::errorf("failed to update contact store with data from snapshot: %v", e);
    }
    rest = std::move(others);
    todo = &rest;
  }
  for (const auto& m : *todo) {
    // The generic event goes out for SET only and ahead of the typed one, so a handled SET appends
    // two events and a contact REMOVE just the typed one.
    if (events && m.Operation == 0) {
      events::AppState a;
      a.Index = m.Index;
      a.SyncActionValue = m.Action;
      events->emplace_back(std::move(a));
    }
    // Called even when events is null, since the store updates happen in there.
    Event e = dispatchAppState(ctx, name, fullSync, m);
    if (e && events) events->push_back(std::move(e));
  }
  return {};
}

// An empty salt leaves the stored one as it is; deleting it takes a REMOVE, which goes through
// clearNCTSalt.
kvt::Error AppStateEvents::storeNCTSalt(const store::Ctx& ctx, const std::string& salt) {
  if (salt.empty()) return {};
  if (auto e = d_.Device->NCTSalt()->PutNCTSalt(ctx, salt)) return e;
  d_.Log->debugf("Stored new NCT salt");
  return {};
}

kvt::Error AppStateEvents::clearNCTSalt(const store::Ctx& ctx) {
  d_.Log->debugf("Clearing NCT salt");
  return d_.Device->NCTSalt()->DeleteNCTSalt(ctx);
}

// Stores every listed secret for the chat under the device's own LID, whatever its status, then
// records which one is current. A missing action still runs both writes, with an empty list and an
// empty ID.
kvt::Error AppStateEvents::storeRootSecrets(const store::Ctx& ctx, const JID& chat,
                                            const Mutation& m) {
  std::vector<store::MessageSecretInsert> inserts;
  std::vector<std::string> ids;
  const JID own = d_.Device ? d_.Device->GetLID() : JID();
  const sa::WASARootSecretAction* act =
      m.Action && m.Action->has_wasarootsecretaction() ? &m.Action->wasarootsecretaction() : nullptr;
  if (act) {
    for (const auto& en : act->secrets()) {
      inserts.push_back({chat, own, en.id(), en.rootsecret()});
      ids.push_back(en.id());
    }
  }
  // The secrets are written before the chosen ID, so a failure here leaves the chat's previous ID
  // in place instead of naming a secret that was not stored.
  if (auto e = d_.Device->MsgSecrets()->PutMessageSecrets(ctx, inserts)) return e;
  std::string chosen;
  bool have = false;
  int64_t best = 0;
  if (act) {
    for (const auto& en : act->secrets()) {
      if (en.status() != sa::WASARootSecretAction::RootSecretEntry::ACTIVE) continue;
      // The highest epoch among ACTIVE entries wins, and the first one wins a tie. With epochs 3
      // (active), 5 (not active) and 4 (active), the entry of epoch 4 is chosen. The have flag
      // lets the first active entry win whatever its epoch.
      if (!have || int64_t(en.epoch()) > best) chosen = en.id(), best = int64_t(en.epoch()), have = true;
    }
  }
  // With no active entry chosen is still empty, and that empty ID is written too.
  if (auto e = d_.Device->ChatSettings()->PutWASARootSecretID(ctx, chat, chosen)) return e;
  auto log = ctx.log ? ctx.log : d_.Log;
  std::string idList;
  for (size_t i = 0; i < ids.size(); ++i) idList += (i ? " " : "") + ids[i];
  // Only the IDs are logged, never the secrets themselves.
  log->debugf("Stored WASA root secrets from app state ids=[%s] bot_jid=%s", idList, chat.String());
  return {};
}

// The salt kind is settled first, then operations other than SET are dropped except for contact
// removal, and the rest goes through one chain of kinds. Unknown kinds, and indexes too short for
// a branch that checks the length, fall through to an empty event.
Event AppStateEvents::dispatchAppState(const store::Ctx& ctx, const WAPatchName& name,
                                       bool fullSync, const Mutation& m) {
  // The action is never logged: some kinds carry secrets.
  if (ctx.log)
    ctx.log->debugf(
        "Received app state mutation patch_name=%s patch_version=%d operation=%d version=%d "
        "index=%s index_mac=%x value_mac=%x",
        name, m.PatchVersion, int64_t(m.Operation), int64_t(m.Version), indexText(m.Index),
        kvt::Bytes{m.IndexMAC}, kvt::Bytes{m.ValueMAC});

  // Handled ahead of the operation filter below because a REMOVE matters here: it deletes the
  // salt. No typed event results, and a store error is only a warning.
  if (m.Index.size() == 1 && m.Index[0] == "nct_salt_sync") {
    kvt::Error err;
    if (m.Operation == 0) {
      std::string salt = m.Action && m.Action->has_nctsaltsyncaction()
                             ? m.Action->nctsaltsyncaction().salt()
                             : std::string();
      err = storeNCTSalt(ctx, salt);
    } else if (m.Operation == 1) {
      err = clearNCTSalt(ctx);
    }
    if (err) d_.Log->warnf("Failed to update NCT salt from app state mutation: %v", err);
    return {};
  }
  if (m.Index.empty()) return {};
  const std::string& kind = m.Index[0];
  const bool contactRemove = m.Operation == 1 && kind == "contact";
  // Of the removals only the contact one goes on; it is stored as a contact with empty names.
  if (m.Operation != 0 && !contactRemove) return {};

  const JID jid = m.Index.size() > 1 ? parseJID(m.Index[1]) : JID();
  const Time ts = TimeFromUnixMilli(m.Action ? m.Action->timestamp() : 0);
  const SyncActionValuePtr& v = m.Action;
  const size_t n = m.Index.size();
  auto chats = [&] { return d_.Device->ChatSettings(); };
  kvt::Error storeErr;
  Event ev;

  using V = sa::SyncActionValue;
  if (kind == "mute") {
    auto a = part(v, &V::has_muteaction, &V::muteaction);
    // A zero time stands for not muted and is stored when the action is missing or says unmuted.
    // For a muted chat a negative end such as -1 gives MutedForever, and any other value is read
    // as Unix milliseconds.
    Time until{};
    if (a && a->muted())
      until = a->muteendtimestamp() < 0 ? store::MutedForever : TimeFromUnixMilli(a->muteendtimestamp());
    storeErr = chats()->PutMutedUntil(ctx, jid, until);
    ev = chatChange<events::Mute>(jid, ts, a, fullSync);
  } else if (kind == "pin_v1") {
    auto a = part(v, &V::has_pinaction, &V::pinaction);
    // A missing action counts as unpinned; the archive branch treats it the same way.
    storeErr = chats()->PutPinned(ctx, jid, a && a->pinned());
    ev = chatChange<events::Pin>(jid, ts, a, fullSync);
  } else if (kind == "archive") {
    auto a = part(v, &V::has_archivechataction, &V::archivechataction);
    storeErr = chats()->PutArchived(ctx, jid, a && a->archived());
    ev = chatChange<events::Archive>(jid, ts, a, fullSync);
  } else if (kind == "contact") {
    // On removal the action is dropped even if the mutation carries one, so blank names are stored
    // and the event has a null Action.
    auto a = contactRemove ? nullptr : part(v, &V::has_contactaction, &V::contactaction);
    storeErr = d_.Device->Contacts()->PutContactName(ctx, jid, a ? a->firstname() : "",
                                                     a ? a->fullname() : "");
    ev = chatChange<events::Contact>(jid, ts, a, fullSync);
  } else if (kind == "clearChat") {
    auto e = chatChange<events::ClearChat>(jid, ts, part(v, &V::has_clearchataction, &V::clearchataction), fullSync);
    // The media flag is the fourth index element here but the third for deleteChat, and only "1"
    // turns it on. A shorter index leaves it false.
    e.DeleteMedia = n > 3 && m.Index[3] == "1";
    ev = std::move(e);
  } else if (kind == "deleteChat") {
    auto e = chatChange<events::DeleteChat>(jid, ts, part(v, &V::has_deletechataction, &V::deletechataction), fullSync);
    e.DeleteMedia = n > 2 && m.Index[2] == "1";
    ev = std::move(e);
  } else if ((kind == "star" || kind == "deleteMessageForMe") && n >= 5) {
    // Both message kinds share one index layout: kind, chat, message ID, from-me flag, sender. The
    // n >= 5 condition of this branch is what makes these reads valid. A sender of "0" means none
    // is given and leaves an empty JID.
    auto fill = [&](auto& e) {
      e.ChatJID = jid;
      e.MessageID = m.Index[2];
      e.IsFromMe = m.Index[3] == "1";
      e.SenderJID = m.Index[4] == "0" ? JID() : parseJID(m.Index[4]);
      e.Timestamp = ts;
      e.FromFullSync = fullSync;
    };
    if (kind == "star") {
      events::Star e;
      fill(e);
      e.Action = part(v, &V::has_staraction, &V::staraction);
      ev = std::move(e);
    } else {
      events::DeleteForMe e;
      fill(e);
      e.Action = part(v, &V::has_deletemessageformeaction, &V::deletemessageformeaction);
      ev = std::move(e);
    }
  } else if (kind == "markChatAsRead") {
    ev = chatChange<events::MarkChatAsRead>(jid, ts, part(v, &V::has_markchatasreadaction, &V::markchatasreadaction), fullSync);
  } else if (kind == "userStatusMute") {
    ev = chatChange<events::UserStatusMute>(jid, ts, part(v, &V::has_userstatusmuteaction, &V::userstatusmuteaction), fullSync);
  } else if (kind == "label_edit" && n >= 2) {
    events::LabelEdit e;
    e.Timestamp = ts;
    e.LabelID = m.Index[1];
    e.Action = part(v, &V::has_labeleditaction, &V::labeleditaction);
    e.FromFullSync = fullSync;
    ev = std::move(e);
  } else if (kind == "label_jid" && n >= 3) {
    events::LabelAssociationChat e;
    // In the label kinds element 1 is the label ID, so jid from above is not the chat here; the
    // chat is element 2.
    e.JID = parseJID(m.Index[2]);
    e.Timestamp = ts;
    e.LabelID = m.Index[1];
    e.Action = part(v, &V::has_labelassociationaction, &V::labelassociationaction);
    e.FromFullSync = fullSync;
    ev = std::move(e);
  } else if (kind == "label_message" && n >= 6) {
    events::LabelAssociationMessage e;
    e.JID = parseJID(m.Index[2]);
    e.Timestamp = ts;
    e.LabelID = m.Index[1];
    e.MessageID = m.Index[3];
    e.Action = part(v, &V::has_labelassociationaction, &V::labelassociationaction);
    e.FromFullSync = fullSync;
    ev = std::move(e);
  } else if (kind == "setting_pushName") {
    events::PushNameSetting e;
    e.Timestamp = ts;
    e.Action = part(v, &V::has_pushnamesetting, &V::pushnamesetting);
    e.FromFullSync = fullSync;
    // The name has to be set on the device before Save writes it. A failed Save is logged and the
    // event still goes out.
    d_.Device->SetPushName(e.Action ? e.Action->name() : "");
    if (auto err = d_.Device->Save(ctx))
      d_.Log->errorf("Failed to save device store after updating push name: %v", err);
    ev = std::move(e);
  } else if (kind == "setting_unarchiveChats") {
    events::UnarchiveChatsSetting e;
    e.Timestamp = ts;
    e.Action = part(v, &V::has_unarchivechatssetting, &V::unarchivechatssetting);
    e.FromFullSync = fullSync;
    ev = std::move(e);
  } else if (kind == "wasa_root_secret" && n >= 2) {
    // This kind only updates the store; ev stays empty.
    storeErr = storeRootSecrets(ctx, jid, m);
  }
  // A store failure is logged and the event is returned all the same, so listeners still learn of
  // the change.
  if (storeErr) d_.Log->errorf("Failed to update device store after app state mutation: %v", storeErr);
  return ev;
}

}  // namespace wa::appstate

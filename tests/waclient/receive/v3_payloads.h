// Builders of what a peer device puts inside a version-3 part: a message transport with an
// application payload of the Messenger (2) or Instamadillo (3) kind, and optionally a
// sender-key distribution beside it.
#pragma once

#include <optional>
#include <string>

#include "instamadilloTransportPayload/InstamadilloTransportPayload.pb.h"
#include "proto/codec.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace wa::receive::test {

struct V3 {
  WAMsgTransport::MessageTransport transport;

  V3& skdm(const std::string& groupID, const std::string& axolotl) {
    auto* s = transport.mutable_protocol()->mutable_ancillary()->mutable_skdm();
    s->set_groupid(groupID);
    s->set_axolotlsenderkeydistributionmessage(axolotl);
    return *this;
  }
  V3& payload(const std::string& bytes, std::optional<int32_t> version) {
    auto* ap = transport.mutable_payload()->mutable_applicationpayload();
    ap->set_payload(bytes);
    if (version) ap->set_version(*version);
    return *this;
  }
  // A Messenger application of the given version.
  V3& application(const WAMsgApplication::MessageApplication& app, int32_t version = 2) {
    return payload(waproto::Encode(app).value, version);
  }
  V3& ig(const InstamadilloTransportPayload::TransportPayload& tp, int32_t version = 3) {
    return payload(waproto::Encode(tp).value, version);
  }
  std::string bytes() const { return waproto::Encode(transport).value; }
};

// A consumer message with a special text size (so that it is not empty), in a sub-protocol
// envelope of that version.
inline WAMsgApplication::MessageApplication consumerApp(int32_t envelopeVersion = 1) {
  WAConsumerApplication::ConsumerApplication ca;
  ca.mutable_metadata()->set_specialtextsize(WAConsumerApplication::ConsumerApplication_Metadata_SpecialTextSize_MEDIUM);
  WAMsgApplication::MessageApplication app;
  auto* env = app.mutable_payload()->mutable_subprotocol()->mutable_consumermessage();
  env->set_payload(waproto::Encode(ca).value);
  env->set_version(envelopeVersion);
  return app;
}

}  // namespace wa::receive::test

/*
 * Builds the undecoded envelope records from a WACommon::SubProtocol. One private template does
 * the copying; the explicit specializations supply the bodies of FromSubProtocol, which the header
 * only declares.
 */
#include "proto/extra/markers.h"

#include "waCommon/WACommon.pb.h"

namespace WAMsgApplication {
namespace {

template <class U>
U copy(const WACommon::SubProtocol& env) {
  U u;
  // An unset field leaves its optional empty, so absent stays distinct from an empty payload or
  // version 0.
  if (env.has_payload()) u.payload = env.payload();
  if (env.has_version()) u.version = env.version();
  return u;
}

}  // namespace

template <>
Unsupported_BusinessApplication FromSubProtocol(const WACommon::SubProtocol& env) {
  return copy<Unsupported_BusinessApplication>(env);
}
template <>
Unsupported_PaymentApplication FromSubProtocol(const WACommon::SubProtocol& env) {
  return copy<Unsupported_PaymentApplication>(env);
}
template <>
Unsupported_Voip FromSubProtocol(const WACommon::SubProtocol& env) {
  return copy<Unsupported_Voip>(env);
}

}  // namespace WAMsgApplication

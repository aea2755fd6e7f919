// The people and the server the group tests share.
#pragma once

#include "types/jid.h"

namespace wa::groups {

inline const JID kAlicePN("111", DefaultUserServer), kAliceLID("901", HiddenUserServer);
inline const JID kBobLID("902", HiddenUserServer), kBobPN("222", DefaultUserServer);
inline const JID kCarolPN("333", DefaultUserServer);
inline const JID kServer("", DefaultUserServer);

}  // namespace wa::groups

// The app state key and the collection the appstate tests sync with.
#pragma once

#include <string>

namespace wa::appstate {

inline const std::string kKeyID("\x00\x01key", 5);
inline const std::string kKeyData(32, '\x42');
inline const std::string kName = "regular";

}  // namespace wa::appstate

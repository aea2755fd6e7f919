#include "send/road.h"

#include "client/hooks.h"

namespace wa::send {

SendResult SendMessage(const kvt::Context&, client::Client&, const JID&, const WAWebProtobufsE2E::Message&,
                       const std::vector<SendRequestExtra>&) {
  return {{}, client::ErrNotAvailable};
}

}  // namespace wa::send

#include "receive/history.h"

namespace wa::receive {

void queueHistorySyncNotification(const kvt::Context&, client::Client&,
                                  std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>) {
  // History download is not built yet: the notification is dropped.
}

}  // namespace wa::receive

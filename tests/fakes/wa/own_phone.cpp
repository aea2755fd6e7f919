/*
 * Keeps a locked record of what the companion sent and of the keys the phone holds, and encodes
 * recovery answers without touching that state. receive() feeds the counters that keyRequests()
 * and peerMessages() copy out, while holdKey() fills the map that share() reads.
 */
#include "wa/own_phone.h"

#include <zlib.h>

namespace wa::fakes {

namespace e2e = WAWebProtobufsE2E;

kvt::Error OwnPhone::receive(const e2e::Message& msg) {
  std::lock_guard lk(mu_);
  if (failNext) {
    failNext = false;
    return kvt::Error("phone unreachable");
  }
  // Counted after the failure check, so a message refused through failNext is neither counted nor
  // searched for a key request.
  ++messages_;
  if (msg.has_protocolmessage() &&
      msg.protocolmessage().type() == e2e::ProtocolMessage::APP_STATE_SYNC_KEY_REQUEST) {
    std::vector<std::string> ids;
    for (const auto& k : msg.protocolmessage().appstatesynckeyrequest().keyids()) ids.push_back(k.keyid());
    requests_.push_back(std::move(ids));
  }
  return {};
}

std::vector<std::vector<std::string>> OwnPhone::keyRequests() {
  std::lock_guard lk(mu_);
  return requests_;
}

int OwnPhone::peerMessages() {
  std::lock_guard lk(mu_);
  return messages_;
}

void OwnPhone::holdKey(const std::string& keyID, const std::string& keyData) {
  std::lock_guard lk(mu_);
  keys_[keyID] = keyData;
}

std::map<std::string, std::string> OwnPhone::share(const std::vector<std::string>& keyIDs) {
  std::lock_guard lk(mu_);
  std::map<std::string, std::string> out;
  // Ids the phone does not hold are left out, so the result can be smaller than the request, and a
  // repeated id gives one entry.
  for (const auto& id : keyIDs)
    if (auto it = keys_.find(id); it != keys_.end()) out[id] = it->second;
  return out;
}

std::string OwnPhone::gzip(const std::string& in) {
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib write a gzip header and trailer instead of the zlib ones.
  deflateInit2(&zs, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete the
  // stream.
  std::string out(deflateBound(&zs, uLong(in.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = uInt(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

std::string OwnPhone::recoveryAnswer(const WAWebProtobufsSyncdSnapshotRecovery::SyncdSnapshotRecovery& rec,
                                     bool compressed) {
  e2e::PeerDataOperationRequestResponseMessage resp;
  resp.set_stanzaid("recovery-1");
  auto* r = resp.add_peerdataoperationresult()->mutable_syncdsnapshotfatalrecoveryresponse();
  std::string plain = rec.SerializeAsString();
  r->set_collectionsnapshot(compressed ? gzip(plain) : plain);
  r->set_iscompressed(compressed);
  return resp.SerializeAsString();
}

}  // namespace wa::fakes

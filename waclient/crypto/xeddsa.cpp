/*
 * Signs and verifies through the Signal library's curve functions on the process-wide context,
 * converting between fixed-size arrays and the library's own key and buffer objects. Each call
 * creates the library objects it needs and releases them before returning.
 */
#include "crypto/xeddsa.h"

#include <curve.h>
#include <signal_protocol.h>

#include <cstring>

#include "crypto/signal_context.h"
#include "util/format.h"

namespace wa::crypto {

std::string SerializedPublicKey(const Key32& pub) {
  // The result has 33 bytes, type byte first; XEdDSAVerify passes this form to curve_decode_point,
  // which expects that byte.
  std::string out(1, '\x05');
  out.append(AsBytes(pub));
  return out;
}

kvt::Result<Signature64> XEdDSASign(const Key32& priv, std::string_view message) {
  SignalContext& sc = SharedSignalContext();
  // Clamp works on a copy, so the caller's key stays as it was.
  Key32 clamped = Clamp(priv);
  ec_private_key* key = nullptr;
  int rc = curve_decode_private_point(&key, clamped.data(), clamped.size(), sc.raw());
  if (rc != 0) return kvt::errorf("failed to decode private key: %d", rc);
  signal_buffer* sig = nullptr;
  rc = curve_calculate_signature(sc.raw(), &sig, key,
                                 reinterpret_cast<const uint8_t*>(message.data()), message.size());
  // The key is released before the result is examined, so the error return below has only the
  // signature buffer left to free.
  SIGNAL_UNREF(key);
  if (rc != 0 || !sig || signal_buffer_len(sig) != 64) {
    signal_buffer_free(sig);
    return kvt::errorf("failed to calculate signature: %d", rc);
  }
  Signature64 out;
  std::memcpy(out.data(), signal_buffer_data(sig), 64);
  signal_buffer_free(sig);
  return out;
}

bool XEdDSAVerify(const Key32& pub, std::string_view message, std::string_view signature) {
  if (signature.size() != 64) return false;
  SignalContext& sc = SharedSignalContext();
  std::string serialized = SerializedPublicKey(pub);
  ec_public_key* key = nullptr;
  if (curve_decode_point(&key, reinterpret_cast<const uint8_t*>(serialized.data()),
                         serialized.size(), sc.raw()) != 0)
    return false;
  int rc = curve_verify_signature(key, reinterpret_cast<const uint8_t*>(message.data()),
                                  message.size(),
                                  reinterpret_cast<const uint8_t*>(signature.data()),
                                  signature.size());
  SIGNAL_UNREF(key);
  // The library returns 1 for a valid signature; 0 and negative error codes both become false.
  return rc == 1;
}

}  // namespace wa::crypto

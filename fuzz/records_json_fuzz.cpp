// JSON answers of the service read into the shared records: errors, never a crash.
#include <cstdint>
#include <string_view>

#include "types/records.h"

// Offers the same bytes to each record type in turn, with no early return, so text refused by one
// reader still reaches the rest.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  wa::NewsletterMetadata nl;
  wa::GraphQLResponse gql;
  wa::StickerPack sp;
  wa::OrderDetails od;
  wa::WebAuthnPublicKey pk;
  wa::WebAuthnResponse wr;
  wa::SetStatusInput st;
  wa::ProfilePictureInfo pic;
  // Writing back runs only after a successful read, so the writer meets field values taken from
  // the input.
  if (wa::FromJSON(text, nl).ok()) (void)wa::ToJSON(nl);
  // Here the error list's text is built instead of JSON.
  if (wa::FromJSON(text, gql).ok()) (void)gql.Errors.Error();
  if (wa::FromJSON(text, sp).ok()) (void)wa::ToJSON(sp);
  if (wa::FromJSON(text, od).ok()) (void)wa::ToJSON(od);
  if (wa::FromJSON(text, pk).ok()) (void)wa::ToJSON(pk);
  if (wa::FromJSON(text, wr).ok()) (void)wa::ToJSON(wr);
  if (wa::FromJSON(text, st).ok()) (void)wa::ToJSON(st);
  if (wa::FromJSON(text, pic).ok()) (void)wa::ToJSON(pic);
  return 0;
}

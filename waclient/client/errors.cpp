/*
 * Gives the typed error records their texts and finds them again inside wrapped errors. Each err()
 * builds an error value that carries the record as its payload, and the free matches() functions
 * search an error and its causes for a payload of the target's type. The pairing and IQ wrappers
 * pass the inner error on as a cause, which keeps it within reach of that search.
 */
#include "client/errors.h"

#include "util/format.h"

namespace wa::client {

using kvt::Error;

// The first field that is set decides, in the order Code, ErrorNode, RawNode: code 404 with text
// "item-not-found" gives "info query returned status 404: item-not-found", whatever the nodes
// hold.
std::string IQError::message() const {
  if (Code != 0) return kvt::format("info query returned status %d: %s", Code, Text);
  if (ErrorNode) return kvt::format("info query returned unknown error: %s", ErrorNode->String());
  if (!RawNode) return "unknown info query error";
  return kvt::format("info query returned unexpected response: %s", RawNode->String());
}

Error IQError::err() const { return Error::typed(message(), *this); }

bool IQError::matches(const IQError& target) const {
  // Two nonzero codes settle the result here without looking at the nodes, so a 404 with a
  // different text does not match ErrIQItemNotFound.
  if (Code != 0 && target.Code != 0) return Code == target.Code && Text == target.Text;
  if (ErrorNode && target.ErrorNode) return ErrorNode->String() == target.ErrorNode->String();
  // Records with nothing comparable do not match, even when both are empty.
  return false;
}

std::string DisconnectedError::message() const {
  return kvt::format("websocket disconnected before %s returned response", Action);
}
Error DisconnectedError::err() const { return Error::typed(message(), *this); }

std::string DownloadHTTPError::message() const {
  return kvt::format("download failed with status code %d", StatusCode);
}
Error DownloadHTTPError::err() const { return Error::typed(message(), *this); }

Error ElementMissingError::err() const {
  return Error::typed(kvt::format("missing <%s> element in %s", Tag, In), *this);
}

Error PairProtoError(const std::string& message, const Error& protoErr) {
  return Error::wrapping(kvt::format("%s: %v", message, protoErr), {protoErr});
}

Error PairDatabaseError(const std::string& message, const Error& dbErr) {
  return Error::wrapping(kvt::format("%s: %v", message, dbErr), {dbErr});
}

Error wrappedIQError(const kvt::Sentinel& human, const Error& iqErr) {
  return Error::withSentinel(std::string(human.text), human, {iqErr});
}

namespace {

// Walks err and everything it wraps until pred accepts a payload of type T.
template <class T, class Pred>
bool anyPayload(const Error& err, const Pred& pred) {
  if (!err) return false;
  // A payload that pred rejects does not end the walk; the causes are still tried, depth first.
  if (const T* p = err.payload<T>(); p && pred(*p)) return true;
  for (const auto& c : err.causes())
    if (anyPayload<T>(c, pred)) return true;
  return false;
}

}  // namespace

bool matches(const Error& err, const IQError& target) {
  return anyPayload<IQError>(err, [&](const IQError& e) { return e.matches(target); });
}

// Only Action is compared; Node plays no part.
bool matches(const Error& err, const DisconnectedError& target) {
  return anyPayload<DisconnectedError>(err, [&](const DisconnectedError& e) { return e.Action == target.Action; });
}

bool matches(const Error& err, const DownloadHTTPError& target) {
  return anyPayload<DownloadHTTPError>(err, [&](const DownloadHTTPError& e) { return e.StatusCode == target.StatusCode; });
}

}  // namespace wa::client

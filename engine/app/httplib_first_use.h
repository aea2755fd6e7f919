// cpp-httplib's server keeps the request methods it accepts in a static table, made on the
// first request line it reads. Debian builds the library as a shared library without the
// ThreadSanitizer instrumentation, whose check of the table's guard is then invisible: a worker
// that reads the table right after another made it is reported as racing with it. Reading one
// request line on the thread that starts the server, before its workers exist, makes the table
// there. Included by the .cpp files that run an httplib::Server.
#ifndef KVT_HTTPLIB_FIRST_USE_H
#define KVT_HTTPLIB_FIRST_USE_H

#include <httplib.h>

namespace kvt::httplib_first_use {

// The library reads the line in a private member; an explicit instantiation may name it.
using ParseLine = bool (httplib::Server::*)(const char*, httplib::Request&);
ParseLine parseLine();
template <ParseLine P>
struct Reach {
  friend ParseLine parseLine() { return P; }
};
template struct Reach<&httplib::Server::parse_request_line>;

}  // namespace kvt::httplib_first_use

namespace kvt {

// Makes the library's static tables on this thread; call before a server starts listening.
inline void httplibFirstUse() {
  static const bool done = [] {
    httplib::Server s;
    httplib::Request r;
    return (s.*httplib_first_use::parseLine())("GET / HTTP/1.1\r\n", r);
  }();
  (void)done;
}

}  // namespace kvt

#endif

// The TCP options of this process's own sockets, found by their ports: a test sees what the
// client and the fake server set on the connections they made, without reaching into either.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>

namespace wa::socket::probe {

// TCP_NODELAY of the IPv4 socket whose local and peer ports are these (0: any); none when no
// socket of the process matches.
inline std::optional<bool> tcpNoDelay(int localPort, int peerPort) {
  for (int fd = 0; fd < 4096; ++fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t ll = sizeof local, pl = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if ((localPort && ntohs(local.sin_port) != localPort) || (peerPort && ntohs(peer.sin_port) != peerPort)) continue;
    int on = 0;
    socklen_t len = sizeof on;
    if (getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &len) != 0) continue;
    return on != 0;
  }
  return std::nullopt;
}

}  // namespace wa::socket::probe

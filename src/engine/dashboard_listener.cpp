/*
 * DashboardListener::bind parses the listen address, resolves it through getaddrinfo, and keeps
 * the first candidate that socket, bind and listen all accept, wrapped in a ForkClosedFd.
 * duplicate() hands non-blocking copies to the server, and close() shuts the socket down through
 * the wrapper.
 */
#include "engine/dashboard_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace quorvane::engine {
namespace {

std::string errno_text(int e) { return std::string(std::strerror(e)) + " (os error " + std::to_string(e) + ")"; }

// Splits "host:port" / "[v6]:port"; false when the text is no socket address.
bool split_address(const std::string& text, std::string& host, std::string& port) {
  // "[::1]:8080" gives host "::1" and port "8080". "[::1]" and "[::1]8080" are rejected.
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits host from port. A bare "::1:80" keeps colons in the host and is
    // rejected below.
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;  // bare IPv6 needs brackets
  }
  // The five-digit cap keeps stoul in range. "99999" passes the digit check but fails the range
  // test. Port "0" is accepted.
  if (host.empty() || port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return std::stoul(port) <= 65535;
}

// The buffer fits the longest IPv6 text. Any family other than AF_INET6 is read as IPv4.
std::string format_address(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string out = "[";
    out.append(buf).append("]:").append(std::to_string(ntohs(a->sin6_port)));
    return out;
  }
  const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  std::string out(buf);
  out.append(":").append(std::to_string(ntohs(a->sin_port)));
  return out;
}

}  // namespace

Result<std::unique_ptr<DashboardListener>, std::string> DashboardListener::bind(const std::string& address) {
  std::string host, port;
  if (!split_address(address, host, port)) {
    return err("dashboard listen " + address + ": invalid socket address syntax");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICSERV skips service-name lookup; the port is already known to be digits.
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
    return err("dashboard listen " + address + ": " + ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);
  // Holds the errno of the last failed candidate, so the final error says why the last attempt
  // failed.
  int last_errno = EADDRNOTAVAIL;
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    // SOCK_CLOEXEC is set at creation, leaving no moment where an exec could inherit the
    // descriptor.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last_errno = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 128) != 0) {
      last_errno = errno;
      ::close(fd);
      continue;
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    // Asking the socket for its address gives the real port when "0" was requested, for
    // local_address().
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
      int e = errno;
      ::close(fd);
      return err("dashboard listen: " + errno_text(e));
    }
    auto owned = ForkClosedFd::adopt(fd);
    if (!owned) return err("dashboard listen: " + errno_text(owned.error()));
    return std::unique_ptr<DashboardListener>(new DashboardListener(std::move(owned).value(), format_address(ss)));
  }
  return err("dashboard listen " + address + ": " + errno_text(last_errno));
}

DashboardListener::~DashboardListener() { close(); }

Result<ForkClosedFd, std::string> DashboardListener::duplicate() const {
  auto dup = fd_.duplicate();
  // EBADF from the wrapper is reported as the listener being closed.
  if (!dup) return err(dup.error() == EBADF ? std::string("listener is closed") : errno_text(dup.error()));
  // Only the duplicate's holder closes it in this process, so its number stays its own here.
  const int fd = dup->get();
  int flags = ::fcntl(fd, F_GETFL, 0);
  // Reading the status flags first keeps the others when O_NONBLOCK is added.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return err(errno_text(errno));
  return std::move(dup).value();
}

void DashboardListener::close() {
  // shutdown() first: it wakes an accept pending on a duplicate and empties the backlog, so
  // clients are refused instead of left waiting on a socket nobody serves.
  fd_.close(/*shut_down=*/true);
}

}  // namespace quorvane::engine

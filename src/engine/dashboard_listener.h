#pragma once
// The observability listener: a TCP socket bound and listening at start-up (blocking, backlog
// 128, address reuse), kept by the engine until release or close. This process's descriptor of
// the socket, and every duplicate handed out, is a ForkClosedFd: a child forked from this process
// holds none of them once the fork returns, so the port goes with the process that serves it.
#include <memory>
#include <string>

#include "common/fork_closed_fd.h"
#include "common/result.h"

namespace quorvane::engine {

class DashboardListener {
 public:
  // Binds "host:port" or "[v6]:port" (names through the system resolver, each address tried in
  // turn). Errors are the texts "dashboard listen {}: {}" and "dashboard listen: {}".
  static Result<std::unique_ptr<DashboardListener>, std::string> bind(const std::string& address);
  ~DashboardListener();
  DashboardListener(const DashboardListener&) = delete;
  DashboardListener& operator=(const DashboardListener&) = delete;

  // The bound local address: "a.b.c.d:port" or "[v6]:port".
  const std::string& local_address() const { return local_; }
  // A close-on-exec, non-blocking duplicate of this process's descriptor, for the server; errno
  // text on failure, once closed, and in a forked child.
  Result<ForkClosedFd, std::string> duplicate() const;
  // Stops listening: shuts the socket down, for every descriptor of it (a server's duplicate
  // included), so new connections are refused from now on; then closes this process's
  // descriptor. Idempotent. In a forked child there is nothing left to close (its copy went at
  // the fork) and the socket, still the parent's, is left listening.
  void close();

 private:
  DashboardListener(ForkClosedFd fd, std::string local) : fd_(std::move(fd)), local_(std::move(local)) {}
  ForkClosedFd fd_;
  std::string local_;
};

}  // namespace quorvane::engine

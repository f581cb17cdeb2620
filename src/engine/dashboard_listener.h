#pragma once
// The observability listener: a TCP socket bound and listening at start-up (blocking, backlog
// 128, address reuse), kept by the engine until release or close.
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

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
  // A close-on-exec, non-blocking duplicate for the server; nullopt with errno text on failure
  // or once closed.
  Result<int, std::string> duplicate() const;
  // Stops listening: new connections are refused from now on. Idempotent.
  void close();
  // Closes only this process's descriptor and leaves the socket listening for any other process
  // that shares it (a parent this process was forked from). Takes no lock: one held by another
  // thread at the fork is never released in the child. Idempotent.
  void abandon();

 private:
  DashboardListener(int fd, std::string local) : fd_(fd), local_(std::move(local)) {}
  mutable std::mutex m_;
  std::atomic<int> fd_;
  std::string local_;
};

}  // namespace quorvane::engine

#pragma once
// A tiny scriptable HTTP/1.1 server for tests: one thread per connection, keep-alive, a
// handler per request that writes whatever bytes it likes (also half answers, resets and
// bodies held back until the test releases them).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace quorvane::test_support {

struct TestRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string head;                            // request line and header lines as received
  std::string body;
};

class TestConnection {
 public:
  explicit TestConnection(int fd) : fd_(fd) {}
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // A complete answer with Content-Length. One that ends its connection (close_after set first)
  // says so: a client that took the connection for kept alive would send its next request there
  // while the server closes it, and get a reset.
  void respond(int status, std::string_view body, std::string_view content_type = "text/plain") {
    std::string head = "HTTP/1.1 ";
    head.append(std::to_string(status)).append(" X\r\nContent-Type: ").append(content_type);
    if (close_after) head.append("\r\nConnection: close");
    head.append("\r\nContent-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    head.append(body);
    write(head);  // one write: no Nagle stall between head and body
  }
  // Ends the connection with a TCP reset instead of an orderly close.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close_after = true;
  }
  bool close_after = false;

 private:
  int fd_;
};

class HttpTestServer {
 public:
  using Handler = std::function<void(const TestRequest&, TestConnection&)>;

  explicit HttpTestServer(Handler h) : handler_(std::move(h)) {
    const auto listener = listen_on_loopback(64);
    listen_fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~HttpTestServer() {
    release();
    stopping_ = true;
    // Closed only once the acceptor is gone: the number of a socket closed under it could go to
    // another file (another listener, even) before it calls accept again.
    ::shutdown(listen_fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listen_fd_);
    std::vector<std::thread> conns;
    {
      std::lock_guard lock(m_);
      for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  std::string url(std::string_view path = "") const {
    std::string u = "http://127.0.0.1:";
    u.append(std::to_string(port_)).append(path);
    return u;
  }
  int port() const { return port_; }

  // Handlers that hold a body back wait here until the test (or teardown) releases them.
  void wait_for_release() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [this] { return released_; });
  }
  void release() {
    {
      std::lock_guard lock(m_);
      released_ = true;
    }
    cv_.notify_all();
  }

  std::vector<TestRequest> requests() const {
    std::lock_guard lock(m_);
    return requests_;
  }
  int connections() const { return accepted_.load(); }
  // Connections not yet closed, by the client or after an answer.
  int open_connections() const {
    std::lock_guard lock(m_);
    return static_cast<int>(open_fds_.size());
  }

 private:
  void accept_loop() {
    while (!stopping_) {
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      ++accepted_;
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
      std::lock_guard lock(m_);
      open_fds_.push_back(fd);
      conns_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    std::string buf;
    char chunk[8192];
    for (;;) {
      std::size_t head_end;
      while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
        auto n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return finish(fd);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      TestRequest req;
      std::string_view head(buf.data(), head_end);
      req.head = std::string(head);
      auto line_end = head.find("\r\n");
      std::string_view first = head.substr(0, line_end);
      auto sp1 = first.find(' ');
      auto sp2 = first.find(' ', sp1 + 1);
      req.method = std::string(first.substr(0, sp1));
      req.target = std::string(first.substr(sp1 + 1, sp2 - sp1 - 1));
      std::size_t pos = line_end == std::string_view::npos ? head.size() : line_end + 2;
      while (pos < head.size()) {
        auto e = head.find("\r\n", pos);
        if (e == std::string_view::npos) e = head.size();
        auto line = head.substr(pos, e - pos);
        if (auto c = line.find(':'); c != std::string_view::npos) {
          std::string name(line.substr(0, c));
          std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
          auto v = line.substr(c + 1);
          while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
          req.headers[name] = std::string(v);
        }
        pos = e + 2;
      }
      std::size_t len = 0;
      if (auto it = req.headers.find("content-length"); it != req.headers.end()) len = std::stoul(it->second);
      buf.erase(0, head_end + 4);
      while (buf.size() < len) {
        auto n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) return finish(fd);
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      req.body = buf.substr(0, len);
      buf.erase(0, len);
      {
        std::lock_guard lock(m_);
        requests_.push_back(req);
      }
      TestConnection conn(fd);
      handler_(req, conn);
      if (conn.close_after) return finish(fd);
    }
  }

  void finish(int fd) {
    {
      std::lock_guard lock(m_);
      open_fds_.erase(std::remove(open_fds_.begin(), open_fds_.end(), fd), open_fds_.end());
    }
    ::close(fd);
  }

  Handler handler_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  std::thread acceptor_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> conns_;
  std::vector<TestRequest> requests_;
};

}  // namespace quorvane::test_support

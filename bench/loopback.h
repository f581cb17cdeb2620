#pragma once
// What the round-trip benchmarks share: a loopback backend that answers every request with one
// body after a short pause, and a round of requests sent straight through a libcurl multi
// handle, the figure the query road is compared with.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback_listener.h"

namespace quorvane::bench {

// One thread per keep-alive connection, every request answered with `body` after 1 ms. Its
// accept queue is deep so that connection bursts of either client never wait for SYN
// retransmission.
class LoopbackBackend {
 public:
  explicit LoopbackBackend(std::string body) : body_(std::move(body)) {
    const auto listener = test_support::listen_on_loopback(4096);
    if (listener.fd < 0) std::abort();
    fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        accepted.fetch_add(1);
        std::lock_guard lock(m_);
        conns_.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~LoopbackBackend() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    acceptor_.join();
    std::lock_guard lock(m_);
    for (auto& t : conns_) t.detach();  // each ends when its client closes
  }
  LoopbackBackend(const LoopbackBackend&) = delete;
  LoopbackBackend& operator=(const LoopbackBackend&) = delete;

  std::atomic<int> accepted{0};  // connections opened by either client so far

  std::string url(const std::string& path = "") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve(int c) const {
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body_.size()) + "\r\n\r\n" + body_;
    std::string buf;
    char chunk[8192];
    for (;;) {
      const auto head_end = buf.find("\r\n\r\n");
      if (head_end == std::string::npos) {
        const auto n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::size_t body_len = 0;
      for (const char* name : {"Content-Length: ", "content-length: "}) {
        const auto at = buf.find(name);
        if (at != std::string::npos && at < head_end) body_len = std::stoul(buf.substr(at + 16));
      }
      bool closed = false;
      while (buf.size() < head_end + 4 + body_len) {
        const auto n = ::recv(c, chunk, sizeof chunk, 0);
        if (n <= 0) {
          closed = true;
          break;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
      }
      if (closed) break;
      buf.erase(0, head_end + 4 + body_len);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (::send(c, answer.data(), answer.size(), MSG_NOSIGNAL) < 0) break;
    }
    ::close(c);
  }

  std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::mutex m_;
  std::vector<std::thread> conns_;
};

// Sends `count` JSON requests (`body(i)` each) straight through one libcurl multi handle, which
// keeps its connections between rounds as the adapters' clients do; the wall time until all
// have answered.
inline double curl_round(CURLM* multi, const std::string& url, int count, const std::function<std::string(int)>& body,
                         long slots, long max_idle) {
  std::vector<CURL*> easies;
  std::vector<std::string> bodies;
  bodies.reserve(static_cast<std::size_t>(count));
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  auto sink = +[](char*, size_t size, size_t n, void*) -> size_t { return size * n; };
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    bodies.push_back(body(i));
    CURL* e = curl_easy_init();
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, bodies.back().c_str());
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, 1L);
    curl_multi_add_handle(multi, e);
    easies.push_back(e);
  }
  int running = count;
  do {
    // The adapters' client bounds idle connections, not all of them: curl counts busy ones
    // against its cache size, so the size follows the transfers that can be busy. Several
    // transfers end per perform call, so this side may keep a few more idle than the bound.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, std::min<long>(running, slots) + max_idle);
    curl_multi_perform(multi, &running);
    if (running) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
  } while (running);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  for (CURL* e : easies) {
    curl_multi_remove_handle(multi, e);
    curl_easy_cleanup(e);
  }
  curl_slist_free_all(headers);
  return secs;
}

}  // namespace quorvane::bench

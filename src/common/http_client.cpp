#include "common/http_client.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <strings.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <system_error>

#include "common/runtime/runtime.h"
#include "common/runtime/waiter.h"
#include "common/unicode.h"

namespace quorvane {

std::string redact_url(std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  auto at = url.substr(auth_start, auth_end - auth_start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start));
  out += url.substr(auth_start + at + 1);
  return out;
}

namespace {

// Replaces every appearance of the URL's user-info in a library message.
std::string scrub(std::string msg, std::string_view url) {
  auto scheme_end = url.find("://");
  std::size_t auth_start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  auto auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  auto auth = url.substr(auth_start, auth_end - auth_start);
  auto at = auth.rfind('@');
  if (at == std::string_view::npos || at == 0) return msg;
  std::string userinfo(auth.substr(0, at));
  std::vector<std::string> secrets{userinfo};
  if (auto colon = userinfo.find(':'); colon != std::string::npos) {
    if (colon + 1 < userinfo.size()) secrets.push_back(userinfo.substr(colon + 1));
  }
  for (const auto& s : secrets) {
    for (auto pos = msg.find(s); pos != std::string::npos; pos = msg.find(s, pos + 3)) msg.replace(pos, s.size(), "***");
  }
  return msg;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
void ensure_curl_global() { static CurlGlobal g; }

}  // namespace

namespace detail {

struct HttpTransfer {
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string url;  // as requested, for scrubbing messages
  std::string request_body;
  std::size_t max_body = 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::mutex m;
  std::uint16_t status = 0;
  std::vector<HttpHeader> headers;  // of the final response, once headers_done
  std::vector<HttpHeader> pending_headers;
  Body body;
  bool headers_done = false;
  bool done = false;
  bool body_taken = false;  // the body went to its reader, moved out
  bool too_large = false;
  bool aborted = false;
  // No memory to hold what arrived, or to watch the transfer's connection: it fails with this.
  bool out_of_memory = false;
  std::string unreadable_length;  // an announced length curl cannot hold, as it came
  // Why the final answer's Content-Length leaves its end unknown (lengths that disagree, one that
  // is not a number); empty when it does not.
  std::string unframed;
  bool bodiless = false;  // a HEAD request: its answer ends with its headers, whatever length they give
  // Set on the strand when its connection cannot be watched: the strand ends it once curl returns.
  bool starved = false;
  CURLcode result = CURLE_OK;
  std::shared_ptr<rt::detail::Waiter> headers_waiter;
  std::shared_ptr<rt::detail::Waiter> done_waiter;

  ~HttpTransfer() {
    if (easy) curl_easy_cleanup(easy);
    if (header_list) curl_slist_free_all(header_list);
  }

  HttpError error_locked() const {
    if (aborted) return {HttpError::Kind::Transport, "request abandoned"};
    if (out_of_memory) return {HttpError::Kind::Transport, "out of memory for the exchange"};
    if (!unreadable_length.empty()) {
      return {HttpError::Kind::BodyTooLarge, "response announces a body of " + unreadable_length + " bytes, more than can be read"};
    }
    if (!unframed.empty()) return {HttpError::Kind::Transport, unframed};
    if (too_large) {
      return {HttpError::Kind::BodyTooLarge, "response body larger than " + std::to_string(max_body) + " bytes"};
    }
    std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
    HttpError::Kind kind = HttpError::Kind::Transport;
    switch (result) {
      case CURLE_OPERATION_TIMEDOUT: kind = HttpError::Kind::Timeout; break;
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
      case CURLE_COULDNT_CONNECT:
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CACERT_BADFILE: kind = HttpError::Kind::Connect; break;
      case CURLE_URL_MALFORMAT:
      case CURLE_UNSUPPORTED_PROTOCOL: kind = HttpError::Kind::Build; break;
      default: break;
    }
    return {kind, scrub(std::move(detail), url)};
  }
};

// One curl multi handle and the sockets and timer that drive it, all touched only on
// `strand`.
class HttpMulti : public std::enable_shared_from_this<HttpMulti> {
 public:
  static constexpr std::size_t kMinReceiveBuffer = 4096;
  static constexpr std::size_t kMaxReceiveBuffer = 16384;

  explicit HttpMulti(const HttpClientOptions& o) : options_(o) {}
  void count_waiting(std::function<std::size_t()> waiting) { waiting_ = std::move(waiting); }
  ~HttpMulti() {
    if (multi_) cleanup();
  }

  // Binds to the executor of the first request; later requests reuse that binding.
  void bind(const boost::asio::any_io_executor& caller) {
    std::call_once(bound_, [&] {
      // The runtime's own executor rather than the caller's strand, so the pool is not
      // tied to one task.
      boost::asio::any_io_executor base = caller;
      if (auto rt = rt::RuntimeHandle::current()) base = rt->executor();
      strand_.emplace(rt::strand_on(base));
      timer_.emplace(*strand_);
    });
  }

  bool init() {
    multi_ = curl_multi_init();
    if (!multi_) return false;
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &HttpMulti::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &HttpMulti::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(options_.max_idle_connections));
    cache_size_ = options_.max_idle_connections;
    return true;
  }

  // curl's receive buffer, sized to the bodies this client has been getting. Each transfer in
  // flight holds one (curl's default is 16 KiB), allocated on whichever thread runs the strand
  // at the moment: with small answers and many transfers in flight, 16 KiB buffers are most of
  // what the transfers hold and spread into every thread's heap. An eighth of the recent mean
  // body, between 4 and 16 KiB, reads a body in about eight reads or fewer.
  long receive_buffer() const {
    const std::size_t mean = mean_body_.load(std::memory_order_relaxed);
    return static_cast<long>(std::clamp<std::size_t>(std::bit_ceil(mean / 8 + 1), kMinReceiveBuffer, kMaxReceiveBuffer));
  }
  // Folds a finished body's size into the recent mean (an eighth of the new size each time).
  void note_body(std::size_t bytes) {
    std::size_t mean = mean_body_.load(std::memory_order_relaxed);
    mean_body_.store(mean - mean / 8 + bytes / 8, std::memory_order_relaxed);
  }

  CURL* make_easy(HttpTransfer& t, const HttpRequest& r) {
    CURL* e = curl_easy_init();
    if (!e) return nullptr;
    t.easy = e;
    curl_easy_setopt(e, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, receive_buffer());
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // HTTP/2 only where ALPN negotiates it: reused cleartext HTTP/2 connections are broken
    // in the curl this system ships with.
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // Waiting for a connection that might multiplex only pays off where HTTP/2 can be negotiated;
    // on cleartext it would hold a first burst to a new host behind its first answer.
    if (r.url.size() >= 6 && strncasecmp(r.url.c_str(), "https:", 6) == 0) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    if (!options_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_NODELAY, options_.tcp_nodelay ? 1L : 0L);
    if (options_.tcp_keepalive) {
      curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.tcp_keepalive->count()));
      curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.tcp_keepalive->count()));
    }
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options_.idle_timeout.count()));
    if (options_.timeout.count() > 0) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.timeout.count()));
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &HttpMulti::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &HttpMulti::on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &HttpMulti::on_open_socket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &HttpMulti::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);

    std::string method = r.method;
    std::transform(method.begin(), method.end(), method.begin(), [](unsigned char c) { return std::toupper(c); });
    t.request_body = r.body;
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      t.bodiless = true;
    } else {
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (method != "GET" && method != "HEAD" && (method == "POST" || !t.request_body.empty())) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.request_body.data());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
    }
    // Header names go out in lower case, whatever case the caller wrote them in.
    auto add = [&](const std::string& name, const std::string& value) {
      std::string line = lower_ascii(name);
      line.append(": ").append(value);
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    };
    for (const auto& [k, v] : options_.default_headers) {
      bool overridden = std::any_of(r.headers.begin(), r.headers.end(),
                                    [&](const HttpHeader& h) { return lower_ascii(h.first) == lower_ascii(k); });
      if (!overridden) add(k, v);
    }
    for (const auto& [k, v] : r.headers) add(k, v);
    t.header_list = curl_slist_append(t.header_list, "expect:");  // no 100-continue round trip before bodies
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.header_list);
    t.max_body = options_.max_body_bytes;
    return e;
  }

  void start(std::shared_ptr<HttpTransfer> t) {
    boost::asio::dispatch(*strand_, [self = shared_from_this(), t = std::move(t)] {
      if (!self->multi_) {
        finish(*t, CURLE_FAILED_INIT);
        return;
      }
      {
        std::lock_guard lock(t->m);
        if (t->done) return;  // abandoned before it started
      }
      try {
        self->transfers_.emplace(t->easy, t);
      } catch (...) {
        // A transfer curl never saw would wait for good: it fails now instead.
        fail_out_of_memory(*t);
        return;
      }
      if (const CURLMcode added = curl_multi_add_handle(self->multi_, t->easy); added != CURLM_OK) {
        self->transfers_.erase(t->easy);
        if (added == CURLM_OUT_OF_MEMORY) {
          fail_out_of_memory(*t);
        } else {
          finish(*t, CURLE_FAILED_INIT);
        }
      }
      self->after_curl();
    });
  }

  // Ends an exchange that nobody waits for any more. Never throws (a response's destructor calls
  // it): without memory to reach the strand the exchange runs on to its end or its time limit,
  // which nobody waits for either.
  void abort(std::shared_ptr<HttpTransfer> t) noexcept {
    {
      std::lock_guard lock(t->m);
      if (t->done) return;  // the common case: a response dropped after its body; no trip to the strand
    }
    try {
      boost::asio::dispatch(*strand_, [self = shared_from_this(), t = std::move(t)] {
        {
          std::lock_guard lock(t->m);
          if (t->done) return;
          t->aborted = true;
        }
        if (self->transfers_.erase(t->easy) > 0 && self->multi_) {
          self->cap_idle(self->transfers_.size());
          curl_multi_remove_handle(self->multi_, t->easy);
          release_easy(*t);
          self->after_curl();
        }
        finish(*t, CURLE_ABORTED_BY_CALLBACK);
      });
    } catch (...) {
    }
  }

  void shutdown() {
    if (!strand_) {
      cleanup();
      return;
    }
    boost::asio::dispatch(*strand_, [self = shared_from_this()] { self->cleanup(); });
  }

  // A transfer out of the multi handle needs its easy handle no more: letting it go now frees
  // curl's receive buffer (16 KiB) and the handle's state while the response is still being
  // read, instead of when the last holder of the transfer lets go of it, after the answer
  // was parsed and stored. Its connection stays in the multi handle's pool. On the strand.
  static void release_easy(HttpTransfer& t) {
    CURL* easy = t.easy;
    {
      std::lock_guard lock(t.m);
      t.easy = nullptr;
    }
    curl_easy_cleanup(easy);
  }

  static void fail_out_of_memory(HttpTransfer& t) {
    {
      std::lock_guard lock(t.m);
      t.out_of_memory = true;
    }
    finish(t, CURLE_OUT_OF_MEMORY);
  }

  static void finish(HttpTransfer& t, CURLcode code) {
    std::shared_ptr<rt::detail::Waiter> hw, dw;
    {
      std::lock_guard lock(t.m);
      if (t.done) return;
      t.done = true;
      t.result = code;
      hw = std::move(t.headers_waiter);
      dw = std::move(t.done_waiter);
    }
    if (hw) hw->complete();
    if (dw) dw->complete();
  }

 private:
  struct Sock {
    explicit Sock(boost::asio::posix::stream_descriptor d, bool owned) : d(std::move(d)), owned(owned) {}
    boost::asio::posix::stream_descriptor d;
    bool owned;  // opened by us; closed through the close-socket callback
    // The file the record was made for. curl closes some sockets without a word (a connection
    // attempt given up half way), so a record can outlive its socket, and the number can be another
    // file's by the time the record is looked at again.
    dev_t dev = 0;
    ino_t ino = 0;
    int want = 0;
    // The generation of the wait in flight in each direction, 0 for none.
    std::uint64_t read_wait = 0;
    std::uint64_t write_wait = 0;
    std::uint64_t generation = 0;
    bool closed = false;
    // A wait could not be started for want of memory: every transfer on the connection fails
    // once curl has returned.
    bool starved = false;
    CURL* easy = nullptr;  // the transfer curl last asked to watch this socket for
  };

  void cleanup() {
    for (auto& [easy, t] : transfers_) {
      curl_multi_remove_handle(multi_, easy);
      {
        std::lock_guard lock(t->m);
        t->aborted = true;
      }
      finish(*t, CURLE_ABORTED_BY_CALLBACK);
    }
    transfers_.clear();
    deadline_.reset();
    if (timer_) timer_->cancel();
    if (multi_) curl_multi_cleanup(multi_);  // closes pooled connections through our callback
    multi_ = nullptr;
    for (auto& [fd, s] : socks_) let_go(fd, *s, s->owned);
    socks_.clear();
  }

  // Whether `fd` is still the file `s` was made for.
  static bool still_there(int fd, const Sock& s) {
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_dev == s.dev && st.st_ino == s.ino;
  }

  // Ends a record's waits and lets go of its descriptor, for a number that nobody but curl can hold
  // right now: the socket itself, or a new file of curl's (or ours) that the reactor has no entry for.
  static void forget(Sock& s) noexcept {
    s.closed = true;
    cancel_waits(s);
    s.d.release();
  }

  // The same for a number that may have gone to anybody, and closes an owned socket, but only while
  // it is still the record's own: a number curl closed on its own may be someone else's file by now.
  // Asio drops its reactor entry by number, so the entry of a socket that is gone is dropped only
  // while the number is held here for the moment (see hold_number), never when the number has gone
  // to another file, which may be registered with the same reactor: the descriptor is then left to
  // the io_context, at the cost of a few bytes, instead of taking another file's wake-ups.
  static void let_go(int fd, Sock& s, bool close_owned) noexcept {
    s.closed = true;
    cancel_waits(s);
    if (!s.d.is_open()) return;
    if (still_there(fd, s)) {
      s.d.release();
      if (close_owned) ::close(fd);
      return;
    }
    if (const int held = hold_number(fd); held == fd) {
      s.d.release();
      ::close(held);
      return;
    }
    try {
      new boost::asio::posix::stream_descriptor(std::move(s.d));  // left on purpose, see above
    } catch (...) {
      s.d.release();  // no memory even for that: the lesser harm
    }
  }

  // Takes the number `fd` for the moment when it is free, so that no file of anyone else's can get
  // it meanwhile; `fd` then, to be closed by the caller, or -1 when the number is taken.
  static int hold_number(int fd) noexcept {
    const int any = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // the lowest free number
    if (any < 0 || any == fd) return any;
    const int held = ::fcntl(any, F_DUPFD_CLOEXEC, fd);  // the lowest free number from fd on
    ::close(any);
    if (held == fd) return held;
    if (held >= 0) ::close(held);
    return -1;
  }

  // A socket whose wait cannot be started is never read again: the transfer that wanted it fails
  // once curl has returned, instead of waiting for good.
  void arm(const std::shared_ptr<Sock>& s, int fd) noexcept {
    if (s->closed) return;
    try {
      if ((s->want & CURL_POLL_IN) && s->read_wait == 0) wait(s, fd, s->read_wait, CURL_CSELECT_IN);
      if ((s->want & CURL_POLL_OUT) && s->write_wait == 0) wait(s, fd, s->write_wait, CURL_CSELECT_OUT);
    } catch (...) {
      starve(*s);
    }
  }

  // `current` is the socket's slot for this direction. A completion acts only while its wait is
  // still the current one: a cancelled wait stops counting at the cancel, not when its completion
  // runs. A direction curl wants again before then (a kept-alive connection taken at once by the
  // next transfer) gets a wait of its own at once; counting the cancelled one would leave the
  // answer unread until curl's time limit.
  void wait(const std::shared_ptr<Sock>& s, int fd, std::uint64_t& current, int ev) {
    const std::uint64_t generation = ++s->generation;
    current = generation;
    const auto dir = ev == CURL_CSELECT_IN ? boost::asio::posix::stream_descriptor::wait_read
                                           : boost::asio::posix::stream_descriptor::wait_write;
    try {
      s->d.async_wait(dir, boost::asio::bind_executor(*strand_, [self = shared_from_this(), s, fd, ev, generation](
                                                                     boost::system::error_code ec) {
                        std::uint64_t& slot = ev == CURL_CSELECT_IN ? s->read_wait : s->write_wait;
                        if (slot != generation) return;  // cancelled, and perhaps waited for anew since
                        slot = 0;
                        if (ec || s->closed) return;
                        self->on_ready(s, fd, ev);
                      }));
    } catch (...) {
      current = 0;
      throw;
    }
  }

  // Ends both waits of a socket (a descriptor's cancel takes every wait on it).
  static void cancel_waits(Sock& s) {
    boost::system::error_code ec;
    s.d.cancel(ec);
    s.read_wait = 0;
    s.write_wait = 0;
  }

  void on_ready(const std::shared_ptr<Sock>& s, int fd, int ev) {
    if (!multi_) return;
    int running = 0;
    cap_idle(transfers_.empty() ? 0 : transfers_.size() - 1);
    curl_multi_socket_action(multi_, fd, ev, &running);
    drain();
    arm(s, fd);  // still wanted: wait again
    after_curl();
  }

  void on_timeout() {
    if (!multi_) return;
    int running = 0;
    cap_idle(transfers_.empty() ? 0 : transfers_.size() - 1);
    curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
    drain();
    after_curl();
  }

  // What curl's callbacks could not do for want of memory, done once curl has returned (a callback
  // must not throw into curl, nor call it back): the transfers whose sockets cannot be watched
  // fail, a wake-up "at once" that could not be posted runs here, and a timer that could not be
  // set is set again, or, without memory for it, every transfer fails, since nothing would end
  // one whose answer never comes. Only on the strand.
  void after_curl() noexcept {
    if (in_after_curl_ || !multi_) return;  // the outer call's loop takes it
    in_after_curl_ = true;
    for (int kicks = 0;;) {
      if (kick_due_) {
        kick_due_ = false;
        if (++kicks > kMaxInlineKicks) {
          starve_all();
          continue;
        }
        deadline_.reset();
        on_timeout();
        continue;
      }
      if (timer_starved_) {
        timer_starved_ = false;
        if (deadline_) {
          try {
            wait_until(*deadline_);
          } catch (...) {
            timer_waiting_ = false;
            starve_all();
          }
        }
        continue;
      }
      if (starved_) {
        fail_starved();
        continue;
      }
      break;
    }
    in_after_curl_ = false;
  }

  // A socket that cannot be watched holds up every transfer on its connection, not only the one
  // curl last asked to watch it for: HTTP/2 streams share it, and curl calls back only when what
  // the connection as a whole waits for changes. They are found once curl has returned, by the
  // connection's addresses (see starve_connection).
  void starve(Sock& s) noexcept {
    starve(s.easy);
    if (!s.owned) return;  // curl's own helper sockets serve one transfer each
    s.starved = true;
    starved_ = true;
  }

  // Marks every transfer whose connection is `fd`'s to fail: those whose local and remote address
  // and port (as curl records them for the transfer) are the socket's.
  void starve_connection(int fd) noexcept {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      return;  // not connected (yet, or any more): curl ends what was on it by itself
    }
    for (auto& [easy, t] : transfers_) {
      if (t->starved) continue;
      char* local_ip = nullptr;
      char* peer_ip = nullptr;
      long local_port = 0, peer_port = 0;
      if (curl_easy_getinfo(easy, CURLINFO_LOCAL_IP, &local_ip) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_LOCAL_PORT, &local_port) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &peer_ip) != CURLE_OK ||
          curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &peer_port) != CURLE_OK) {
        continue;
      }
      if (same_endpoint(local, local_ip, local_port) && same_endpoint(peer, peer_ip, peer_port)) {
        t->starved = true;
        starved_ = true;
      }
    }
  }

  static bool same_endpoint(const sockaddr_storage& a, const char* ip, long port) noexcept {
    if (ip == nullptr || port <= 0) return false;
    if (a.ss_family == AF_INET) {
      const auto& in = reinterpret_cast<const sockaddr_in&>(a);
      in_addr addr{};
      return ntohs(in.sin_port) == port && ::inet_pton(AF_INET, ip, &addr) == 1 && addr.s_addr == in.sin_addr.s_addr;
    }
    if (a.ss_family == AF_INET6) {
      const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
      in6_addr addr{};
      return ntohs(in6.sin6_port) == port && ::inet_pton(AF_INET6, ip, &addr) == 1 &&
             std::memcmp(&addr, &in6.sin6_addr, sizeof addr) == 0;
    }
    return false;
  }

  // Marks the transfer of `easy` to fail once curl returns; one curl runs for itself (a
  // connection it closes) has nobody waiting.
  void starve(CURL* easy) noexcept {
    if (easy == nullptr) return;
    if (auto it = transfers_.find(easy); it != transfers_.end()) {
      it->second->starved = true;
      starved_ = true;
    }
  }
  void starve_all() noexcept {
    for (auto& [easy, t] : transfers_) t->starved = true;
    starved_ = !transfers_.empty();
  }

  void fail_starved() noexcept {
    starved_ = false;
    for (auto& [fd, s] : socks_) {
      if (!s->starved) continue;
      s->starved = false;
      starve_connection(fd);
    }
    for (auto it = transfers_.begin(); it != transfers_.end();) {
      if (!it->second->starved) {
        ++it;
        continue;
      }
      auto t = std::move(it->second);
      it = transfers_.erase(it);
      curl_multi_remove_handle(multi_, t->easy);
      release_easy(*t);
      fail_out_of_memory(*t);
    }
  }

  // curl counts the connections in use against its cache size and closes the oldest idle
  // one whenever a freed connection takes the count over. With a fixed size of max_idle,
  // every connection freed while more than max_idle are busy would be closed and the next
  // request would open a new one. So the size is set, before each call that may free a
  // connection, to the transfers that stay busy plus max_idle: what it bounds is the idle
  // connections. Zero keeps curl's meaning of no bound.
  //
  // Requests waiting outside the client for a slot of its member are about to take freed
  // connections, so they count with the busy ones: a steady load that queues for its slots keeps
  // its connections, and only what stays idle once nobody waits is bounded.
  void cap_idle(std::size_t staying_busy) {
    const std::size_t idle = options_.max_idle_connections;
    if (idle == 0) return;
    const std::size_t size = staying_busy + (waiting_ ? waiting_() : 0) + idle;
    if (size == cache_size_) return;
    cache_size_ = size;
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(size));
  }

  void drain() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      CURLcode code = msg->data.result;
      auto it = transfers_.find(easy);
      curl_multi_remove_handle(multi_, easy);
      if (it == transfers_.end()) continue;
      auto t = std::move(it->second);
      transfers_.erase(it);
      release_easy(*t);
      if (code == CURLE_OK) {
        std::lock_guard lock(t->m);
        note_body(t->body.size());
      }
      finish(*t, code);
    }
  }

  // Never throws into curl: a socket that cannot be watched for want of memory fails its transfer
  // once curl has returned.
  static int on_socket(CURL* easy, curl_socket_t fd, int what, void* userp, void*) {
    auto* self = static_cast<HttpMulti*>(userp);
    try {
      return self->watch_socket(easy, fd, what);
    } catch (...) {
      self->starve(easy);
      return 0;
    }
  }

  int watch_socket(CURL* easy, curl_socket_t fd, int what) {
    auto it = socks_.find(fd);
    if (what == CURL_POLL_REMOVE) {
      if (it == socks_.end()) return 0;
      auto s = it->second;
      s->want = 0;
      cancel_waits(*s);
      // Not ours to close (curl's own helper sockets), or gone already (curl tells us only after it
      // closed a connection attempt it gave up): forget it now.
      if (!s->owned || !still_there(fd, *s)) {
        let_go(fd, *s, false);
        socks_.erase(it);
      }
      return 0;
    }
    if (it != socks_.end() && it->second->want == 0 && !still_there(fd, *it->second)) {
      // A record left by a socket curl closed without a word: the number is curl's new file now
      // (one it opened itself, such as a resolver's wake-up pair), and the reactor has no entry for it.
      forget(*it->second);
      socks_.erase(it);
      it = socks_.end();
    }
    if (it == socks_.end()) {
      auto s = registered(fd, false);
      if (!s) return -1;
      it = socks_.find(fd);
    }
    auto s = it->second;
    s->easy = easy;
    if (s->want != what) {
      // Waits for directions no longer wanted end; the cancel takes the other direction's wait
      // with them, which arm() below makes again when it is still wanted.
      if ((s->want & ~what) != 0) cancel_waits(*s);
      s->want = what;
    }
    arm(s, fd);
    return 0;
  }

  // Registers `fd` with the reactor and lists it; nullptr when the reactor refuses it. Throws for
  // want of memory, leaving `fd` open and unlisted: the caller decides who closes it.
  std::shared_ptr<Sock> registered(int fd, bool owned) {
    auto s = std::make_shared<Sock>(boost::asio::posix::stream_descriptor(*strand_), owned);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return nullptr;
    s->dev = st.st_dev;
    s->ino = st.st_ino;
    boost::system::error_code ec;
    s->d.assign(fd, ec);
    if (ec) return nullptr;
    bool listed = false;
    try {
      listed = socks_.emplace(fd, s).second;
    } catch (...) {
      s->d.release();
      throw;
    }
    if (!listed) {
      s->d.release();
      return nullptr;
    }
    return s;
  }

  // curl moves its deadline on nearly every call. Only the deadline is recorded here; the
  // timer is re-armed only when the deadline comes earlier than its wait, and a wait that ends
  // before the deadline just waits again. "At once" is a post on the strand, not a timer.
  static int on_timer(CURLM*, long timeout_ms, void* userp) {
    auto* self = static_cast<HttpMulti*>(userp);
    if (!self->timer_) return 0;
    if (timeout_ms < 0) {
      self->deadline_.reset();
      return 0;
    }
    const auto now = std::chrono::steady_clock::now();
    self->deadline_ = now + std::chrono::milliseconds(timeout_ms);
    // Neither throws into curl: what cannot be set for want of memory is left to after_curl.
    if (timeout_ms == 0) {
      if (!self->kick_posted_) {
        try {
          boost::asio::post(*self->strand_, [self = self->shared_from_this()] {
            self->kick_posted_ = false;
            self->on_deadline();
          });
          self->kick_posted_ = true;
        } catch (...) {
          self->kick_due_ = true;
        }
      }
      return 0;
    }
    if (!self->timer_waiting_ || *self->deadline_ < self->timer_->expiry()) {
      try {
        self->wait_until(*self->deadline_);
      } catch (...) {
        self->timer_waiting_ = false;
        self->timer_starved_ = true;
      }
    }
    return 0;
  }

  void wait_until(std::chrono::steady_clock::time_point at) {
    timer_->expires_at(at);  // a wait still pending ends with operation_aborted
    timer_waiting_ = true;
    const auto generation = ++timer_generation_;
    timer_->async_wait([self = shared_from_this(), generation](boost::system::error_code ec) {
      if (ec || generation != self->timer_generation_) return;
      self->timer_waiting_ = false;
      self->on_deadline();
    });
  }

  void on_deadline() {
    if (!deadline_) return;
    if (std::chrono::steady_clock::now() < *deadline_) {
      if (!timer_waiting_ || *deadline_ < timer_->expiry()) wait_until(*deadline_);
      return;
    }
    deadline_.reset();
    on_timeout();
  }

  // A socket that cannot be registered for want of memory is refused: curl fails the connection.
  static curl_socket_t on_open_socket(void* userp, curlsocktype purpose, curl_sockaddr* addr) {
    auto* self = static_cast<HttpMulti*>(userp);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
      // The system just handed out this number, so whatever socket the record was made for is gone:
      // curl closed it without a word. Refusing the new socket would refuse every connection given
      // this number from now on (the lowest free one, so most of them).
      forget(*it->second);
      self->socks_.erase(it);
    }
    bool listed = false;
    try {
      listed = self->registered(fd, true) != nullptr;
    } catch (...) {
    }
    if (!listed) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    return fd;
  }

  static int on_close_socket(void* userp, curl_socket_t fd) {
    auto* self = static_cast<HttpMulti*>(userp);
    if (auto it = self->socks_.find(fd); it != self->socks_.end()) {
      forget(*it->second);
      self->socks_.erase(it);
    }
    return ::close(fd);
  }

  // Neither callback throws into curl: without memory for what arrived, the transfer fails.
  static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    std::string_view line(data, size * n);
    std::shared_ptr<rt::detail::Waiter> wake;
    try {
      std::lock_guard lock(t->m);
      if (line.starts_with("HTTP/")) {
        t->pending_headers.clear();
      } else if (line == "\r\n" || line == "\n") {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        // Interim answers (100 Continue, 103 Early Hints) are followed by the real one.
        if (code >= 200 && !t->headers_done) {
          if (auto fault = unframed(t->pending_headers, code, t->bodiless); !fault.empty()) {
            // The connection goes with the failed transfer: its next bytes could be this body's.
            t->unframed = std::move(fault);
            return 0;  // curl fails the transfer with a write error
          }
          t->headers_done = true;
          t->status = static_cast<std::uint16_t>(code);
          t->headers = std::move(t->pending_headers);
          wake = std::move(t->headers_waiter);
        }
        t->pending_headers.clear();
      } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        auto value = line.substr(colon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.remove_suffix(1);
        if (const auto digits = name == "content-length" ? beyond_curl(value) : std::string_view{}; !digits.empty()) {
          // Its digits alone: the rest of the line is the server's, and no message carries it.
          t->unreadable_length = bounded(digits);
          return 0;  // curl fails the transfer with a write error
        }
        t->pending_headers.emplace_back(std::move(name), std::string(value));
      }
    } catch (...) {
      std::lock_guard lock(t->m);
      t->out_of_memory = true;
      return 0;  // curl fails the transfer with a write error
    }
    if (wake) wake->complete();
    return size * n;
  }

  // The digits of a Content-Length that is a number curl cannot hold (2^63 or more), or none. curl
  // reads such an answer until the connection closes, as if none had come, so one cut short would
  // pass for whole.
  static std::string_view beyond_curl(std::string_view length) {
    if (!length.empty() && length.front() == '+') length.remove_prefix(1);
    const std::string_view digits = length.substr(0, std::min(length.find_first_not_of("0123456789"), length.size()));
    std::int64_t v = 0;
    const bool too_large = std::from_chars(digits.data(), digits.data() + digits.size(), v).ec == std::errc::result_out_of_range;
    return too_large ? digits : std::string_view{};
  }

  // Digits of the server's for a message: at most 40 of them.
  static std::string bounded(std::string_view digits) {
    return std::string(digits.substr(0, 40)).append(digits.size() > 40 ? "..." : "");
  }

  // Why the Content-Length lines of a final answer leave its end unknown, or nothing. Each line is
  // a length or a list of one length repeated, digits alone between spaces or tabs; every line
  // and every element gives the same length. Otherwise curl takes the last line's leading number
  // ("1000abc" as 1000, "0x10" as 0) and reads that many bytes, taking an answer cut short or run
  // on for whole. An answer that ends with its headers (to HEAD, 1xx, 204, 304) or comes in chunks
  // is framed without its length, as curl frames it.
  static std::string unframed(const std::vector<HttpHeader>& headers, long status, bool bodiless) {
    if (bodiless || status == 204 || status == 304) return {};
    for (const auto& [name, value] : headers) {
      if (name == "transfer-encoding" && lower_ascii(value).find("chunked") != std::string::npos) return {};
    }
    std::string_view first;  // the length first given, without leading zeros
    for (const auto& [name, value] : headers) {
      if (name != "content-length") continue;
      std::string_view rest = value;
      for (bool more = true; more;) {
        const auto comma = rest.find(',');
        more = comma != std::string_view::npos;
        std::string_view item = rest.substr(0, comma);
        if (more) rest.remove_prefix(comma + 1);
        const auto from = item.find_first_not_of(" \t");
        item = from == std::string_view::npos ? std::string_view{} : item.substr(from, item.find_last_not_of(" \t") + 1 - from);
        if (item.empty() || item.find_first_not_of("0123456789") != std::string_view::npos) {
          return "response announces a length that is not a number";
        }
        item.remove_prefix(std::min(item.find_first_not_of('0'), item.size() - 1));
        if (first.empty()) {
          first = item;
        } else if (item != first) {
          return "response announces lengths that disagree, " + bounded(first) + " and " + bounded(item) + " bytes";
        }
      }
    }
    return {};
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* userp) {
    auto* t = static_cast<HttpTransfer*>(userp);
    std::lock_guard lock(t->m);
    if (t->body.size() + size * n > t->max_body) {
      t->too_large = true;
      return 0;  // makes curl fail the transfer with a write error
    }
    try {
      if (t->body.empty()) {
        // A body whose length is announced takes room up to that length as its bytes come,
        // rather than doubling past it (see Body::reserve).
        curl_off_t announced = -1;
        if (curl_easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0) {
          t->body.reserve(std::min(static_cast<std::size_t>(announced), t->max_body));
        }
      }
      t->body.append(data, size * n);
    } catch (...) {
      t->out_of_memory = true;
      return 0;
    }
    return size * n;
  }

  HttpClientOptions options_;
  std::function<std::size_t()> waiting_;  // set before the first request, read on the strand
  std::once_flag bound_;
  // Over the io_context's own executor (rt::strand_on): a completion that cannot be queued on it
  // for want of memory leaves it free; one that left it locked would stop every transfer for good.
  std::optional<boost::asio::any_io_executor> strand_;
  std::optional<boost::asio::steady_timer> timer_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;  // curl's, when it has one
  bool timer_waiting_ = false;
  std::uint64_t timer_generation_ = 0;
  bool kick_posted_ = false;
  // Left by curl's callbacks for after_curl.
  static constexpr int kMaxInlineKicks = 64;
  bool kick_due_ = false;       // a wake-up "at once" that could not be posted
  bool timer_starved_ = false;  // a deadline the timer could not be set for
  bool starved_ = false;        // some transfer is marked starved
  bool in_after_curl_ = false;
  CURLM* multi_ = nullptr;
  std::size_t cache_size_ = 0;  // curl's connection cache size as last set
  std::atomic<std::size_t> mean_body_{0};  // recent mean body size (see receive_buffer)
  std::map<CURL*, std::shared_ptr<HttpTransfer>> transfers_;
  std::map<int, std::shared_ptr<Sock>> socks_;
};

}  // namespace detail

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) {}

Result<std::shared_ptr<HttpClient>, HttpError> HttpClient::create(HttpClientOptions options) {
  ensure_curl_global();
  std::shared_ptr<HttpClient> c(new HttpClient(std::move(options)));
  c->multi_ = std::make_shared<detail::HttpMulti>(c->options_);
  if (!c->multi_->init()) return err(HttpError{HttpError::Kind::Build, "cannot create HTTP connection pool"});
  return c;
}

HttpClient::~HttpClient() { multi_->shutdown(); }

void HttpClient::count_waiting(std::function<std::size_t()> waiting) { multi_->count_waiting(std::move(waiting)); }

boost::asio::awaitable<Result<HttpResponse, HttpError>> HttpClient::send(HttpRequest request) {
  auto multi = multi_;
  std::shared_ptr<detail::HttpTransfer> t;
  boost::system::error_code ec;
  // Without memory for a step of its own the exchange fails as one without memory for its answer
  // does, and one under way is abandoned.
  try {
    multi->bind(co_await boost::asio::this_coro::executor);
    t = std::make_shared<detail::HttpTransfer>();
    t->url = request.url;
    if (!multi->make_easy(*t, request)) {
      co_return err(HttpError{HttpError::Kind::Build, "cannot create HTTP request"});
    }
    auto w = std::make_shared<rt::detail::Waiter>();
    {
      std::lock_guard lock(t->m);
      t->headers_waiter = w;
    }
    multi->start(t);
    auto on_cancel = [multi, t, w] {
      {
        std::lock_guard lock(t->m);
        if (t->headers_waiter != w) return;
        t->headers_waiter.reset();
      }
      multi->abort(t);
      w->complete(boost::asio::error::operation_aborted);
    };
    ec = co_await rt::detail::park(w, std::move(on_cancel));
  } catch (const std::bad_alloc&) {
    if (t) multi->abort(t);
    co_return err(HttpError{HttpError::Kind::Transport, "out of memory for the exchange"});
  }
  std::lock_guard lock(t->m);
  if (ec) co_return err(HttpError{HttpError::Kind::Transport, "request abandoned"});
  if (t->headers_done) co_return HttpResponse(std::move(multi), std::move(t));
  co_return err(t->error_locked());
}

HttpResponse::HttpResponse(std::shared_ptr<detail::HttpMulti> m, std::shared_ptr<detail::HttpTransfer> t)
    : multi_(std::move(m)), t_(std::move(t)) {}
HttpResponse::HttpResponse(HttpResponse&&) noexcept = default;
HttpResponse& HttpResponse::operator=(HttpResponse&& o) noexcept {
  if (this != &o) {
    if (t_ && multi_) multi_->abort(t_);
    multi_ = std::move(o.multi_);
    t_ = std::move(o.t_);
  }
  return *this;
}
HttpResponse::~HttpResponse() {
  if (t_ && multi_) multi_->abort(t_);  // no-op once the exchange finished
}

std::uint16_t HttpResponse::status() const { return t_->status; }
const std::vector<HttpHeader>& HttpResponse::headers() const { return t_->headers; }
std::optional<std::string> HttpResponse::header(std::string_view lower_name) const {
  for (const auto& [k, v] : t_->headers) {
    if (k == lower_name) return v;
  }
  return std::nullopt;
}

std::optional<Result<Body, HttpError>> HttpResponse::try_bytes() {
  std::lock_guard lock(t_->m);
  if (!t_->done) return std::nullopt;
  if (t_->result != CURLE_OK || t_->aborted) return Result<Body, HttpError>(err(t_->error_locked()));
  if (t_->body_taken) return Result<Body, HttpError>(err(HttpError{HttpError::Kind::Transport, "body already read"}));
  t_->body_taken = true;
  return Result<Body, HttpError>(std::move(t_->body));
}

boost::asio::awaitable<Result<Body, HttpError>> HttpResponse::bytes() {
  if (auto ready = try_bytes()) co_return std::move(*ready);
  try {
    co_await ended();
  } catch (const std::bad_alloc&) {
    co_return err(HttpError{HttpError::Kind::Transport, "out of memory for the exchange"});
  }
  auto ready = try_bytes();
  if (!ready) co_return err(HttpError{HttpError::Kind::Transport, "body read abandoned"});
  co_return std::move(*ready);
}

boost::asio::awaitable<void> HttpResponse::ended() {
  auto t = t_;
  auto w = std::make_shared<rt::detail::Waiter>();
  {
    std::lock_guard lock(t->m);
    if (t->done) co_return;
    t->done_waiter = w;
  }
  auto on_cancel = [t, w] {
    {
      std::lock_guard lock(t->m);
      if (t->done_waiter != w) return;
      t->done_waiter.reset();
    }
    w->complete(boost::asio::error::operation_aborted);
  };
  co_await rt::detail::park(w, std::move(on_cancel));
}

boost::asio::awaitable<Result<Body, HttpError>> HttpResponse::text() {
  auto raw = co_await bytes();
  if (!raw) co_return raw;
  co_return unicode::to_utf8_lossy(std::move(*raw));
}

}  // namespace quorvane

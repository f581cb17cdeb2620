// Cleartext HTTP/2 (prior knowledge) through libnghttp2's server session: the library does the
// framing, HPACK and flow control; this file moves bytes, decides when answers are built and
// bounds what one connection can make the server hold.
//
// Answers are not built inside the session's receive callbacks: a complete request joins a
// queue, and the queue is worked through only after everything the client has sent so far has
// been taken in, so a stream reset right behind its request costs nothing. One answer is built
// at a time, and none while the connection already holds its share of unsent answer bytes.
// A request whose answer is a shared walk's joins the next walk at once and waits for it on a
// task of its own, beside the requests of other streams and connections, while the connection
// goes on with everything else; the answer is sent when it comes, if its stream is still open,
// once the connection holds less than its share. A stream that goes meanwhile leaves the walk.
//
// Each request has the head time from the first byte of its first frame to its last frame, or
// its stream is reset; a frame, and a header block across its frames, must also be complete
// within the head time of its first byte, or the connection ends, since nothing else can arrive
// on it meanwhile. A client that closes its side still gets the answers to the requests it
// completed before.
#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/http_sessions.h"
#include "engine/send_progress.h"

namespace quorvane::engine {
namespace {

namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;
using server::status::Answer;
constexpr auto kTuple = boost::asio::as_tuple(boost::asio::use_awaitable);
// Frames handed to the socket per write: what the client's window allows beyond this waits
// for the next turn instead of being copied out all at once.
constexpr std::size_t kSendChunk = 256 * 1024;

struct WalkWait;

struct Stream {
  Clock::time_point due;  // the whole request, head and body, must have arrived by then
  bool complete = false;  // the client has ended its side: the request has arrived
  bool overdue = false;   // reset for arriving too slowly
  std::string method, path;
  std::size_t header_bytes = 0, body_bytes = 0;
  bool too_large = false;  // its header list went over the limit
  bool answered = false;   // an answer or a refusal has been submitted
  bool queued = false;     // complete, waiting for its answer to be built
  std::string status, content_length;
  Answer answer;
  std::size_t sent = 0;
  std::size_t held = 0;  // answer bytes counted against the budgets until handed to the session
  // What counts in the client address's share: the answer's bytes, from when a walk's answer
  // came (sent at once or not) or the answer was taken, until handed to the session.
  std::size_t address_held = 0;
  std::shared_ptr<WalkWait> walk;  // waiting for a shared walk's answer
};

// A stream's wait for the next shared walk, on a task of its own so that the connection goes on
// meanwhile. The task and the session share it, both on the connection's strand.
struct WalkWait {
  WalkWait(std::int32_t id, std::shared_ptr<server::status::SharedWalk> w) : stream(id), walk(std::move(w)) {}
  std::int32_t stream;
  std::shared_ptr<server::status::SharedWalk> walk;  // let go once the task has ended
  // Emitted when the stream goes before its answer came: its place among the walk's waiters
  // goes with it, so a walk that only streams gone were waiting for never runs.
  boost::asio::cancellation_signal leave;
  std::optional<Answer> answer;  // the walk's answer, once it came
  bool ended = false;            // the task is over, with an answer or without
};

// Follows frame boundaries in what the client sends, since nghttp2 keeps them to itself and
// says nothing of a header block it ignores: tells when the frame or header block in progress
// began, and splits input at frame ends so that a callback knows which frame it is in.
class Frames {
 public:
  // How many of the `n` bytes at `p` belong to the frame in progress (or begin the next one).
  std::size_t take(const std::uint8_t* p, std::size_t n, Clock::time_point now) {
    std::size_t used = 0;
    if (preface_ > 0) {
      used = std::min(n, preface_);
      preface_ -= used;
      return used;
    }
    if (have_ == 0) {
      frame_began_ = now;
      if (!block_) began_ = now;
    }
    while (have_ < kHead && used < n) head_[have_++] = p[used++];
    if (have_ < kHead) return used;
    if (!sized_) {
      sized_ = true;
      payload_ = (std::size_t{head_[0]} << 16) | (std::size_t{head_[1]} << 8) | head_[2];
      const auto type = head_[3];
      if (type == NGHTTP2_HEADERS || type == NGHTTP2_PUSH_PROMISE || type == NGHTTP2_CONTINUATION) {
        block_ = !(head_[4] & NGHTTP2_FLAG_END_HEADERS);
      }
    }
    const auto body = std::min(n - used, payload_);
    payload_ -= body;
    used += body;
    if (payload_ == 0) {
      have_ = 0;
      sized_ = false;
    }
    return used;
  }
  // A frame, or a header block, is partly received.
  bool open() const { return have_ > 0 || block_; }
  Clock::time_point began() const { return began_; }
  Clock::time_point frame_began() const { return frame_began_; }

 private:
  static constexpr std::size_t kHead = 9;
  std::size_t preface_ = 24;
  std::uint8_t head_[kHead] = {};
  std::size_t have_ = 0, payload_ = 0;
  bool sized_ = false;
  bool block_ = false;  // a header block goes on in CONTINUATION frames
  Clock::time_point began_{}, frame_began_{};
};

class Session {
 public:
  // `peer`: the client's address, whose share of the answer budget this connection's answers count in.
  Session(std::shared_ptr<ServerContext> ctx, boost::asio::ip::address peer) : ctx_(std::move(ctx)), peer_(peer) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Session::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::on_stream_close);
    nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, &Session::on_frame_not_send);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    nghttp2_option_set_max_settings(opt, 32);
    ok_ = nghttp2_session_server_new2(&s_, cb, this, opt) == 0;
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    if (!ok_) return;
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, ctx_->limits.h2_streams},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(ctx_->limits.header_bytes)},
    };
    ok_ = nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0;
  }
  ~Session() {
    // Walks are waited for only for streams still open.
    for (const auto& w : walks_) w->leave.emit(boost::asio::cancellation_type::terminal);
    if (s_) nghttp2_session_del(s_);
    for (auto& entry : streams_) release(entry.second);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  bool ok() const { return ok_; }
  // Feeds received bytes, a frame at a time; false when the peer broke the protocol.
  bool receive(const void* data, std::size_t n) {
    auto p = static_cast<const std::uint8_t*>(data);
    const auto now = Clock::now();
    while (n > 0) {
      const auto piece = frames_.take(p, n, now);
      if (nghttp2_session_mem_recv(s_, p, piece) < 0) return false;
      p += piece;
      n -= piece;
    }
    return true;
  }
  // What the session wants to send now, up to about `limit` bytes; false on a session error.
  bool pending(std::string& out, std::size_t limit) {
    while (out.size() < limit) {
      const std::uint8_t* p = nullptr;
      const auto n = nghttp2_session_mem_send(s_, &p);
      if (n < 0) return false;
      if (n == 0) return true;
      out.append(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    return true;
  }
  bool done() const { return !nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_); }
  // Announces that no new stream is taken; the streams already opened are still answered.
  void go_away() {
    nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_), NGHTTP2_NO_ERROR,
                          nullptr, 0);
  }
  bool settings_seen() const { return settings_seen_; }

  // A complete request waits, or a walk's answer, and this connection holds less than its share
  // of unsent answers.
  bool can_build() const {
    return (!ready_.empty() || !walked_.empty()) && held_ < ctx_->limits.answer_bytes_per_connection;
  }
  // Some stream waits for a walk's answer.
  bool walking() const { return !walks_.empty(); }
  // Answer bytes are held for the client, not yet handed to the session.
  bool holding() const { return held_ > 0; }
  // Answer bytes handed to the session so far, all streams together.
  std::uint64_t moved() const { return moved_; }

  // Takes the answers of the walks that have ended, in the order they came. Each counts in the
  // client address's share from now: held back while the connection holds its share of unsent
  // answers, it holds the server's total all the same. One the address's share cannot take is
  // refused and let go at once.
  void take_walked() {
    std::erase_if(walks_, [this](const std::shared_ptr<WalkWait>& w) {
      if (!w->ended) return false;
      // The answer of a stream gone meanwhile is let go at once.
      const auto it = streams_.find(w->stream);
      if (it == streams_.end() || it->second.walk != w) return true;
      auto& st = it->second;
      if (w->answer && !w->answer->over_budget) {
        const auto mine = ctx_->addresses.try_hold(peer_, st.method == "HEAD" ? 0 : w->answer->text().size());
        if (!mine) {
          w->answer.reset();
          st.walk.reset();
          refuse(w->stream, st);
          return true;
        }
        st.address_held = *mine;
      }
      walked_.push_back(w);
      return true;
    });
  }

  // Sends the answers of the walks that came while the connection holds less than its share,
  // or else answers the oldest complete request, or refuses it when the server's budget is
  // taken. A request for a shared walk's answer joins the next walk instead: what comes back is
  // the wait to start, whose answer comes through take_walked().
  std::shared_ptr<WalkWait> build_next() {
    if (!walked_.empty()) {
      while (!walked_.empty() && held_ < ctx_->limits.answer_bytes_per_connection) {
        const auto w = std::move(walked_.front());
        walked_.pop_front();
        auto it = streams_.find(w->stream);
        if (it == streams_.end() || it->second.walk != w) continue;
        auto& st = it->second;
        st.walk.reset();
        if (w->answer) {
          submit(w->stream, st, std::move(*w->answer), true);
        } else {
          // The wait ended without an answer (an allocation failed on its way).
          st.answered = true;
          nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, w->stream, NGHTTP2_INTERNAL_ERROR);
        }
      }
      return nullptr;
    }
    const auto id = ready_.front();
    ready_.pop_front();
    auto it = streams_.find(id);
    if (it == streams_.end()) return nullptr;
    auto& st = it->second;
    st.queued = false;
    auto routed = ctx_->router.route(ctx_->state, st.method, st.path);
    if (!routed.walk) {
      submit(id, st, std::move(routed.answer));
      return nullptr;
    }
    auto w = std::make_shared<WalkWait>(id, std::move(routed.walk));
    walks_.reserve(walks_.size() + 1);
    st.walk = w;
    walks_.push_back(w);
    return w;
  }

  // When the connection ends unless something happens: answers held without moving for the
  // idle time (a window kept shut), no new request and no answer moving for that long, or a
  // frame or header block still incomplete the head time after its first byte.
  // While the connection waits for a walk's answer, the client is not the one idle.
  Clock::time_point deadline() const {
    const auto idle = ctx_->limits.idle;
    auto due = held_ > 0         ? last_progress_ + idle
               : !walks_.empty() ? Clock::time_point::max()
                                 : std::max(last_request_, last_progress_) + idle;
    if (frames_.open()) due = std::min(due, frames_.began() + ctx_->limits.head);
    return due;
  }

  // When the next request still arriving runs out of time.
  Clock::time_point next_request_due() const {
    auto due = Clock::time_point::max();
    for (const auto& [id, st] : streams_) {
      if (!st.complete && !st.overdue) due = std::min(due, st.due);
    }
    return due;
  }

  // Resets the streams whose request has not fully arrived in its time; true when there were any.
  bool reset_overdue(Clock::time_point now) {
    bool any = false;
    for (auto& [id, st] : streams_) {
      if (st.complete || st.overdue || now < st.due) continue;
      st.overdue = true;
      any = true;
      nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    }
    return any;
  }

 private:
  static Session& self(void* p) { return *static_cast<Session*>(p); }

  // Answers a stream with `a`, or refuses it when the server's budget cannot take the answer.
  // `share_taken`: the address's share already counts it (a walk's answer, from when it came).
  void submit(std::int32_t id, Stream& st, Answer a, bool share_taken = false) {
    const bool head = st.method == "HEAD";
    if (head) {
      st.content_length = std::to_string(a.text().size());
      a.drop_body();
    }
    // A shared body is counted in the total once, from when it was built; the connection's
    // share counts it all the same.
    const auto bytes = a.text().size();
    std::optional<std::size_t> mine;
    if (share_taken) mine = std::exchange(st.address_held, 0);
    if (a.over_budget || !(mine || (mine = ctx_->addresses.try_hold(peer_, bytes))) ||
        !ctx_->answers.try_take(a.own_bytes(), held_)) {
      // Slow readers hold the server's whole budget for answers, or this client its share; the
      // client may ask again.
      if (mine) ctx_->addresses.let_go(peer_, *mine);
      refuse(id, st);
      return;
    }
    if (held_ == 0) last_progress_ = Clock::now();  // the stall clock starts with the first held byte
    st.held = bytes;
    st.address_held = *mine;
    held_ += bytes;
    answer(id, st, std::move(a), head);
  }

  void refuse(std::int32_t id, Stream& st) {
    st.answered = true;
    nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, id, NGHTTP2_REFUSED_STREAM);
  }

  void release(Stream& st) {
    if (st.held > 0) {
      // A shared body's bytes go back to the total when its last holder lets it go.
      if (!st.answer.shared) ctx_->answers.give_back(st.held);
      held_ -= st.held;
      st.held = 0;
    }
    ctx_->addresses.let_go(peer_, std::exchange(st.address_held, 0));
  }

  void enqueue(std::int32_t id, Stream& st) {
    st.queued = true;
    ready_.push_back(id);
    last_request_ = Clock::now();
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* f, void* p) {
    if (f->hd.type == NGHTTP2_HEADERS && f->headers.cat == NGHTTP2_HCAT_REQUEST) {
      auto& s = self(p);
      s.streams_[f->hd.stream_id] = Stream{.due = s.frames_.frame_began() + s.ctx_->limits.head};
    }
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* f, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* p) {
    auto& s = self(p);
    auto it = s.streams_.find(f->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    auto& st = it->second;
    st.header_bytes += namelen + valuelen + 32;
    // Beyond the limit the rest is dropped unread; the stream is answered 431 once complete.
    if (st.header_bytes > s.ctx_->limits.header_bytes) st.too_large = true;
    if (st.too_large) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    const std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") st.method = v;
    if (n == ":path") st.path = v;
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t*, std::size_t len,
                           void* p) {
    auto& s = self(p);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    // No route reads a body: it is counted and dropped, and one beyond the limit is refused.
    it->second.body_bytes += len;
    if (it->second.body_bytes > server::Router::kBodyLimit && !it->second.answered && !it->second.overdue) {
      s.answer(id, it->second, Answer::text("request body too large\n", 413));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* f, void* p) {
    auto& s = self(p);
    if (f->hd.type == NGHTTP2_SETTINGS && !(f->hd.flags & NGHTTP2_FLAG_ACK)) s.settings_seen_ = true;
    if (f->hd.type != NGHTTP2_HEADERS && f->hd.type != NGHTTP2_DATA) return 0;
    auto it = s.streams_.find(f->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    auto& st = it->second;
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) st.complete = true;
    if (st.answered || st.queued || st.overdue) return 0;
    if (st.too_large) {
      s.answer(f->hd.stream_id, st, Answer::text("request header fields too large\n", 431));
      return 0;
    }
    if (f->hd.flags & NGHTTP2_FLAG_END_STREAM) s.enqueue(f->hd.stream_id, st);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* p) {
    auto& s = self(p);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    s.release(it->second);
    if (it->second.queued) s.ready_.erase(std::find(s.ready_.begin(), s.ready_.end(), id));
    if (it->second.walk) {
      it->second.walk->leave.emit(boost::asio::cancellation_type::terminal);
      // A walk's answer that came and waits to be sent is let go now, not when its turn comes.
      it->second.walk->answer.reset();
    }
    s.streams_.erase(it);
    return 0;
  }

  // The session could not send an answer's HEADERS (a header block beyond what it packs). The
  // stream would stay open with its answer held, holding the connection's share and so every
  // other answer on it, until the idle time: it is reset, and its bytes go back now.
  static int on_frame_not_send(nghttp2_session*, const nghttp2_frame* f, int, void* p) {
    if (f->hd.type != NGHTTP2_HEADERS) return 0;
    auto& s = self(p);
    auto it = s.streams_.find(f->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    s.release(it->second);
    it->second.answer.drop_body();
    nghttp2_submit_rst_stream(s.s_, NGHTTP2_FLAG_NONE, f->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    return 0;
  }

  static ssize_t read_body(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t len, std::uint32_t* flags,
                           nghttp2_data_source* src, void* p) {
    auto& s = self(p);
    auto& st = *static_cast<Stream*>(src->ptr);
    const auto text = st.answer.text();
    const auto n = std::min(len, text.size() - st.sent);
    std::memcpy(buf, text.data() + st.sent, n);
    st.sent += n;
    s.moved_ += n;
    if (n > 0) s.last_progress_ = Clock::now();
    if (st.sent == text.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      // Everything is in the session's frames now: the answer no longer counts.
      s.release(st);
      st.answer.drop_body();
      st.sent = 0;
    }
    return static_cast<ssize_t>(n);
  }

  void answer(std::int32_t id, Stream& st, Answer a, bool head = false) {
    st.answered = true;
    st.answer = std::move(a);
    st.status = std::to_string(st.answer.status);
    if (!head) st.content_length = std::to_string(st.answer.text().size());
    auto header = [](std::string_view n, std::string_view v) {
      return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(n.data())),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                        NGHTTP2_NV_FLAG_NONE};
    };
    std::vector<nghttp2_nv> nva{header(":status", st.status)};
    if (!st.answer.content_type.empty()) nva.push_back(header("content-type", st.answer.content_type));
    if (!st.answer.allow.empty()) nva.push_back(header("allow", st.answer.allow));
    nva.push_back(header("content-length", st.content_length));
    nghttp2_data_provider provider{};
    provider.source.ptr = &st;
    provider.read_callback = &Session::read_body;
    const bool body = !head && !st.answer.text().empty();
    nghttp2_submit_response(s_, id, nva.data(), nva.size(), body ? &provider : nullptr);
  }

  std::shared_ptr<ServerContext> ctx_;
  const boost::asio::ip::address peer_;
  nghttp2_session* s_ = nullptr;
  bool ok_ = false;
  bool settings_seen_ = false;
  Frames frames_;
  // Node-based: a stream's address stays valid for the data provider while others come and go.
  std::unordered_map<std::int32_t, Stream> streams_;
  std::deque<std::int32_t> ready_;  // complete requests in arrival order, at most the open streams
  std::vector<std::shared_ptr<WalkWait>> walks_;  // waits begun and not yet taken, at most the streams
  std::deque<std::shared_ptr<WalkWait>> walked_;  // waits ended, whose answers are still to be sent
  std::size_t held_ = 0;
  std::uint64_t moved_ = 0;
  Clock::time_point last_request_ = Clock::now(), last_progress_ = last_request_;
};

// Hands what the buffer holds to the session and empties it; false when the peer broke the protocol.
bool feed(Session& session, beast::flat_buffer& buffer) {
  const bool ok = session.receive(buffer.data().data(), buffer.size());
  buffer.consume(buffer.size());
  return ok;
}

enum class Input { Open, Ended, Failed, Broken };

// What one read gave: bytes for the session, the client's end of its side, or a failure.
Input absorb(const boost::system::error_code& ec, std::size_t n, beast::flat_buffer& buffer, Session& session) {
  if (ec == boost::asio::error::eof) return Input::Ended;
  if (ec) return Input::Failed;
  buffer.commit(n);
  return feed(session, buffer) ? Input::Open : Input::Broken;
}

constexpr std::size_t kReadChunk = 16384;

// Takes in whatever has arrived without waiting for more.
Input take_in(boost::asio::ip::tcp::socket& socket, beast::flat_buffer& buffer, Session& session) {
  for (int reads = 0; reads < 16; ++reads) {
    boost::system::error_code ec;
    const auto n = socket.read_some(buffer.prepare(kReadChunk), ec);
    if (ec == boost::asio::error::would_block || ec == boost::asio::error::try_again) return Input::Open;
    if (const auto in = absorb(ec, n, buffer, session); in != Input::Open) return in;
  }
  return Input::Open;
}

// The shutdown watch's wait, on a token of its own: the wait reads its token when it first
// runs, which may come after the serve loop that started the watch has gone.
boost::asio::awaitable<void> until_shutdown(rt::CancellationToken token) {
  auto cancelled = token.cancelled();
  co_await std::move(cancelled);
}

// The connection's wait for input, and what ends it before any arrives: the connection's one
// timer, the server's shutdown and a walk's answer for one of its streams. The wait is a read of
// its own, which either takes bytes or is cancelled before it took any, so nothing read is
// dropped whichever comes first. Unlike the stream's own expiry, neither alarm closes the
// socket, so that a GOAWAY still goes out before the close.
//
// The timer is only ever moved earlier: one that fires too early ends a wait that the next turn
// starts again, which costs less than re-arming it at every turn. The shutdown is watched once
// for the whole connection. Their handlers, and the tasks waiting for walks, may still be queued
// when the connection ends, so they hold this with it, and this holds the connection's place in
// the server's limits: a connection counts as open until nothing of it is left. All of it runs
// on the connection's strand.
class InputWait : public std::enable_shared_from_this<InputWait> {
 public:
  InputWait(const boost::asio::any_io_executor& strand, std::shared_ptr<void> place)
      : timer_(strand), pause_(strand, Clock::time_point::max()), place_(std::move(place)) {}

  void watch(rt::CancellationToken token) {
    if (token.is_cancelled()) return;
    watching_ = true;
    auto on_cancelled = [self = shared_from_this()](std::exception_ptr) {
      self->watching_ = false;
      self->interrupt();
    };
    boost::asio::co_spawn(timer_.get_executor(), until_shutdown(std::move(token)),
                          boost::asio::bind_cancellation_slot(watch_.slot(), std::move(on_cancelled)));
  }

  // Waits for the walk `w` names on a task of its own; its answer, when it comes, ends the
  // connection's wait. The task leaves the walk when `w->leave` is emitted.
  void join(const std::shared_ptr<ServerContext>& ctx, const std::shared_ptr<WalkWait>& w) {
    auto on_end = [self = shared_from_this(), w](std::exception_ptr) {
      w->ended = true;
      w->walk.reset();
      self->interrupt();
    };
    boost::asio::co_spawn(timer_.get_executor(), answer_of(shared_from_this(), ctx, w),
                          boost::asio::bind_cancellation_slot(w->leave.slot(), std::move(on_end)));
  }

  // Ends the coming wait by `at` at the latest.
  void wake_by(Clock::time_point at) {
    if (at >= armed_) return;
    armed_ = at;
    timer_.expires_at(at);
    timer_.async_wait([self = shared_from_this(), at](const boost::system::error_code& ec) {
      if (ec || self->armed_ != at) return;
      self->armed_ = Clock::time_point::max();
      self->interrupt();
    });
  }

  // Waits for input and reads what has arrived into `into`; operation_aborted, with nothing
  // read, when an alarm or a walk's answer came first.
  auto read(boost::asio::ip::tcp::socket& socket, beast::flat_buffer::mutable_buffers_type into) {
    return socket.async_read_some(into, boost::asio::bind_cancellation_slot(input_.slot(), kTuple));
  }
  // The same wait without reading, for a connection whose client has closed its side; it only
  // ever ends with operation_aborted.
  auto pause() { return pause_.async_wait(boost::asio::bind_cancellation_slot(input_.slot(), kTuple)); }

  // Marks the span of a wait; the signal reaches only a wait in progress (afterwards it would
  // address a socket that may be gone).
  class Waiting {
   public:
    explicit Waiting(InputWait& w) : w_(w) { w_.waiting_ = true; }
    ~Waiting() { w_.waiting_ = false; }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;

   private:
    InputWait& w_;
  };

  // Stops the timer and the shutdown watch when the serve loop ends, however it ends: an
  // exception (an answer that cannot be allocated, say) as much as its own breaks. Left
  // running, the watch would keep its place among the token's waiters, and both would keep
  // this, with the connection's place, until the server's shutdown or the connection's time.
  class Finish {
   public:
    explicit Finish(std::shared_ptr<InputWait> w) : w_(std::move(w)) {}
    ~Finish() {
      w_->timer_.cancel();
      if (w_->watching_) w_->watch_.emit(boost::asio::cancellation_type::terminal);
    }
    Finish(const Finish&) = delete;
    Finish& operator=(const Finish&) = delete;

   private:
    std::shared_ptr<InputWait> w_;
  };

 private:
  // The task's end is told by its completion handler, or, should the runtime drop the task without
  // resuming it (its wake-up could not be queued), when no completion handler runs at all, by its
  // frame's end. Without an answer the stream is reset; left waiting, it would keep the connection
  // from idling out and its place counted after the client left. The frame goes on the
  // connection's strand, where the session reads the wait.
  static boost::asio::awaitable<void> answer_of(std::shared_ptr<InputWait> self, std::shared_ptr<ServerContext> ctx,
                                                std::shared_ptr<WalkWait> w) {
    struct Dropped {
      InputWait& input;
      WalkWait& wait;
      bool resumed = false;
      ~Dropped() {
        if (resumed) return;
        wait.ended = true;
        input.interrupt();
      }
    };
    Dropped dropped{*self, *w};
    const std::shared_ptr<server::status::BodyBudget> budget(ctx, &ctx->answers);
    w->answer = co_await w->walk->answer(ctx->state, budget);
    dropped.resumed = true;
  }

  void interrupt() {
    if (waiting_) input_.emit(boost::asio::cancellation_type::terminal);
  }

  boost::asio::steady_timer timer_, pause_;
  Clock::time_point armed_ = Clock::time_point::max();  // when the pending timer wait ends; max: none
  boost::asio::cancellation_signal input_, watch_;
  bool waiting_ = false, watching_ = false;
  std::shared_ptr<void> place_;
};

}  // namespace

boost::asio::awaitable<void> serve_http2(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                         std::shared_ptr<ServerContext> ctx, Clock::time_point head_deadline,
                                         std::shared_ptr<void> place) {
  auto& socket = stream.socket();
  boost::system::error_code ignored;
  Session session(ctx, socket.remote_endpoint(ignored).address());
  if (!session.ok()) co_return;
  auto token = ctx->shutdown;
  socket.non_blocking(true, ignored);
  const auto input = std::make_shared<InputWait>(co_await boost::asio::this_coro::executor, std::move(place));
  const InputWait::Finish finish(input);
  const auto sends = SendProgress::make(co_await boost::asio::this_coro::executor, socket.native_handle(),
                                        ctx->limits.idle, ctx->limits.drain_floor, ctx->limits.drain_window);
  input->watch(token);
  bool open = feed(session, buffer);
  // Once the client has closed its side nothing more is read, but what it asked before is
  // still answered, as far as its windows let the answers go.
  bool reading = true;
  bool going_away = false;
  bool expired = false;
  // The last wait's read took all there was, inferred from its coming back short of the room
  // it had (the socket does not say): taking in again at once would find nothing.
  bool drained = false;
  std::string out;
  while (open) {
    // What the client sent meanwhile is taken in before an answer is built: a stream it has
    // reset since costs nothing, and a client that has left ends its connection's work.
    if (reading && !drained) {
      const auto in = take_in(socket, buffer, session);
      if (in == Input::Failed) break;
      if (in == Input::Broken) {
        open = false;
        break;
      }
      reading = in != Input::Ended;
    }
    drained = false;
    session.take_walked();
    // Seen at every turn, so that a connection that always has frames to send (a client
    // pinging without pause, an answer streaming out) still says GOAWAY in its next turn; the
    // streams it has taken in are still answered.
    if (token.is_cancelled() && !going_away) {
      session.go_away();
      going_away = true;
    }
    if (session.can_build()) {
      if (const auto walk = session.build_next()) input->join(ctx, walk);
    }
    out.clear();
    const auto moved = session.moved();
    if (!session.pending(out, kSendChunk)) break;
    // Only the answers' own bytes count as what reaches the client: a client can have frame
    // heads and control frames (PING's answers) written at will.
    sends->not_passing(out.size() - std::min<std::size_t>(out.size(), session.moved() - moved));
    sends->holding(session.holding());
    // Judged at every turn, so that a client that always has the connection busy is judged too.
    if (sends->behind(Clock::now())) {
      expired = true;
      break;
    }
    if (!out.empty()) {
      // The idle time bounds a write that makes no progress: a client reading slowly but
      // steadily is not cut off.
      boost::system::error_code ec;
      for (std::size_t done = 0; !ec && done < out.size();) {
        auto [wec, n] = co_await sends->write([&](auto completion) {
          return socket.async_write_some(boost::asio::buffer(out.data() + done, out.size() - done),
                                         std::move(completion));
        });
        ec = wec;
        done += n;
      }
      if (ec) break;
      continue;
    }
    if (session.can_build()) continue;
    // Without input nothing held back can move any more: no window opens, no request ends. A
    // walk's answer still comes.
    if (session.done() || (!reading && !session.walking())) break;
    const auto now = Clock::now();
    if (session.settings_seen() && session.reset_overdue(now)) continue;
    const auto deadline =
        session.settings_seen() ? std::min(session.deadline(), sends->floor_due(now)) : head_deadline;
    if (now >= deadline) {
      expired = true;
      break;
    }
    // The shutdown and a walk's answer, like the timer, only end the wait; whatever ended it,
    // the next turn takes in what has arrived, resets the requests whose time is up and sees
    // whether the connection's own time is.
    input->wake_by(session.settings_seen() ? std::min(deadline, session.next_request_due()) : deadline);
    boost::system::error_code ec;
    std::size_t n = 0;
    {
      InputWait::Waiting waiting(*input);
      if (reading) {
        std::tie(ec, n) = co_await input->read(socket, buffer.prepare(kReadChunk));
      } else {
        std::tie(ec) = co_await input->pause();
      }
    }
    if (!reading) continue;
    // Cancelled, the read took nothing: the next turn takes in whatever came meanwhile.
    if (ec == boost::asio::error::operation_aborted) ec = {};
    const auto in = absorb(ec, n, buffer, session);
    if (in == Input::Failed) break;
    if (in == Input::Broken) {
      open = false;
      break;
    }
    reading = in != Input::Ended;
    drained = n > 0 && n < kReadChunk;
  }
  if (expired) session.go_away();
  if (!open || expired) {
    // A peer that broke the protocol, or that let its time run out, gets the session's GOAWAY
    // before the close, if the socket takes it at once.
    out.clear();
    if (session.pending(out, kSendChunk) && !out.empty()) socket.write_some(boost::asio::buffer(out), ignored);
  }
  socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace quorvane::engine

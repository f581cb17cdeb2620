#include "sdk/client/call.h"

#include <grpcpp/alarm.h>
#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include <grpcpp/support/client_callback.h>

#include <algorithm>
#include <chrono>
#include <mutex>

namespace quorvane::sdk {

void CallCanceller::cancel() {
  std::lock_guard lock(mu_);
  cancelled_ = true;
  if (on_cancel_) on_cancel_();
}

bool CallCanceller::cancelled() const {
  std::lock_guard lock(mu_);
  return cancelled_;
}

// Ties a running call to its canceller for the call's lifetime.
class CallRegistration {
 public:
  CallRegistration(CallCanceller* canceller, grpc::ClientContext* ctx) : canceller_(canceller) {
    if (canceller_ == nullptr) return;
    std::lock_guard lock(canceller_->mu_);
    already_cancelled_ = canceller_->cancelled_;
    canceller_->on_cancel_ = [ctx] { ctx->TryCancel(); };
  }
  ~CallRegistration() {
    if (canceller_ == nullptr) return;
    std::lock_guard lock(canceller_->mu_);
    canceller_->on_cancel_ = nullptr;
  }
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;
  bool already_cancelled() const { return already_cancelled_; }

 private:
  CallCanceller* canceller_;
  bool already_cancelled_ = false;
};

namespace {

enum Tag : std::intptr_t { kState = 1, kWrite, kHead, kRead, kFinish, kTimer };

void* tag(Tag t) { return reinterpret_cast<void*>(t); }

std::string flatten(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

GrpcStatus from_grpc(const grpc::Status& s) {
  GrpcStatus out{static_cast<GrpcCode>(s.error_code()), s.error_message()};
  // The transport reports an over-long received message as RESOURCE_EXHAUSTED; to the
  // caller it is a message out of range, not the service refusing for lack of resources.
  if (out.code == GrpcCode::ResourceExhausted && out.message.rfind("Received message larger than max", 0) == 0) {
    out.code = GrpcCode::OutOfRange;
  }
  return out;
}

// The service's own text may quote what it was sent; the configured key never leaves in it.
void mask_api_key(std::string& message, const std::optional<std::string>& key) {
  if (!key || key->empty()) return;
  for (std::size_t at = message.find(*key); at != std::string::npos; at = message.find(*key, at + 10)) {
    message.replace(at, key->size(), "<redacted>");
  }
}

}  // namespace

GrpcStatus invoke(const SdkClient& client, const ServiceStub& stub, std::string_view method,
                  std::string_view request, const MessageSink& sink, const CallOptions& options) {
  grpc::ClientContext ctx;
  if (const auto& key = client.api_key_header()) ctx.AddMetadata("x-api-key", *key);
  CallRegistration registration(options.canceller.get(), &ctx);
  if (registration.already_cancelled()) return {GrpcCode::Cancelled, "Call cancelled"};

  // Connecting is not part of the time limit: wait for the connection first. A failed
  // connection lets the call go ahead and fail at once with the transport's status.
  grpc::CompletionQueue cq;
  struct Drain {  // a completion queue must be shut down and emptied before it goes
    grpc::CompletionQueue& cq;
    ~Drain() {
      cq.Shutdown();
      void* t;
      bool o;
      while (cq.Next(&t, &o)) {
      }
    }
  } drain{cq};
  void* got = nullptr;
  bool ok = false;
  for (auto state = client.channel().GetState(true);
       state == GRPC_CHANNEL_IDLE || state == GRPC_CHANNEL_CONNECTING;
       state = client.channel().GetState(true)) {
    if (options.canceller && options.canceller->cancelled()) return {GrpcCode::Cancelled, "Call cancelled"};
    // Short watches so a cancellation is noticed while a connection attempt hangs.
    client.channel().NotifyOnStateChange(state, std::chrono::system_clock::now() + std::chrono::milliseconds(100),
                                         &cq, tag(kState));
    cq.Next(&got, &ok);
  }

  std::string path;
  path.reserve(stub.service.size() + method.size() + 2);
  path.append("/").append(stub.service).append("/").append(method);

  auto call = stub.generic->PrepareCall(&ctx, path, &cq);
  grpc::Slice slice(request.data(), request.size());
  grpc::ByteBuffer request_buffer(&slice, 1);

  // Corked: the request's head travels with its one message, and starting the call
  // completes nothing of its own.
  ctx.set_initial_metadata_corked(true);
  call->StartCall(nullptr);
  int pending = 0;
  call->WriteLast(request_buffer, grpc::WriteOptions(), tag(kWrite));
  ++pending;
  call->ReadInitialMetadata(tag(kHead));
  ++pending;
  // The limit covers the request and the reply's head only; reading the body is unbounded.
  grpc::Alarm head_timer;
  head_timer.Set(&cq, std::chrono::system_clock::now() + client.config().timeout, tag(kTimer));
  ++pending;
  bool timer_pending = true;

  bool timed_out = false;
  bool head_arrived = false;
  std::optional<GrpcStatus> sink_failure;
  grpc::ByteBuffer message;
  grpc::Status final_status;

  while (pending > 0 && cq.Next(&got, &ok)) {
    --pending;
    switch (static_cast<Tag>(reinterpret_cast<std::intptr_t>(got))) {
      case kWrite:
        break;  // a failed send shows in the final status
      case kTimer:
        timer_pending = false;
        // An alarm that fired just as the head arrived still reports ok; the head won.
        if (ok && !head_arrived) {
          timed_out = true;
          ctx.TryCancel();
        }
        break;
      case kHead:
        head_arrived = true;
        if (timer_pending) head_timer.Cancel();
        if (ok && !timed_out) call->Read(&message, tag(kRead));
        else call->Finish(&final_status, tag(kFinish));
        ++pending;
        break;
      case kRead:
        if (ok && !sink_failure) {
          sink_failure = sink(flatten(message));
          message.Clear();
          if (sink_failure) ctx.TryCancel();
          call->Read(&message, tag(kRead));
        } else {
          call->Finish(&final_status, tag(kFinish));
        }
        ++pending;
        break;
      case kFinish:
      case kState:
        break;
    }
  }
  if (timed_out) return {GrpcCode::Cancelled, "Timeout expired"};
  if (sink_failure) return *sink_failure;
  GrpcStatus status = from_grpc(final_status);
  mask_api_key(status.message, client.config().api_key);
  if (status.code == GrpcCode::Cancelled && options.canceller && options.canceller->cancelled()) {
    status.message = "Call cancelled";
  }
  return status;
}

namespace {

std::string method_path(const ServiceStub& stub, std::string_view method) {
  std::string path;
  path.reserve(stub.service.size() + method.size() + 2);
  path.append("/").append(stub.service).append("/").append(method);
  return path;
}

// One call that does not block: the same steps as invoke, driven by grpc's callbacks. It owns
// itself and goes once the call and the head timer (when armed) have both reported.
//
// The call starts at once, also on a channel that is not connected yet. grpc advances a connection
// only while something waits on it: a call waiting for its connection has grpc's callback threads
// poll for it, whereas checking the channel's state from an alarm polls nothing, and the
// connection then moves only when grpc's backup poller wakes (every 5 s). The waiting call also
// fails by itself when the connection cannot be made, and cancelling it ends the wait. Only the
// head timer waits for the connection, which a probe watches (see ReadyProbe).
class AsyncCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  AsyncCall(const SdkClient& client, const ServiceStub& stub, std::string_view method, std::string request,
            MessageSink sink, const CallOptions& options, std::function<void(GrpcStatus)> done)
      : client_(client), stub_(stub), path_(method_path(stub, method)), request_(std::move(request)),
        sink_(std::move(sink)), canceller_(options.canceller), done_(std::move(done)) {}

  void start() {
    if (const auto& key = client_.api_key_header()) ctx_.AddMetadata("x-api-key", *key);
    registration_.emplace(canceller_.get(), &ctx_);
    if (registration_->already_cancelled()) return end({GrpcCode::Cancelled, "Call cancelled"});
    begin();
  }

 private:
  // Between the call and a probe that may outlive it: the probe reaches the call only through
  // here, under the lock, and finds nullptr once the call has gone.
  struct ProbeLink {
    std::mutex mu;
    AsyncCall* call = nullptr;
  };

  // Checks the channel's state after short pauses (growing to 100 ms) until the connection is
  // ready, then arms the call's head timer; the limit so starts at most one pause late. It is no
  // part of the call's own count: the call goes without waiting for it, and the probe ends at its
  // next check.
  class ReadyProbe {
   public:
    explicit ReadyProbe(std::shared_ptr<ProbeLink> link) : link_(std::move(link)) {}
    void schedule() {
      // The alarm being replaced may be the one running this: grpc keeps it alive until its
      // callback returns.
      alarm_ = std::make_unique<grpc::Alarm>();
      alarm_->Set(std::chrono::system_clock::now() + pause_, [this](bool ok) { fired(ok); });
    }

   private:
    void fired(bool ok) {
      bool again = false;
      if (ok) {
        std::lock_guard lock(link_->mu);
        if (link_->call != nullptr) again = !link_->call->connection_settled();
      }
      if (!again) {
        delete this;
        return;
      }
      pause_ = std::min(pause_ * 2, std::chrono::milliseconds(100));
      schedule();
    }

    std::shared_ptr<ProbeLink> link_;
    std::unique_ptr<grpc::Alarm> alarm_;
    std::chrono::milliseconds pause_{1};
  };

  bool cancelled() const { return canceller_ && canceller_->cancelled(); }

  void begin() {
    const grpc::Slice slice(request_.data(), request_.size());
    grpc::ByteBuffer buffer(&slice, 1);
    request_buffer_.Swap(&buffer);
    request_.clear();
    // Corked: the request's head travels with its one message.
    ctx_.set_initial_metadata_corked(true);
    stub_.generic->PrepareBidiStreamingCall(&ctx_, path_, grpc::StubOptions(), this);
    {
      std::lock_guard lock(mu_);
      pending_ = 2;  // the call, and this start until it is through
    }
    // The limit covers the request and the reply's head only, from the moment the connection
    // takes the request; establishing the connection is not counted.
    const bool connected = client_.channel().GetState(false) == GRPC_CHANNEL_READY;
    if (connected) arm_head_timer();
    StartWriteLast(&request_buffer_, grpc::WriteOptions());
    StartCall();
    if (!connected) {
      probe_link_ = std::make_shared<ProbeLink>();
      probe_link_->call = this;
      (new ReadyProbe(probe_link_))->schedule();
    }
    release();
  }

  void arm_head_timer() {
    std::lock_guard lock(mu_);
    if (head_settled_ || timer_armed_) return;
    // Set under the lock, so whoever sees the head arrive after this cancels a timer that is set.
    timer_armed_ = true;
    ++pending_;
    head_timer_.Set(std::chrono::system_clock::now() + client_.config().timeout, [this](bool ok) { on_timer(ok); });
  }

  // For the probe (its link locked): true once nothing is left to watch, the head timer armed
  // if it is needed.
  bool connection_settled() {
    {
      std::lock_guard lock(mu_);
      if (head_settled_) return true;
    }
    if (client_.channel().GetState(false) != GRPC_CHANNEL_READY) return false;
    arm_head_timer();
    return true;
  }

  void on_timer(bool ok) {
    bool cancel = false;
    {
      std::lock_guard lock(mu_);
      // An alarm that fired just as the head arrived still reports ok; the head won.
      if (ok && !head_settled_) cancel = timed_out_ = true;
    }
    if (cancel) ctx_.TryCancel();
    release();
  }

  // The head arrived, or the call ended without one: no timer is armed after this.
  void settle_head(bool ok, bool* read) {
    bool armed = false;
    {
      std::lock_guard lock(mu_);
      head_settled_ = true;
      armed = timer_armed_;
      if (read != nullptr) *read = ok && !timed_out_;
    }
    if (armed) head_timer_.Cancel();
  }

  void OnReadInitialMetadataDone(bool ok) override {
    bool read = false;
    settle_head(ok, &read);
    if (read) StartRead(&message_);
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // the final status follows in OnDone
    std::optional<GrpcStatus> failure;
    if (!sink_failure_) {
      failure = sink_(flatten(message_));
      message_.Clear();
    }
    if (failure) {
      {
        std::lock_guard lock(mu_);
        sink_failure_ = std::move(failure);
      }
      ctx_.TryCancel();
    }
    StartRead(&message_);
  }

  void OnDone(const grpc::Status& s) override {
    settle_head(false, nullptr);
    registration_.reset();
    GrpcStatus status;
    {
      std::lock_guard lock(mu_);
      if (timed_out_) {
        status = {GrpcCode::Cancelled, "Timeout expired"};
      } else if (sink_failure_) {
        status = *sink_failure_;
      } else {
        status = from_grpc(s);
        mask_api_key(status.message, client_.config().api_key);
        if (status.code == GrpcCode::Cancelled && cancelled()) status.message = "Call cancelled";
      }
      outcome_ = std::move(status);
    }
    release();
  }

  // Ends before the call started.
  void end(GrpcStatus status) {
    registration_.reset();
    outcome_ = std::move(status);
    finish();
  }

  void release() {
    {
      std::lock_guard lock(mu_);
      if (--pending_ > 0) return;
    }
    finish();
  }

  void finish() {
    if (probe_link_) {
      std::lock_guard lock(probe_link_->mu);
      probe_link_->call = nullptr;
    }
    auto done = std::move(done_);
    GrpcStatus status = std::move(*outcome_);
    delete this;
    done(std::move(status));
  }

  const SdkClient& client_;
  ServiceStub stub_;
  std::string path_;
  std::string request_;
  MessageSink sink_;
  std::shared_ptr<CallCanceller> canceller_;
  std::function<void(GrpcStatus)> done_;

  grpc::ClientContext ctx_;
  std::optional<CallRegistration> registration_;
  grpc::ByteBuffer request_buffer_;
  grpc::ByteBuffer message_;
  grpc::Alarm head_timer_;
  std::shared_ptr<ProbeLink> probe_link_;

  std::mutex mu_;
  int pending_ = 0;
  bool head_settled_ = false;
  bool timer_armed_ = false;
  bool timed_out_ = false;
  std::optional<GrpcStatus> sink_failure_;
  std::optional<GrpcStatus> outcome_;
};

}  // namespace

void invoke_async(const SdkClient& client, const ServiceStub& stub, std::string_view method, std::string request,
                  MessageSink sink, const CallOptions& options, std::function<void(GrpcStatus)> done) {
  (new AsyncCall(client, stub, method, std::move(request), std::move(sink), options, std::move(done)))->start();
}

}  // namespace quorvane::sdk

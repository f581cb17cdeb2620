/*
 * Runs the SDK client against a scripted fake gRPC server and checks the results. Each test
 * scripts replies per method path, makes calls through the search, admin, context and
 * observability functions, then checks the recorded requests and headers, or the code and message
 * of the SdkError. The fixture resets the shared server before each test and builds clients from
 * its URL, and its helpers turn hex message lists and status codes into the JSON scripts the
 * server reads. Blocking calls and calls finished through a Deferred are compared case by case.
 * Raw loopback sockets, a held server and a fault server cover connecting, cancelling and
 * transport failures, and endpoint parsing is tested directly.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <thread>

#include "sdk/client/admin.h"
#include "sdk/client/context.h"
#include "sdk/client/endpoint.h"
#include "sdk/client/observability.h"
#include "sdk/client/search.h"
#include "sdk/fake_grpc_server.h"
#include "sdk/hex.h"
#include "support/eventually.h"

namespace quorvane::sdk {
namespace {

using nlohmann::json;
using testing::FakeGrpcServer;
using testing::hex;
using testing::unhex;
using namespace std::chrono_literals;

// Method paths used by many tests; the per-method case table builds its paths from the same
// "/quorvane.v1." prefix.
constexpr const char* kQuery = "/quorvane.v1.SearchService/Query";
constexpr const char* kDistill = "/quorvane.v1.ObservabilityService/GetCacheDistill";

class SdkClientTest : public ::testing::Test {
 protected:
  // The server is one process-wide instance, so without this reset the scripts and recorded calls
  // of an earlier test would show up in checks such as calls().empty().
  void SetUp() override { server().reset(); }

  static FakeGrpcServer& server() { return FakeGrpcServer::instance(); }

  // No key and a 30 s limit by default, the same default ThirtySecondLimitSlow reads back from
  // config(); if creation fails, the EXPECT records it before value() is taken.
  static std::shared_ptr<const SdkClient> client(std::optional<std::string> key = std::nullopt,
                                                 std::chrono::milliseconds timeout = 30s) {
    SdkConfig config = SdkConfig::create(server().url(), std::move(key));
    config.timeout = timeout;
    auto c = SdkClient::create(config);
    EXPECT_TRUE(c.ok());
    return c.value();
  }

  // script takes a list of replies for a path; this helper gives it a list of one.
  static void reply(std::string_view path, json r) { server().script(path, json::array({std::move(r)})); }
  // Each hex string goes through unhex and back through hex, so spaced input such as the one in
  // DecodesRepliesAndReportsDecodeFailures reaches the server in the form hex produces. A code of
  // 0 is the OK status, which maps to 200 below.
  static json messages(std::initializer_list<std::string_view> hexes, int code = 0, std::string details = "") {
    json m = json::array();
    for (auto h : hexes) m.push_back(hex(unhex(h)));
    return {{"messages", m}, {"code", code}, {"details", details}};
  }
};

template <class T>
std::string failure(const Result<T, SdkError>& r) {
  // Renders a result as "<code> <message>", e.g. "401 key <redacted> refused", or "<ok>" on
  // success so that a mismatch still prints something readable.
  return r.ok() ? "<ok>" : std::to_string(r.error().code) + " " + r.error().message;
}

// Each call on its path with its arguments in their fields; how values are encoded (defaults
// left out, lists, flags) is the wire tests' part.
TEST_F(SdkClientTest, SendsEachCallsRequestOnItsPath) {
  using Call = std::function<bool(const SdkClient&)>;
  struct Case {
    std::string method;  // "<Service>/<Method>"
    Call call;
    // Expected request body in hex; an empty string means an empty request message.
    std::string request;  // hex
  };
  // At 128 bytes the name's length no longer fits one varint byte, so the expected request carries
  // a two-byte length prefix before the name's hex.
  const std::string long_name(128, 'n');
  std::vector<Case> cases = {
      {"SearchService/Query", [](auto& c) { return search::query(c, "ab", 10).ok(); }, "0a026162100a"},
      {"SearchService/BatchQuery", [](auto& c) { return search::batch_query(c, {"", "a"}).ok(); }, "0a000a0161"},
      {"SearchService/FederatedQuery",
       [](auto& c) { return search::federated_query(c, "", {SearchResult{"x"}}, 0).ok(); }, "12030a0178"},
      {"SearchService/FederatedQuery", [](auto& c) { return search::federated_query(c, "q", {}, 5).ok(); },
       "0a01711805"},
      {"AdminService/CacheClear", [](auto& c) { return admin::cache_clear(c).ok(); }, ""},
      {"AdminService/CacheWarmup", [](auto& c) { return admin::cache_warmup(c, {"a", "", "a"}).ok(); },
       "0a01610a000a01611001"},
      {"AdminService/CacheWarmup", [](auto& c) { return admin::cache_warmup(c, {}).ok(); }, "1001"},
      {"AdminService/CacheEvict", [](auto& c) { return admin::cache_evict(c, "u1", 100, false).ok(); },
       "0a0275311064"},
      {"AdminService/CacheEvict", [](auto& c) { return admin::cache_evict(c, "", 300, true).ok(); }, "10ac021801"},
      {"AdminService/CacheIntegrity", [](auto& c) { return admin::cache_integrity(c).ok(); }, ""},
      {"AdminService/MetricsReset", [](auto& c) { return admin::metrics_reset(c).ok(); }, ""},
      {"AdminService/Reload", [](auto& c) { return admin::reload(c).ok(); }, ""},
      {"AdminService/Pause", [](auto& c) { return admin::pause(c).ok(); }, ""},
      {"AdminService/Resume", [](auto& c) { return admin::resume(c).ok(); }, ""},
      {"AdminService/ListAgents", [](auto& c) { return admin::list_agents(c).ok(); }, ""},
      {"AdminService/DeleteAgent", [](auto& c) { return admin::delete_agent(c, "ag").ok(); }, "0a026167"},
      {"AdminService/RotateKey", [](auto& c) { return admin::rotate_key(c, "", "k").ok(); }, "12016b"},
      {"AdminService/RotateKey", [](auto& c) { return admin::rotate_key(c, "a", "").ok(); }, "0a0161"},
      {"ContextService/ListContexts", [](auto& c) { return context::list_contexts(c).ok(); }, ""},
      {"ContextService/GetCurrentContext", [](auto& c) { return context::get_current_context(c).ok(); }, ""},
      {"ContextService/SwitchContext", [](auto& c) { return context::switch_context(c, " \xC3\xA9 ").ok(); },
       "0a0420c3a920"},
      {"ContextService/CreateContext", [&](auto& c) { return context::create_context(c, long_name).ok(); },
       "0a8001" + hex(long_name)},
      {"ContextService/GetContextStats", [](auto& c) { return context::get_context_stats(c, "").ok(); }, ""},
      {"ObservabilityService/GetStats", [](auto& c) { return observability::get_stats(c).ok(); }, ""},
      {"ObservabilityService/GetCircuitStatus", [](auto& c) { return observability::get_circuit_status(c).ok(); },
       ""},
      {"ObservabilityService/GetQueueStats", [](auto& c) { return observability::get_queue_stats(c).ok(); }, ""},
      {"ObservabilityService/GetClients", [](auto& c) { return observability::get_clients(c).ok(); }, ""},
      {"ObservabilityService/GetPoolStatus", [](auto& c) { return observability::get_pool_status(c).ok(); }, ""},
      {"ObservabilityService/GetCacheDistill",
       [](auto& c) { return observability::get_cache_distill(c, "a", 1, 5, true).ok(); }, "0a0161100118052001"},
  };
  // One client serves every case; the scripted reply for each path is set just before its call.
  auto c = client();
  for (const auto& tc : cases) {
    const std::string path = "/quorvane.v1." + tc.method;
    // An empty message is enough for each call to succeed, so the checks below look only at the
    // request side.
    reply(path, messages({""}));
    EXPECT_TRUE(tc.call(*c)) << tc.method;
    auto calls = server().calls();
    // Asserted so that back() below never runs on an empty list.
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().path, path);
    EXPECT_EQ(hex(calls.back().request), hex(unhex(tc.request))) << tc.method;
    // The configured limit is kept by the client itself, so even with the 30 s default the
    // recorded call carries no deadline.
    EXPECT_FALSE(calls.back().deadline) << "no deadline is sent";
  }
}

TEST_F(SdkClientTest, ApiKeyTravelsOnlyWhenItIsPrintableAscii) {
  struct Case {
    std::optional<std::string> key;
    std::optional<std::string> sent;
  } cases[] = {
      {"s3cret", "s3cret"},
      {"", ""},
      {std::nullopt, std::nullopt},
      {"a\tb", std::nullopt},           // the transport would abort on a TAB
      {"cl\xC3\xA9", std::nullopt},     // ... and on non-ASCII bytes
      {"a\nb", std::nullopt},
      {std::string("a\x7F"), std::nullopt},
  };
  // Reset per case because each case asserts exactly one recorded call.
  for (const auto& tc : cases) {
    server().reset();
    reply(kQuery, messages({""}));
    auto c = client(tc.key);
    ASSERT_TRUE(search::query(*c, "q", 1).ok());
    auto calls = server().calls();
    ASSERT_EQ(calls.size(), 1u);
    // The key is printed in hex so that the TAB, newline and DEL cases stay readable in a failure
    // message.
    EXPECT_EQ(calls[0].header("x-api-key"), tc.sent) << hex(tc.key.value_or("<none>"));
  }
}

// Every occurrence of the configured key in a status text is replaced by "<redacted>", on unary
// and streaming calls alike.
TEST_F(SdkClientTest, StatusTextsNeverCarryTheApiKey) {
  auto c = client("s3cret-key");
  // Status 16 maps to 401, as in the table in MapsServiceStatusesToHttpLikeCodes.
  reply(kQuery, messages({}, 16, "key s3cret-key refused; was s3cret-key"));
  EXPECT_EQ(failure(search::query(*c, "q", 1)), "401 key <redacted> refused; was <redacted>");
  // A streamed entry before the final status 7 does not save the call: it fails with 403 and the
  // key is masked there too.
  reply(kDistill, messages({"0a0171"}, 7, "s3cret-key"));
  EXPECT_EQ(failure(observability::get_cache_distill(*c, "", 0, 0, false)), "403 <redacted>");
  // Without a configured key nothing is touched; an empty key masks nothing.
  reply(kQuery, messages({}, 16, "s3cret-key"));
  // A client made with an empty key leaves the text exactly as sent.
  EXPECT_EQ(failure(search::query(*client(""), "q", 1)), "401 s3cret-key");
}

TEST_F(SdkClientTest, DecodesRepliesAndReportsDecodeFailures) {
  auto c = client();
  // results, cache_status, took_ms, generated_at, and unknown fields 9 and 15 in between
  reply(kQuery, messages({"0a0a 0a0161 150000803f 4801 1002 7a00 1805 2006"}));
  auto ok = search::query(*c, "q", 1);
  ASSERT_TRUE(ok.ok()) << failure(ok);
  ASSERT_EQ(ok->results.size(), 1u);
  EXPECT_EQ(ok->results[0].id, "a");
  EXPECT_EQ(ok->results[0].score, 1.0f);
  EXPECT_EQ(ok->cache_status, 2);
  EXPECT_EQ(ok->took_ms, 5u);
  EXPECT_EQ(ok->generated_at, 6u);

  // A reply with the wrong wire type for a field fails the call with 500; the message names the
  // innermost field first, then the field that holds it.
  reply(kQuery, messages({"0a021001"}));
  EXPECT_EQ(failure(search::query(*c, "q", 1)),
            "500 failed to decode Protobuf message: SearchResult.score: QueryResponse.results: "
            "invalid wire type: Varint (expected ThirtyTwoBit)");
  // The same happens on an admin call whose reply field has the wrong wire type.
  reply("/quorvane.v1.AdminService/MetricsReset", messages({"0801"}));
  EXPECT_EQ(failure(admin::metrics_reset(*c)),
            "500 failed to decode Protobuf message: MetricsResetResponse.status: "
            "invalid wire type: Varint (expected LengthDelimited)");
  // the client stays usable after a failure
  reply(kQuery, messages({""}));
  EXPECT_TRUE(search::query(*c, "q", 1).ok());
}

TEST_F(SdkClientTest, MapsServiceStatusesToHttpLikeCodes) {
  // Indexed by gRPC status code 0 to 16: 3 gives 400, 4 gives 504, 5 gives 404, 7 gives 403, 8
  // gives 429, 14 gives 503, 16 gives 401, 0 gives 200, and every other code gives 500.
  const std::uint16_t expected[] = {200, 500, 500, 400, 504, 404, 500, 403, 429, 500, 500, 500, 500, 500, 503, 500, 401};
  for (int code = 0; code <= 16; ++code) {
    EXPECT_EQ(SdkError::from_status({static_cast<GrpcCode>(code), "m"}).code, expected[code]) << code;
  }
  // A value past the known codes also falls to 500.
  EXPECT_EQ(SdkError::from_status({static_cast<GrpcCode>(17), "m"}).code, 500);

  auto c = client();
  // Starts at 1 because code 0 is OK and would not fail the call.
  for (int code = 1; code <= 16; ++code) {
    reply(kQuery, messages({}, code, "detail " + std::to_string(code)));
    auto r = search::query(*c, "q", 1);
    EXPECT_EQ(failure(r), std::to_string(expected[code]) + " detail " + std::to_string(code));
    // Each of these failures is of kind Status, with the server's details kept as the message.
    EXPECT_EQ(r.error().kind, SdkError::Kind::Status);
  }
  // a status after a message still fails the call
  reply(kQuery, messages({""}, 5, "gone"));
  EXPECT_EQ(failure(search::query(*c, "q", 1)), "404 gone");
}

// A unary reply with no message fails with 500, while a reply with two messages still succeeds;
// the expected took_ms of 1 pins down which message is used.
TEST_F(SdkClientTest, UnaryReplyWithoutOrWithSeveralMessages) {
  auto c = client();
  reply(kQuery, messages({}));
  EXPECT_EQ(failure(search::query(*c, "q", 1)), "500 Missing response message.");
  reply(kQuery, messages({"1801", "1802"}));
  auto two = search::query(*c, "q", 1);
  ASSERT_TRUE(two.ok()) << failure(two);
  EXPECT_EQ(two->took_ms, 1u);
}

// 4194304 bytes is 4 MiB; a message of exactly that size is accepted, and one byte more fails with
// 500 and a "larger than max" message.
TEST_F(SdkClientTest, ReceivedMessagesAreLimitedTo4MiB) {
  auto c = client();
  reply(kQuery, {{"fill", {15, 4194304}}});
  EXPECT_TRUE(search::query(*c, "q", 1).ok());
  reply(kQuery, {{"fill", {15, 4194305}}});
  auto over = search::query(*c, "q", 1);
  EXPECT_EQ(over.error().code, 500) << over.error().message;
  EXPECT_NE(over.error().message.find("larger than max"), std::string::npos) << over.error().message;

  // On the stream the limit holds per message: the scripted entry plus a full 4 MiB entry gives
  // two entries, and one byte more fails the whole call.
  reply(kDistill, {{"messages", {"0a0161"}}, {"fill", {6, 4194304}}});
  auto exact = observability::get_cache_distill(*c, "", 0, 0, false);
  ASSERT_TRUE(exact.ok()) << failure(exact);
  ASSERT_EQ(exact->size(), 2u);
  EXPECT_EQ((*exact)[1].response_json.size(), 4194304u - 5u);
  reply(kDistill, {{"messages", {"0a0161"}}, {"fill", {6, 4194305}}});
  EXPECT_EQ(observability::get_cache_distill(*c, "", 0, 0, false).error().code, 500);
}

// A streamed call yields either all its entries or a single failure; entries read before a bad
// message or a failing status are dropped.
TEST_F(SdkClientTest, DistillStreamIsAllEntriesOrNothing) {
  auto c = client();
  const std::string a = "0a0161", b = "0a0162", d = "0a0163";
  struct Case {
    const char* name;
    json reply;
    // "abc" means the three entries arrived in order, and an empty string is a successful call
    // with no entries.
    std::string outcome;  // entries' queries joined, or the failure
  } cases[] = {
      {"three entries", messages({a, b, d}), "abc"},
      {"empty stream", messages({}), ""},
      {"head first, then nothing", {{"send_head", true}}, ""},
      {"final status after entries", messages({a, b, d}, 7, "denied"), "403 denied"},
      {"final status without any entry", messages({}, 16, "no key"), "401 no key"},
      {"undecodable second entry", messages({a, "22020000", d}),
       "500 failed to decode Protobuf message: DistillEntry.cached_at_ms: invalid wire type: LengthDelimited "
       "(expected Varint)"},
      {"packed run of six bytes", messages({a, "42060000803f0000"}),
       "500 failed to decode Protobuf message: DistillEntry.embedding: buffer underflow"},
  };
  // The same client is reused, so each case also shows that the failure before it left the client
  // usable.
  for (const auto& tc : cases) {
    reply(kDistill, tc.reply);
    auto r = observability::get_cache_distill(*c, "", 0, 0, false);
    std::string got;
    if (r.ok()) {
      for (const auto& e : *r) got += e.query;
    } else {
      got = failure(r);
    }
    EXPECT_EQ(got, tc.outcome) << tc.name;
  }
}

// The limit bounds only the wait for the reply's head; once the head is in, the body may take
// longer.
TEST_F(SdkClientTest, TimeLimitCoversOnlyTheReplysHead) {
  // Wide enough that a head sent at once arrives in time on a busy machine; the body's gaps
  // are longer than the limit.
  auto c = client(std::nullopt, 1s);
  // The head comes 5 s late against a 1 s limit, so the call fails with 500 "Timeout expired".
  reply(kQuery, {{"head_delay", 5}});
  EXPECT_EQ(failure(search::query(*c, "q", 1)), "500 Timeout expired");
  EXPECT_FALSE(server().calls().back().deadline);

  // head at once, body later: no limit applies to the body
  reply(kQuery, {{"send_head", true}, {"gap", 1.5}, {"messages", {"1807"}}});
  auto slow_body = search::query(*c, "q", 1);
  ASSERT_TRUE(slow_body.ok()) << failure(slow_body);
  EXPECT_EQ(slow_body->took_ms, 7u);

  // Three entries with 0.5 s gaps take about 1.5 s in all, past the limit, and all three arrive.
  reply(kDistill, {{"send_head", true}, {"gap", 0.5}, {"messages", {"0a0161", "0a0162", "0a0163"}}});
  auto stream = observability::get_cache_distill(*c, "", 0, 0, false);
  ASSERT_TRUE(stream.ok()) << failure(stream);
  EXPECT_EQ(stream->size(), 3u);
}

TEST_F(SdkClientTest, ThirtySecondLimitSlow) {
  // Takes over 30 s, so setting QUORVANE_SKIP_SLOW skips it.
  if (std::getenv("QUORVANE_SKIP_SLOW") != nullptr) GTEST_SKIP() << "QUORVANE_SKIP_SLOW is set";
  auto c = client();
  EXPECT_EQ(c->config().timeout, 30s);
  // A head 33 s late exceeds the 30 s default; the elapsed-time check shows the call waited the
  // full limit before failing.
  reply(kQuery, {{"head_delay", 33}});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(failure(search::query(*c, "q", 1)), "500 Timeout expired");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30s);
}

TEST_F(SdkClientTest, CallsCanBeCancelledFromAnotherThread) {
  auto c = client();
  // A canceller fired before the call ends it at once, and nothing reaches the server.
  auto pre = std::make_shared<CallCanceller>();
  pre->cancel();
  EXPECT_EQ(failure(search::query(*c, "q", 1, {pre})), "500 Call cancelled");
  EXPECT_TRUE(server().calls().empty()) << "a cancelled call sends nothing";

  // The 20 s head delay holds the call open long enough to cancel it mid-call.
  reply(kQuery, {{"head_delay", 20}});
  auto canceller = std::make_shared<CallCanceller>();
  std::thread killer([&] {
    // Waits until the server has recorded the request, so the cancel lands while the call is
    // waiting on the head.
    EXPECT_TRUE(quorvane::testing::eventually([] { return !server().calls().empty(); }));
    canceller->cancel();
  });
  auto r = search::query(*c, "q", 1, {canceller});
  killer.join();
  EXPECT_EQ(failure(r), "500 Call cancelled");
}

// Sixteen threads use one shared client at once; sixteen replies are scripted so that each call
// gets one, and all sixteen must succeed.
TEST_F(SdkClientTest, ConcurrentCallsShareOneClient) {
  auto c = client();
  json replies = json::array();
  for (int i = 0; i < 16; ++i) replies.push_back(messages({"1801"}));
  server().script(kQuery, replies);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] { ok += search::query(*c, "q", 1).ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 16);
}

// An operation made through a Deferred: it returns at once; its result is waited for here.
template <class Op>
auto deferred(Op op, std::shared_ptr<CallCanceller> canceller = nullptr) {
  using R = std::invoke_result_t<Op&, const CallOptions&>;
  // The promise is shared so that the done callback keeps it alive whenever the result arrives.
  auto promise = std::make_shared<std::promise<R>>();
  auto got = promise->get_future();
  auto d = std::make_shared<Deferred>();
  // done receives the result type-erased; it is cast back to R, the type the operation returns,
  // and moved into the promise.
  d->done = [promise](std::shared_ptr<void> r) { promise->set_value(std::move(*static_cast<R*>(r.get()))); };
  (void)op(CallOptions{std::move(canceller), d});
  // Waits at most 20 s; ADD_FAILURE logs the failure first, then abort stops the process rather
  // than block forever.
  if (got.wait_for(20s) != std::future_status::ready) {
    ADD_FAILURE() << "a deferred call never completed";
    std::abort();  // never hang the suite
  }
  return got.get();
}

// Turns a result into comparable text: the failure text, "took <n>" for a query reply, or "entries
// " followed by the entries' queries, e.g. "entries abc".
template <class T>
std::string outcome(const Result<T, SdkError>& r) {
  if (!r.ok()) return failure(r);
  if constexpr (std::is_same_v<T, QueryResponse>) {
    return "took " + std::to_string(r->took_ms);
  } else {
    std::string got = "entries ";
    for (const auto& e : *r) got += e.query;
    return got;
  }
}

// Each case runs once blocking and once through a Deferred, and the two outcomes must match.
TEST_F(SdkClientTest, DeferredCallsEndAsBlockingOnesDo) {
  auto c = client("s3cret-key", 1s);
  const auto query = [&](const CallOptions& o) { return search::query(*c, "q", 1, o); };
  const auto distill = [&](const CallOptions& o) { return observability::get_cache_distill(*c, "", 0, 0, false, o); };
  struct Case {
    const char* name;
    bool stream;
    json reply;
    std::string outcome;
  } cases[] = {
      {"reply", false, messages({"1807"}), "took 7"},
      {"no reply message", false, messages({}), "500 Missing response message."},
      {"status quoting the key", false, messages({}, 7, "bad s3cret-key"), "403 bad <redacted>"},
      {"head too late", false, {{"head_delay", 5}}, "500 Timeout expired"},
      {"slow body after the head", false, {{"send_head", true}, {"gap", 1.5}, {"messages", {"1807"}}}, "took 7"},
      {"stream with gaps", true, {{"send_head", true}, {"gap", 0.4}, {"messages", {"0a0161", "0a0162", "0a0163"}}},
       "entries abc"},
      {"undecodable entry", true, messages({"0a0161", "22020000"}),
       "500 failed to decode Protobuf message: DistillEntry.cached_at_ms: invalid wire type: LengthDelimited "
       "(expected Varint)"},
  };
  for (const auto& tc : cases) {
    reply(tc.stream ? kDistill : kQuery, tc.reply);
    // The blocking outcome is taken first and checked against the table below.
    const std::string blocking = tc.stream ? outcome(distill({})) : outcome(query({}));
    // Scripted again so that the deferred call meets the same reply as the blocking one.
    reply(tc.stream ? kDistill : kQuery, tc.reply);
    const std::string got = tc.stream ? outcome(deferred(distill)) : outcome(deferred(query));
    EXPECT_EQ(blocking, tc.outcome) << tc.name;
    EXPECT_EQ(got, blocking) << tc.name;
  }
}

// A deferred stream can be cancelled before it starts, which sends nothing, or between two
// entries, which ends it without reading the rest.
TEST_F(SdkClientTest, DeferredCallsCanBeCancelledBeforeAndMidStream) {
  auto c = client();
  const auto distill = [&](const CallOptions& o) { return observability::get_cache_distill(*c, "", 0, 0, false, o); };
  auto pre = std::make_shared<CallCanceller>();
  pre->cancel();
  EXPECT_EQ(outcome(deferred(distill, pre)), "500 Call cancelled");
  EXPECT_TRUE(server().calls().empty()) << "a cancelled call sends nothing";

  // Four entries with 0.3 s gaps would take about 1.2 s to read in full.
  reply(kDistill, {{"send_head", true}, {"gap", 0.3}, {"messages", {"0a0161", "0a0162", "0a0163", "0a0164"}}});
  auto canceller = std::make_shared<CallCanceller>();
  std::thread killer([&] {
    EXPECT_TRUE(quorvane::testing::eventually([] { return !server().calls().empty(); }));
    // About 450 ms after the request is recorded falls after the first gap and before the second
    // entry arrives.
    std::this_thread::sleep_for(450ms);  // between the first and the second entry
    canceller->cancel();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(outcome(deferred(distill, canceller)), "500 Call cancelled");
  killer.join();
  // Finishing under 1 s shows the cancel cut the stream short instead of waiting for all four
  // entries.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the stream was not read to its end";
}

TEST_F(SdkClientTest, UnreachableServiceIsUnavailable) {
  // Binding to port 0 lets the kernel pick a free loopback port; getsockname reads it back, and
  // closing the socket leaves nothing listening there.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);  // nothing listens there now
  auto c = SdkClient::create(
      SdkConfig::create("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "s3cret-key"));
  ASSERT_TRUE(c.ok()) << "creating a client does not connect";
  auto r = search::query(**c, "q", 1);
  // A refused connection maps to 503, and the configured key does not appear in the message.
  EXPECT_EQ(r.error().code, 503);
  EXPECT_EQ(r.error().message.find("s3cret-key"), std::string::npos);
  // The same without blocking, on a client that never connected before.
  auto fresh = SdkClient::create(
      SdkConfig::create("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)), "s3cret-key"));
  // A second, fresh client so the deferred road also starts from a channel that never connected.
  auto d = deferred([&](const CallOptions& o) { return search::query(**fresh, "q", 1, o); });
  // Compares 0 when the call succeeded, so an unexpected success still shows in the failure
  // output.
  EXPECT_EQ(d.ok() ? 0 : d.error().code, 503) << outcome(d);
  EXPECT_EQ(outcome(d).find("s3cret-key"), std::string::npos);
}

// A listener on loopback that takes connections and never says a word: the client's
// connection stays unfinished (no HTTP/2 SETTINGS ever arrive).
class SilentListener {
 public:
  // Binds to port 0 on loopback so the kernel picks the port, then builds url_ from the port
  // getsockname reports; a failure is recorded but the constructor still finishes.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
    }
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  // Closes every accepted connection, then the listening socket.
  ~SilentListener() {
    for (int c : accepted_) ::close(c);
    ::close(fd_);
  }
  // Not copyable, since two copies would close the same descriptors twice.
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  const std::string& url() const { return url_; }
  // Waits (boundedly) for the next connection and keeps it open, silent.
  bool accept_one() {
    // Waits up to 10000 ms for a pending connection; false means none came or accept failed.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) return false;
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    // Kept open and never written to, so the client's connection hangs unfinished instead of being
    // refused.
    accepted_.push_back(c);
    return true;
  }

 private:
  // Listening socket, -1 until the constructor sets it.
  int fd_ = -1;
  std::string url_;
  std::vector<int> accepted_;
};

// Cancelling a call while its connection is still being made ends it at once, on both roads.
TEST(SdkConnecting, CancellingWhileTheConnectionHangsEndsTheCall) {
  // Runs once blocking and once through a Deferred, each with a new listener and client.
  for (const bool blocking : {true, false}) {
    SilentListener listener;
    auto c = SdkClient::create(SdkConfig::create(listener.url(), std::nullopt)).value();
    auto canceller = std::make_shared<CallCanceller>();
    std::thread killer([&] {
      // Once the connection is accepted the client is stuck waiting on the silent peer, and only
      // then is the cancel fired.
      EXPECT_TRUE(listener.accept_one()) << "the client never connected";
      canceller->cancel();
    });
    const auto query = [&](const CallOptions& o) { return search::query(*c, "q", 1, o); };
    const auto r = blocking ? query({canceller}) : deferred(query, canceller);
    killer.join();
    // Not noticed, the call would end by the transport's own connection time limit, with 503.
    EXPECT_EQ(outcome(r), "500 Call cancelled") << (blocking ? "blocking" : "deferred");
  }
}

// The time limit starts once the connection is made: a connection that takes longer than the
// limit to be made still gets a reply, on both roads, unary and streaming.
TEST(SdkConnecting, MakingTheConnectionIsNotCountedInTheTimeLimit) {
  // Covers all four combinations of blocking or deferred with unary or streaming.
  for (const bool blocking : {true, false}) {
    for (const bool stream : {false, true}) {
      SdkConfig config = SdkConfig::create(testing::held_server_url(), std::nullopt);
      config.timeout = 1s;  // the held server takes 1.5 s to finish each connection
      // Made inside the loop so that each combination pays the slow connection again.
      auto c = SdkClient::create(config).value();  // a fresh client: its own new connection
      const auto query = [&](const CallOptions& o) { return search::query(*c, "ok", 1, o); };
      const auto distill = [&](const CallOptions& o) {
        return observability::get_cache_distill(*c, "ok", 0, 0, false, o);
      };
      const std::string got = stream ? outcome(blocking ? distill({}) : deferred(distill))
                                     : outcome(blocking ? query({}) : deferred(query));
      // The held server's replies carry no entries and a took_ms of 0, which outcome prints as
      // "entries " and "took 0".
      EXPECT_EQ(got, stream ? "entries " : "took 0") << (blocking ? "blocking " : "deferred ") << stream;
    }
  }
}

// An https URL on a plain-HTTP/2 server fails with 503, and the server records no request.
TEST_F(SdkClientTest, HttpsEndpointsSpeakTlsOnly) {
  // The test service speaks plain HTTP/2, so a TLS client cannot reach it: the key never
  // leaves the client in clear.
  std::string url = server().url();
  // Turns the leading "http" into "https", keeping host and port.
  url.replace(0, 4, "https");
  reply(kQuery, messages({""}));
  auto c = SdkClient::create(SdkConfig::create(url, "s3cret-key"));
  ASSERT_TRUE(c.ok());
  auto r = search::query(**c, "q", 1);
  EXPECT_EQ(r.ok() ? 0 : r.error().code, 503);
  EXPECT_TRUE(server().calls().empty());
}

// Only http and https URLs, or a bare host:port, are accepted. The scheme is matched regardless of
// case, a missing port becomes 80 or 443, and any user info or path is dropped from the target.
TEST(SdkEndpoint, AcceptsHttpAndHttpsUrlsOnly) {
  struct Case {
    const char* url;
    const char* target;  // nullptr: refused with "invalid URI"
    bool tls;
  } cases[] = {
      {"http://127.0.0.1:9999", "dns:///127.0.0.1:9999", false},
      {"https://example.com", "dns:///example.com:443", true},
      {"HTTP://host", "dns:///host:80", false},
      {"http://[::1]:50051/", "dns:///[::1]:50051", false},
      {"http://user:pw@host:1/path", "dns:///host:1", false},
      {"127.0.0.1:7", "dns:///127.0.0.1:7", false},
      {"http://bad host:1", nullptr, false},
      {"", nullptr, false},
      {"ftp://host:1", nullptr, false},
      {"http://:80", nullptr, false},
      {"http://host:99999", nullptr, false},
      {"http://host:", nullptr, false},
      {"http://h\xC3\xA9:1", nullptr, false},
  };
  for (const auto& tc : cases) {
    auto ep = parse_endpoint(tc.url);
    if (tc.target == nullptr) {
      EXPECT_FALSE(ep.ok()) << tc.url;
      // A URL that parse_endpoint refuses also makes client creation fail, with kind Connection
      // and the same message.
      auto c = SdkClient::create(SdkConfig::create(tc.url, std::nullopt));
      ASSERT_FALSE(c.ok()) << tc.url;
      EXPECT_EQ(c.error().kind, SdkError::Kind::Connection);
      EXPECT_EQ(c.error().message, "invalid endpoint: invalid URI");
    } else {
      ASSERT_TRUE(ep.ok()) << tc.url;
      EXPECT_EQ(ep->target, tc.target);
      EXPECT_EQ(ep->tls, tc.tls) << tc.url;
    }
  }
}

}  // namespace
}  // namespace quorvane::sdk

namespace quorvane::sdk {
namespace {

// Replies no gRPC server sends, from a raw HTTP/2 server; the fault is named by the
// request's text.
TEST(SdkTransportFaults, BrokenRepliesFailTheCall) {
  // Each case sends a fault name as the request text, and the raw server picks its broken reply
  // from it; 0 means success, any other number is the expected error code.
  struct Case {
    const char* fault;
    int code;  // 0: the call succeeds
  } cases[] = {
      {"ok", 0},
      {"nostatus", 500},  // body ends without a final status: UNKNOWN
      // Status OK after a final message cut short (in its body, in its length prefix): the
      // gRPC library drops the cut message without an error or any other sign, so only whole
      // messages arrive and the reply reads as complete.
      {"partial", 0},
      {"partialprefix", 0},
      {"reset", 503},     // connection closed after three messages
      {"http404", 500},   // not a gRPC answer: UNIMPLEMENTED by the HTTP status mapping
      {"http503", 503},   // UNAVAILABLE
      {"gzip", 500},      // a compressed reply is refused, not decoded
  };
  for (const auto& tc : cases) {
    // A channel of its own per case: a call made while the connection the case before broke is
    // still closing would fail for that instead.
    auto c = SdkClient::create(SdkConfig::create(testing::fault_server_url(), std::nullopt)).value();
    // Each case runs blocking and deferred on the same client, unary and streaming, and all four
    // must give the same code.
    for (const bool blocking : {true, false}) {
      const auto query = [&](const CallOptions& o) { return search::query(*c, tc.fault, 0, o); };
      const auto distill = [&](const CallOptions& o) {
        return observability::get_cache_distill(*c, tc.fault, 0, 0, false, o);
      };
      const char* road = blocking ? " (blocking): " : " (deferred): ";
      auto q = blocking ? query({}) : deferred(query);
      EXPECT_EQ(q.ok() ? 0 : q.error().code, tc.code) << tc.fault << road << outcome(q);
      auto d = blocking ? distill({}) : deferred(distill);
      EXPECT_EQ(d.ok() ? 0 : d.error().code, tc.code) << tc.fault << road << outcome(d);
      // A successful stream holds exactly one entry, including the cut-short cases, where only
      // whole messages are kept.
      if (d.ok()) {
        EXPECT_EQ(d->size(), 1u);
      }
    }
  }
}

}  // namespace
}  // namespace quorvane::sdk

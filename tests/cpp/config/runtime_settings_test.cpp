/*
 * Tests the [proxy] runtime sub-tables (pool, circuit breaker, socket tuning, peer and cdc): the
 * messages produced when loading them, and the defaults their readers supply. It also covers the
 * helpers change_bus_enabled, derive_node_id and resolve_shared_secret, and checks that printing a
 * PeerConfig hides its shared secret.
 */
#include <gtest/gtest.h>

#include "load_outcome.h"

#include <cstdlib>
#include <sstream>
#include <string>

#include "config/load.h"
#include "config/peer_config.h"
#include "config/pool_breaker_config.h"
#include "config/socket_tuning_config.h"


namespace quorvane::config {
namespace {

// Judging by the cases, load_outcome returns "<ok>" or the loader's message. Reader errors arrive
// without the "Config validation error:" prefix, and validation errors carry it.
const auto outcome = testing::load_outcome;

// Each breaker case zeroes two fields, which shows that failure_threshold, success_threshold,
// open_duration_secs and failure_window_secs are checked in that order. The unknown key timeout is
// ignored. Readers refuse 2^32 and -1 before any check runs. The pool range is 1..=10000, and
// max_queue_size 0 passes. listen_backlog is capped at 65535, while defer_accept_secs is a signed
// i32. buffer_size must be 1..=1048576, and the u64 maximum is reported in full.
TEST(RuntimeSettings, LoadingMessages) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "<ok>"},
      {"[proxy.circuit_breaker]\nfailure_threshold = 0\nsuccess_threshold = 0\n",
       "Config validation error: circuit_breaker.failure_threshold must be > 0"},
      {"[proxy.circuit_breaker]\nsuccess_threshold = 0\nopen_duration_secs = 0\n",
       "Config validation error: circuit_breaker.success_threshold must be > 0"},
      {"[proxy.circuit_breaker]\nopen_duration_secs = 0\nfailure_window_secs = 0\n",
       "Config validation error: circuit_breaker.open_duration_secs must be > 0"},
      {"[proxy.circuit_breaker]\nfailure_window_secs = 0\n",
       "Config validation error: circuit_breaker.failure_window_secs must be > 0"},
      {"[proxy.circuit_breaker]\ntimeout = 0\n", "<ok>"},
      {"[proxy.circuit_breaker]\nfailure_threshold = 4294967296\n",
       "invalid value: integer `4294967296`, expected u32"},
      {"[proxy.pool]\nmax_connections = 0\n",
       "Config validation error: proxy.pool.max_connections must be 1..=10000, got 0"},
      {"[proxy.pool]\nmax_connections = 10001\n",
       "Config validation error: proxy.pool.max_connections must be 1..=10000, got 10001"},
      {"[proxy.pool]\nmax_connections = 10000\nmax_queue_size = 0\n", "<ok>"},
      {"[proxy.pool]\nfair_queueing = 1\n", "invalid type: integer `1`, expected a boolean"},
      {"[proxy]\npool = 5\n", "invalid type: integer `5`, expected struct ConnectionPoolConfig"},
      {"[proxy]\ncircuit_breaker = \"x\"\n", "invalid type: string \"x\", expected struct ProxyCircuitBreakerConfig"},
      {"[proxy]\ncdc = true\n", "invalid type: boolean `true`, expected struct CdcConfig"},
      {"[proxy]\npeer = 1.5\n", "invalid type: floating point `1.5`, expected struct PeerConfig"},
      {"[proxy]\nsocket_tuning = 0\n", "invalid type: integer `0`, expected struct SocketTuningConfig"},
      {"[proxy.socket_tuning]\nlisten_backlog = 65536\n",
       "Config validation error: proxy.socket_tuning.listen_backlog must be <= 65535, got 65536"},
      {"[proxy.socket_tuning]\nlisten_backlog = -1\n", "invalid value: integer `-1`, expected u32"},
      {"[proxy.socket_tuning]\ndefer_accept_secs = -5\n", "<ok>"},
      {"[proxy.socket_tuning]\ndefer_accept_secs = 2147483648\n",
       "invalid value: integer `2147483648`, expected i32"},
      {"[proxy.peer]\npeers = \"a\"\n", "invalid type: string \"a\", expected a sequence"},
      {"[proxy.peer]\npeers = [\"a\", 1]\n", "invalid type: integer `1`, expected a string"},
      {"[proxy.peer]\npeers = []\nready_threshold = 1\nnode_id = \"\"\n", "<ok>"},
      {"[proxy.cdc]\nbuffer_size = 0\n", "Config validation error: cdc.buffer_size must be > 0"},
      {"[proxy.cdc]\nbuffer_size = 1048577\n",
       "Config validation error: cdc.buffer_size must be <= 1048576, got 1048577"},
      {"[proxy.cdc]\nbuffer_size = 18446744073709551615\n",
       "Config validation error: cdc.buffer_size must be <= 1048576, got 18446744073709551615"},
      {"[proxy.cdc]\nbuffer_size = 1048576\nenabled = false\n", "<ok>"},
      {"[proxy.cdc]\nbuffer_size = -1\n", "invalid value: integer `-1`, expected usize"},
      // order: [proxy] key checks, then the breaker, then the bus size
      {"[proxy.pool]\nmax_connections = 0\n[proxy.circuit_breaker]\nfailure_threshold = 0\n",
       "Config validation error: proxy.pool.max_connections must be 1..=10000, got 0"},
      {"[proxy.cdc]\nbuffer_size = 0\n[proxy.circuit_breaker]\nsuccess_threshold = 0\n",
       "Config validation error: circuit_breaker.success_threshold must be > 0"},
      {"[proxy.pool]\nmax_connections = 0\n[proxy.socket_tuning]\nlisten_backlog = 70000\n",
       "Config validation error: proxy.pool.max_connections must be 1..=10000, got 0"},
  };
  // The whole input is printed whenever a message differs.
  for (const auto& [text, message] : cases) EXPECT_EQ(outcome(text), message) << text;
}

TEST(RuntimeSettings, ReaderDefaultsAndValues) {
  auto empty = load_config_text("");
  ASSERT_TRUE(empty.ok());
  const ProxyConfig& p = empty.value().file.proxy;
  // The aggregate initializers list each reader default in field order. An empty file still yields
  // every sub-table.
  EXPECT_EQ(p.pool, (ConnectionPoolConfig{100, 500, 30000, 90000, true}));
  EXPECT_EQ(p.circuit_breaker, (ProxyCircuitBreakerConfig{25, 2, 30, 60}));
  EXPECT_EQ(p.socket_tuning, (SocketTuningConfig{true, 60, 15, 5, 4096, std::nullopt, std::nullopt, 5, 30000, true,
                                                 90, 32}));
  EXPECT_EQ(p.cdc, CdcConfig{});
  EXPECT_EQ(p.peer, PeerConfig{});
  // For the default cdc record, effective_buffer_size gives 10000.
  EXPECT_EQ(p.cdc.effective_buffer_size(), 10000u);

  // The inline table sets only failure_threshold, so the other breaker fields keep their defaults.
  // cdc uses the array form, filling enabled and then the buffer size. A send_buffer_size of 0 is
  // accepted.
  auto set = load_config_text(
      "[proxy]\ncircuit_breaker = { failure_threshold = 10 }\ncdc = [true, 64]\n"
      "[proxy.peer]\nready_threshold = 1\npeers = [\"p1\", \"p2\"]\n"
      "[proxy.socket_tuning]\nsend_buffer_size = 0\ndefer_accept_secs = -5\n");
  ASSERT_TRUE(set.ok()) << set.error().text();
  const ProxyConfig& q = set.value().file.proxy;
  EXPECT_EQ(q.circuit_breaker, (ProxyCircuitBreakerConfig{10, 2, 30, 60}));
  EXPECT_EQ(q.cdc.enabled, true);
  EXPECT_EQ(q.cdc.effective_buffer_size(), 64u);
  EXPECT_EQ(q.peer.ready_threshold, 1.0);
  EXPECT_EQ(q.peer.peers, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(q.socket_tuning.send_buffer_size, 0u);
  EXPECT_EQ(q.socket_tuning.defer_accept_secs, -5);
  // The effective record carries the same cdc settings as the file's [proxy].
  EXPECT_EQ(set.value().effective.cdc, q.cdc);

  // with_max_connections changes only the first field and leaves the rest at the pool defaults.
  EXPECT_EQ(ConnectionPoolConfig::with_max_connections(7), (ConnectionPoolConfig{7, 500, 30000, 90000, true}));
}

TEST(RuntimeSettings, ChangeBusSwitchesAndNodeId) {
  struct Bus {
    std::optional<bool> cdc, peer;
    bool built;
  };
  // The bus is built when either cdc or peer is explicitly true. Unset counts the same as false.
  for (const Bus& b : {Bus{std::nullopt, std::nullopt, false}, Bus{false, std::nullopt, false},
                       Bus{true, std::nullopt, true}, Bus{std::nullopt, true, true}, Bus{false, false, false}}) {
    CdcConfig cdc;
    PeerConfig peer;
    cdc.enabled = b.cdc;
    peer.enabled = b.peer;
    EXPECT_EQ(change_bus_enabled(cdc, peer), b.built);
  }

  struct Id {
    std::optional<std::string> node_id;
    const char* hostname;
    std::string expected;
  };
  // An explicit node_id wins, even when empty. Otherwise the hostname is used, and an empty
  // hostname gives "". A null hostname, or the \xff hostname, falls back to "node-" followed by
  // the number passed (4242 here).
  const Id ids[] = {
      {"n1", "host", "n1"},    {"", "host", ""},          {std::nullopt, "host", "host"},
      {std::nullopt, "", ""},  {std::nullopt, nullptr, "node-4242"},
      {std::nullopt, "\xff", "node-4242"},
  };
  for (const auto& id : ids) {
    PeerConfig peer;
    peer.node_id = id.node_id;
    EXPECT_EQ(derive_node_id(peer, id.hostname, 4242), id.expected);
  }
}

// Setting one variable and unsetting the other makes the substituted case and the undefined case
// deterministic.
TEST(RuntimeSettings, SharedSecretIsResolvedButNeverShown) {
  ::setenv("QV_PEER_SECRET_FOR_TEST", "from-env", 1);
  ::unsetenv("QV_PEER_SECRET_UNSET");
  struct Case {
    std::string written;
    bool ok;
    std::string out;
  };
  // Surrounding whitespace is trimmed, including U+3000, so a value of spaces alone is refused as
  // empty. A ${NAME} reference is replaced by that variable's value. An undefined reference is
  // refused with its name in the message, after trimming.
  const Case cases[] = {
      {"  hunter2\t", true, "hunter2"},
      {"${QV_PEER_SECRET_FOR_TEST}", true, "from-env"},
      {" \u3000 ", false, "peer.shared_secret must not be empty when set"},
      {" ${QV_PEER_SECRET_UNSET} ", false, "peer.shared_secret references undefined env var: ${QV_PEER_SECRET_UNSET}"},
  };
  for (const auto& c : cases) {
    auto r = resolve_shared_secret(c.written);
    ASSERT_EQ(r.ok(), c.ok) << c.written;
    EXPECT_EQ(c.ok ? r.value() : r.error(), c.out);
  }

  PeerConfig peer;
  peer.node_id = "n";
  peer.shared_secret = "hunter2";
  std::ostringstream os;
  // Streaming a PeerConfig prints shared_secret=<redacted> in place of the value.
  os << peer;
  EXPECT_EQ(os.str().find("hunter2"), std::string::npos) << os.str();
  EXPECT_NE(os.str().find("shared_secret=<redacted>"), std::string::npos) << os.str();
}

}  // namespace
}  // namespace quorvane::config

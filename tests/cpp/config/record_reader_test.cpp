/*
 * Tests the read:: value readers that turn parsed toml::Value trees into typed fields and records,
 * along with the messages they give when they refuse a value. Inputs are built directly with the
 * value_builder helpers (Int, UInt, Flt, Str, Bool, Tbl, Arr, Date), so no TOML text is parsed.
 * The scalar cases cover type versus value errors, integers wider than 64 bits, escaping inside
 * messages, and overflow flags. The record cases cover key visiting order, unknown keys, required
 * fields, second key names and the array form, whose elements fill fields in order.
 */
#include "config/record_reader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "config/packages.h"
#include "config/server_config.h"
#include "config/upstream_config.h"
#include "config/value_builder.h"

namespace quorvane::config {
namespace {

using namespace testing;

// Accepts any reader callable and returns "<ok>" or the bare error message, without the key path.
template <class R>
std::string failure(R reader, const toml::Value& v) {
  auto r = reader(v);
  return r.ok() ? std::string("<ok>") : r.error().message;
}

// A wrong kind is reported as "invalid type", and an integer out of range for its target as
// "invalid value". The cases labelled 2^64 and -2^64 are reported as "invalid type" with "as u128"
// or "as i128", even for u64 and f64. Tables and dates are both described as "map".
TEST(RecordReaderScalars, MessagesOfRefusedValues) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* message;
  };
  const Case cases[] = {
      {"text given integer", [] { return failure(read::text, Int(8080)); },
       "invalid type: integer `8080`, expected a string"},
      {"bool given 1", [] { return failure(read::boolean, Int(1)); }, "invalid type: integer `1`, expected a boolean"},
      {"bool given \"true\"", [] { return failure(read::boolean, Str("true")); },
       "invalid type: string \"true\", expected a boolean"},
      {"u32 given -1", [] { return failure(read::u32, Int(-1)); }, "invalid value: integer `-1`, expected u32"},
      {"u32 given 2^32", [] { return failure(read::u32, Int(4294967296)); },
       "invalid value: integer `4294967296`, expected u32"},
      {"u32 given 1.5", [] { return failure(read::u32, Flt(1.5)); },
       "invalid type: floating point `1.5`, expected u32"},
      {"u32 given \"5\"", [] { return failure(read::u32, Str("5")); }, "invalid type: string \"5\", expected u32"},
      {"u64 given -1", [] { return failure(read::u64, Int(-1)); }, "invalid value: integer `-1`, expected u64"},
      {"usize given 2.0", [] { return failure(read::usize, Flt(2.0)); },
       "invalid type: floating point `2.0`, expected usize"},
      {"u64 given 2^64", [] { return failure(read::u64, UInt(0, 1)); },
       "invalid type: integer `18446744073709551616` as u128, expected u64"},
      {"f64 given -2^64", [] { return failure(read::f64, UInt(0, 1, true)); },
       "invalid type: integer `-18446744073709551616` as i128, expected f64"},
      {"i32 given 2^31", [] { return failure(read::i32, Int(2147483648)); },
       "invalid value: integer `2147483648`, expected i32"},
      {"i32 given 2^63", [] { return failure(read::i32, UInt(9223372036854775808ULL)); },
       "invalid value: integer `9223372036854775808`, expected i32"},
      {"f32 given bool", [] { return failure(read::f32, Bool(true)); }, "invalid type: boolean `true`, expected f32"},
      {"text given table", [] { return failure(read::text, Tbl({})); }, "invalid type: map, expected a string"},
      {"text given date", [] { return failure(read::text, Date()); }, "invalid type: map, expected a string"},
      {"list given text", [] { return failure(read::list(read::text), Str("a")); },
       "invalid type: string \"a\", expected a sequence"},
      {"map given list", [] { return failure(read::map(read::text), Arr({})); },
       "invalid type: sequence, expected a map"},
      {"text escapes", [] { return failure(read::u32, Str("a\"b\\c\n\t\x01")); },
       "invalid type: string \"a\\\"b\\\\c\\n\\t\\u{1}\", expected u32"},
      // Separators other than the blank, format characters and combining marks show as escapes;
      // other non-ASCII text shows as itself.
      {"unicode escapes", [] { return failure(read::u32, Str("\u00e9 \u00a0e\u0301\u00ad\u2028\u0085")); },
       "invalid type: string \"\u00e9 \\u{a0}e\\u{301}\\u{ad}\\u{2028}\\u{85}\", expected u32"},
      {"float 1e20", [] { return failure(read::text, Flt(1e20)); },
       "invalid type: floating point `100000000000000000000.0`, expected a string"},
      {"float nan", [] { return failure(read::text, Flt(std::nan(""))); },
       "invalid type: floating point `NaN`, expected a string"},
      {"overflowed float", [] { return failure(read::text, Flt(INFINITY, true)); }, "floating-point number overflowed"},
      {"overflowed integer", [] {
         // Sets the overflow flag on an otherwise valid Int(1), so the flag alone produces the
         // message.
         auto v = Int(1);
         v.integer.overflowed = true;
         return failure(read::f64, v);
       },
       "integer number overflowed"},
      {"any given u64", [] { return failure(read::any, Tbl({{"a", Arr({UInt(18446744073709551615ULL)})}})); },
       "u64 value was too large"},
      {"any given u128", [] { return failure(read::any, UInt(0, 1)); },
       "invalid type: integer `18446744073709551616` as u128, expected any valid TOML value"},
  };
  // The cases run lazily through std::function, so each failure is labelled by its what text.
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.message) << c.what;
}

// Integers widen to floats. The u64 maximum converts to a double, and both sides of that
// comparison round to the same value. f32 narrows 0.1 to 0.1f. The extreme ends of i32 and u32 are
// accepted.
TEST(RecordReaderScalars, AcceptedConversions) {
  EXPECT_EQ(read::f32(Int(1)).value(), 1.0f);
  EXPECT_EQ(read::f64(UInt(18446744073709551615ULL)).value(), 18446744073709551615.0);
  EXPECT_EQ(read::f32(Flt(0.1)).value(), 0.1f);
  EXPECT_EQ(read::u64(UInt(18446744073709551615ULL)).value(), 18446744073709551615ULL);
  EXPECT_EQ(read::i32(Int(-2147483648)).value(), -2147483648);
  EXPECT_EQ(read::u32(Int(4294967295)).value(), 4294967295u);
}

TEST(RecordReaderRecords, TableForm) {
  // Keys are visited in ascending byte order: the fault under http_listen wins over listen's.
  auto r = ServerConfig::deserialize(Tbl({{"listen", Int(1)}, {"http_listen", Bool(false)}}));
  ASSERT_FALSE(r.ok());
  // Both keys are wrong, but only the first one visited is reported.
  EXPECT_EQ(r.error().message, "invalid type: boolean `false`, expected a string");
  // key_path names the key whose value failed, relative to the record being read.
  EXPECT_EQ(r.error().key_path, std::vector<std::string>{"http_listen"});

  // Unknown keys (including a capitalised known one) are ignored but walked for overflow.
  auto ok = ServerConfig::deserialize(Tbl({{"Listen", Int(1)}, {"listen", Str("a")}, {"x", Tbl({{"y", Arr({})}})}}));
  ASSERT_TRUE(ok.ok());
  // Key matching is case-sensitive, so "Listen" is treated as unknown and the value under "listen"
  // is kept.
  EXPECT_EQ(ok->listen, "a");
  auto over = ServerConfig::deserialize(Tbl({{"x", Tbl({{"y", Arr({Flt(INFINITY, true)})}})}}));
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message, "floating-point number overflowed");
  // The nested path lists table keys only. The array element that overflowed adds no index.
  EXPECT_EQ(over.error().key_path, (std::vector<std::string>{"x", "y"}));

  // A date in place of a record reads as a table with no key of ours.
  EXPECT_TRUE(ServerConfig::deserialize(Date()).ok());
  // A value that is neither a table nor an array is refused, naming the expected struct.
  EXPECT_EQ(ServerConfig::deserialize(Int(3)).error().message,
            "invalid type: integer `3`, expected struct ServerConfig");
}

TEST(RecordReaderRecords, RequiredSecondNamesAndArrayForm) {
  struct Case {
    const char* what;
    std::function<std::string()> run;
    const char* message;
  };
  auto pkg = [](toml::Value v) { return failure(read::record<PackageEntry>, v); };
  auto res = [](toml::Value v) { return failure(read::record<UpstreamResourceConfig>, v); };
  auto ep = [](toml::Value v) { return failure(read::record<UpstreamEndpointConfig>, v); };
  // The array form must match the record's full field count: 2 for PackageEntry and 21 for
  // UpstreamEndpointConfig. A second name given alongside the first is reported as a duplicate
  // under the first name. An empty array reads as a resource with nothing set. With both required
  // fields missing, id is reported first, and a date likewise fails on id.
  const Case cases[] = {
      {"missing git", [&] { return pkg(Tbl({{"tag", Str("v1")}})); }, "missing field `git`"},
      {"package as array of one", [&] { return pkg(Arr({Str("g")})); },
       "invalid length 1, expected struct PackageEntry with 2 elements"},
      {"package as array of two", [&] { return pkg(Arr({Str("g"), Str("t")})); }, "<ok>"},
      {"type and upstream_type", [&] { return res(Tbl({{"type", Str("a")}, {"upstream_type", Str("b")}})); },
       "duplicate field `type`"},
      {"index and collection", [&] { return res(Tbl({{"index", Str("a")}, {"collection", Str("b")}})); },
       "duplicate field `index`"},
      {"resource as empty array", [&] { return res(Arr({})); }, "<ok>"},
      {"endpoint missing both", [&] { return ep(Tbl({})); }, "missing field `id`"},
      {"endpoint missing url", [&] { return ep(Tbl({{"id", Str("a")}})); }, "missing field `url`"},
      {"endpoint date", [&] { return ep(Date()); }, "missing field `id`"},
      {"endpoint array of one", [&] { return ep(Arr({Str("a")})); },
       "invalid length 1, expected struct UpstreamEndpointConfig with 21 elements"},
      {"endpoint weight -1", [&] { return ep(Tbl({{"id", Str("a")}, {"url", Str("u")}, {"weight", Int(-1)}})); },
       "invalid value: integer `-1`, expected u32"},
      {"endpoint string", [&] { return ep(Str("x")); },
       "invalid type: string \"x\", expected struct UpstreamEndpointConfig"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.run(), c.message) << c.what;

  // In the array form the elements fill fields in declaration order: the first becomes listen and
  // the second http_listen. The third element, an integer, is also accepted.
  auto s = ServerConfig::deserialize(Arr({Str("a"), Str("b"), Int(7)}));
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->listen, "a");
  EXPECT_EQ(s->http_listen, "b");
  // The second names upstream_type and collection are read into type and index.
  auto r = UpstreamResourceConfig::deserialize(Tbl({{"upstream_type", Str("qdrant")}, {"collection", Str("c")}}));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->type, "qdrant");
  EXPECT_EQ(r->index, "c");
}

}  // namespace
}  // namespace quorvane::config

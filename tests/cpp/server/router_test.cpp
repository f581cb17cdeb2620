// The router's matching and conventions, and the embedded dashboard's lookup rules; none of these
// paths reaches a handler that reads the state.
#include "proxy/server/router.h"

#include <gtest/gtest.h>

#include "proxy/server/web_ui.h"

namespace quorvane::server {
namespace {

// The expected list fixes both the number of routes and the order build_router registers them in,
// so adding, removing or reordering a route fails here until this list is changed to match; each
// fixed path comes before the pattern it could overlap, as "/dashboard" before
// "/dashboard/{*path}".
TEST(Router, TwentyTwoRoutesInRegistrationOrder) {
  const auto router = build_router();
  std::vector<std::string_view> paths;
  for (const auto& r : router.routes()) paths.push_back(r.pattern);
  const std::vector<std::string_view> want = {
      "/health", "/ready", "/pool", "/metrics/prometheus", "/peer/status", "/debug/runtime", "/debug/runtime/dump",
      "/stats", "/stats/queries", "/metrics", "/audit", "/circuit", "/queue", "/clients", "/cache/integrity",
      "/cache/upstreams", "/cache/entries", "/contexts", "/contexts/current", "/contexts/{id}/stats", "/dashboard",
      "/dashboard/{*path}"};
  EXPECT_EQ(paths, want);
}

TEST(Router, ConventionsBeforeAnyHandler) {
  const auto router = build_router();
  // A default AppState is passed on purpose: it works only because every case below is settled by
  // matching or decoding, and a case that reached a handler would read empty state.
  const AppState none;
  struct Case {
    const char *method, *target;
    unsigned status;
    std::string_view body, allow;
  };
  // Matching is exact and case-sensitive, so a trailing slash, the bare root and "/Health" all
  // give 404, and `{id}` takes exactly one non-empty segment. A known path with another method
  // gives 405 with Allow "GET,HEAD". An id whose decoded bytes are not UTF-8 gives 400 naming the
  // parameter: %FF is never valid, and in %C3%28 the lead byte is followed by a non-continuation
  // byte.
  const Case cases[] = {
      {"GET", "/stats/", 404, "", ""},
      {"GET", "/", 404, "", ""},
      {"GET", "/Health", 404, "", ""},
      {"GET", "/contexts//stats", 404, "", ""},
      {"GET", "/contexts/a/b/stats", 404, "", ""},
      {"POST", "/health", 405, "", "GET,HEAD"},
      {"PUT", "/dashboard/app.js", 405, "", "GET,HEAD"},
      {"GET", "/contexts/%FF/stats", 400, "Invalid URL: Invalid UTF-8 in `id`", ""},
      {"GET", "/contexts/%C3%28/stats", 400, "Invalid URL: Invalid UTF-8 in `id`", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const auto a = router.handle(none, c.method, c.target);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    EXPECT_EQ(a.allow, c.allow);
  }
}

// Lower-case hex decodes too. A trailing "%" or an escape without two hex digits is kept as
// written rather than failing. "%2e%2e" becomes "..", so decoding alone does not stop traversal;
// the dashboard lookup below has to handle that.
TEST(Router, PercentDecoding) {
  EXPECT_EQ(percent_decode("a%20b"), "a b");
  EXPECT_EQ(percent_decode("%e2%82%ac"), "\xE2\x82\xAC");
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%4"), "%zz%4");
  EXPECT_EQ(percent_decode("%2e%2e"), "..");
}

TEST(Dashboard, EveryPathUnderItAnswersAnEmbeddedFile) {
  const auto router = build_router();
  const AppState none;
  const auto index = web_ui::find_asset("dashboard/index.html");
  ASSERT_TRUE(index);
  EXPECT_NE(index->bytes.find("<title>Quorvane Dashboard</title>"), std::string_view::npos);
  struct Case {
    const char* target;
    std::string_view type;
    const char* file;
  };
  // The query string is ignored before lookup, and a known file name takes its type from its
  // extension. "index", unknown names, nested paths and traversal written raw, percent-encoded or
  // with backslashes all answer 200 with index.html, so only the embedded files are ever served.
  const Case cases[] = {
      {"/dashboard", "text/html", "index.html"},
      {"/dashboard/", "text/html", "index.html"},
      {"/dashboard/app.js", "text/javascript", "app.js"},
      {"/dashboard/app.js?v=3", "text/javascript", "app.js"},
      {"/dashboard/style.css", "text/css", "style.css"},
      {"/dashboard/index", "text/html", "index.html"},
      {"/dashboard/missing.png", "text/html", "index.html"},
      {"/dashboard/deeper/path/app.js", "text/html", "index.html"},
      {"/dashboard/%2e%2e/%2e%2e/etc/passwd", "text/html", "index.html"},
      {"/dashboard/../../etc/passwd", "text/html", "index.html"},
      {"/dashboard/..\\..\\etc\\passwd", "text/html", "index.html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto a = router.handle(none, "GET", c.target);
    EXPECT_EQ(a.status, 200u);
    EXPECT_EQ(a.content_type, c.type);
    EXPECT_EQ(a.body, web_ui::find_asset(std::string("dashboard/") + c.file)->bytes);
  }
  // Lookup takes only the exact "dashboard/"-prefixed name of one of the three embedded files: a
  // bare name, the folder itself and a backslash separator all find nothing.
  EXPECT_FALSE(web_ui::find_asset("app.js"));
  EXPECT_FALSE(web_ui::find_asset("dashboard/"));
  EXPECT_TRUE(web_ui::find_asset("dashboard\\app.js") == std::nullopt);
  EXPECT_EQ(web_ui::kDashboardAssetCount, 3u);
}

}  // namespace
}  // namespace quorvane::server

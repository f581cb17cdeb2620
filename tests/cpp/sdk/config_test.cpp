/*
 * Tests how the SDK finds its settings: deriving an HTTP URL from the last port of a gRPC URL,
 * reading the [proxy] table of a quorvane.toml file, merging the home and working-directory files
 * key by key, and finding the home directory. The file tests run in a fixture that points HOME and
 * the working directory at a scratch directory, writes the files there, and restores both
 * afterwards.
 */
#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sdk/client/config_file.h"
#include "sdk/client/sdk_config.h"
#include "support/scratch_dir.h"

namespace quorvane::sdk {
namespace {

namespace fs = std::filesystem;

TEST(SdkConfigFile, DerivesHttpUrlFromTheLastPort) {
  struct Case {
    const char* grpc_url;
    const char* http_url;
  } cases[] = {
      {"http://127.0.0.1:9999", "http://127.0.0.1:10000"},
      {"http://example.com:80", "http://127.0.0.1:81"},
      {"http://h:65534", "http://127.0.0.1:65535"},
      {"http://h:65535", "http://127.0.0.1:65535"},
      {"http://h:+80", "http://127.0.0.1:81"},
      {"http://h:-80", "http://127.0.0.1:10000"},
      {"http://h:+", "http://127.0.0.1:10000"},
      {"http://h:", "http://127.0.0.1:10000"},
      {"http://h:65536", "http://127.0.0.1:10000"},
      {"http://h:80/", "http://127.0.0.1:10000"},
      {"http://host", "http://127.0.0.1:10000"},
      {"nohost", "http://127.0.0.1:10000"},
      {"http://[::1]:443", "http://127.0.0.1:444"},
      {"host:7", "http://127.0.0.1:8"},
      {"http://h:000000000000000000080", "http://127.0.0.1:81"},
  };
  for (const auto& c : cases) EXPECT_EQ(config::derive_http_url(c.grpc_url), c.http_url) << c.grpc_url;
}

// A scratch home and working directory; HOME and the working directory are restored after.
class SdkConfigFilesTest : public ::testing::Test {
 protected:
  // Saves HOME and the working directory, then creates .quorvane under both scratch folders.
  void SetUp() override {
    if (const char* h = std::getenv("HOME")) old_home_ = h;
    old_cwd_ = fs::current_path();
    // An ASSERT in SetUp ends the test before any file is written when the scratch directory could
    // not be made.
    ASSERT_TRUE(root_.ok()) << root_.error();
    fs::create_directories(root_ / "home" / ".quorvane");
    fs::create_directories(root_ / "work" / ".quorvane");
    ::setenv("HOME", (root_ / "home").c_str(), 1);
    fs::current_path(root_ / "work");
  }
  // Restores the working directory, and puts HOME back, or unsets it if it was unset before.
  void TearDown() override {
    fs::current_path(old_cwd_);
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    else ::unsetenv("HOME");
  }
  // Written in binary so the bytes reach the file unchanged, which the invalid UTF-8 case relies
  // on.
  void write(const char* where, std::string_view text) {
    std::ofstream(root_ / where / ".quorvane" / "quorvane.toml", std::ios::binary) << text;
  }
  quorvane::testing::ScratchDir root_{"qv-sdk-config-"};
  std::optional<std::string> old_home_;
  fs::path old_cwd_;
};

// Only string values of listen, http_listen and api_key in the [proxy] table are read. Other keys
// and tables are ignored, and a [proxy] key of the wrong type, a non-table proxy, invalid TOML or
// invalid UTF-8 makes the whole file count as absent.
TEST_F(SdkConfigFilesTest, ReadsOnlyTheProxyTableStrings) {
  struct Case {
    const char* name;
    std::string text;
    bool present;
    std::optional<std::string> listen, http_listen, api_key;
  } cases[] = {
      {"all three", "[proxy]\nlisten = \"http://a:1\"\nhttp_listen = \"http://b:2\"\napi_key = \"k\"\n", true,
       "http://a:1", "http://b:2", "k"},
      {"other keys and tables ignored", "x = 1\n[proxy]\nlisten = \"l\"\nport = 5\n[other]\napi_key = 3\n", true, "l",
       std::nullopt, std::nullopt},
      {"no proxy table", "[server]\nlisten = \"l\"\n", true, std::nullopt, std::nullopt, std::nullopt},
      {"empty key stays", "[proxy]\napi_key = \"\"\n", true, std::nullopt, std::nullopt, ""},
      {"listen not a string", "[proxy]\nlisten = 9999\napi_key = \"k\"\n", false, {}, {}, {}},
      {"proxy not a table", "proxy = \"x\"\n", false, {}, {}, {}},
      {"not TOML", "[proxy\nlisten = \"l\"\n", false, {}, {}, {}},
      {"not UTF-8", "[proxy]\nlisten = \"\xFF\"\n", false, {}, {}, {}},
  };
  // Each case overwrites the same home file before reading it.
  for (const auto& c : cases) {
    write("home", c.text);
    auto s = config::read_proxy_section(root_ / "home" / ".quorvane" / "quorvane.toml");
    ASSERT_EQ(s.has_value(), c.present) << c.name;
    if (!s) continue;
    EXPECT_EQ(s->listen, c.listen) << c.name;
    EXPECT_EQ(s->http_listen, c.http_listen) << c.name;
    EXPECT_EQ(s->api_key, c.api_key) << c.name;
  }
  // A file that does not exist also reads as absent.
  EXPECT_FALSE(config::read_proxy_section(root_ / "missing.toml").has_value());
}

TEST_F(SdkConfigFilesTest, MergesHomeThenWorkingDirectoryKeyByKey) {
  struct Case {
    const char* name;
    std::optional<std::string> home, work;
    std::string grpc_url, http_url;
    std::optional<std::string> api_key;
  } cases[] = {
      {"no files", std::nullopt, std::nullopt, "http://127.0.0.1:9999", "http://127.0.0.1:10000", std::nullopt},
      {"home listen, work key", "[proxy]\nlisten = \"http://example.com:80\"\n", "[proxy]\napi_key = \"w\"\n",
       "http://example.com:80", "http://127.0.0.1:81", "w"},
      {"work key wins", "[proxy]\napi_key = \"h\"\n", "[proxy]\napi_key = \"w\"\n", "http://127.0.0.1:9999",
       "http://127.0.0.1:10000", "w"},
      {"badly typed work file is absent", "[proxy]\napi_key = \"h\"\n", "[proxy]\napi_key = \"w\"\nlisten = 1\n",
       "http://127.0.0.1:9999", "http://127.0.0.1:10000", "h"},
      {"http_listen verbatim, listen without scheme", "[proxy]\nhttp_listen = \"x y\"\n",
       "[proxy]\nlisten = \"10.0.0.1:7000\"\n", "10.0.0.1:7000", "x y", std::nullopt},
  };
  for (const auto& c : cases) {
    // Both files are removed so that no case sees a file left by the one before.
    fs::remove(root_ / "home" / ".quorvane" / "quorvane.toml");
    fs::remove(root_ / "work" / ".quorvane" / "quorvane.toml");
    if (c.home) write("home", *c.home);
    if (c.work) write("work", *c.work);
    auto cfg = SdkConfig::from_files();
    EXPECT_EQ(cfg.grpc_url, c.grpc_url) << c.name;
    EXPECT_EQ(cfg.http_url, c.http_url) << c.name;
    EXPECT_EQ(cfg.api_key, c.api_key) << c.name;
    EXPECT_EQ(cfg.timeout, std::chrono::seconds(30));
  }
}

// With an explicit URL neither file is read: the HTTP URL comes from the given port (5000 gives
// 5001), the key is exactly the one passed, and an empty key stays empty.
TEST_F(SdkConfigFilesTest, NamedEndpointReadsNoFile) {
  write("home", "[proxy]\nlisten = \"http://h:1\"\napi_key = \"h\"\n");
  write("work", "[proxy]\nhttp_listen = \"http://w:2\"\n");
  auto cfg = SdkConfig::create("http://svc:5000", std::nullopt);
  EXPECT_EQ(cfg.grpc_url, "http://svc:5000");
  EXPECT_EQ(cfg.http_url, "http://127.0.0.1:5001");
  EXPECT_EQ(cfg.api_key, std::nullopt);
  EXPECT_EQ(SdkConfig::create("x", "").api_key, "");
}

TEST_F(SdkConfigFilesTest, HomeFallsBackToTheUserDatabase) {
  // The expected fallback is the user database's home directory, or "." when there is no entry or
  // it is empty.
  const passwd* entry = ::getpwuid(::getuid());
  const fs::path recorded = entry != nullptr && entry->pw_dir != nullptr && *entry->pw_dir != '\0'
                                ? fs::path(entry->pw_dir)
                                : fs::path(".");
  ::setenv("HOME", "", 1);
  EXPECT_EQ(config::home_directory(), recorded);
  ::unsetenv("HOME");
  EXPECT_EQ(config::home_directory(), recorded);
  ::setenv("HOME", "/some/where", 1);
  EXPECT_EQ(config::home_directory(), fs::path("/some/where"));
}

}  // namespace
}  // namespace quorvane::sdk

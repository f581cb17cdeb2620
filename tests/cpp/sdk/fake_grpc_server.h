#pragma once
// Runs tests/fakes/grpc_server.py (a scriptable quorvane.v1 service) and
// tests/fakes/h2_fault_server.py as child processes, once per test binary, on first use.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sdk/client/call.h"
#include "sdk/client/sdk_client.h"
#include "sdk/hex.h"

namespace quorvane::sdk::testing {

struct RecordedCall {
  std::string path;
  std::string request;  // raw bytes
  std::vector<std::pair<std::string, std::string>> metadata;
  bool deadline = false;

  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [k, v] : metadata) {
      if (k == name) return v;
    }
    return std::nullopt;
  }
};

// A test server script from tests/fakes/ run as a child process; it prints
// "PORT <port> PID <pid>" once it listens and is stopped when this object goes.
class ChildServer {
 public:
  // `args` are appended to the command line as they are.
  explicit ChildServer(const char* script, const std::string& args = "") {
    const char* python = std::getenv("QV_PYTHON");
    const std::string cmd = std::string("exec ") + (python ? python : "python3") + " '" QV_SOURCE_DIR "/tests/fakes/" +
                            script + "' " + args;
    pipe_ = ::popen(cmd.c_str(), "r");
    if (pipe_ == nullptr) throw std::runtime_error(std::string("cannot start ") + script);
    char line[128] = {};
    int port = 0;
    if (std::fgets(line, sizeof line, pipe_) == nullptr || std::sscanf(line, "PORT %d PID %d", &port, &pid_) != 2) {
      ::pclose(pipe_);
      pipe_ = nullptr;
      throw std::runtime_error(std::string(script) + " did not report its port (is grpcio installed?)");
    }
    url_ = "http://127.0.0.1:" + std::to_string(port);
  }
  ~ChildServer() {
    if (pipe_ == nullptr) return;
    ::kill(pid_, SIGTERM);
    ::pclose(pipe_);
  }
  ChildServer(const ChildServer&) = delete;
  ChildServer& operator=(const ChildServer&) = delete;
  const std::string& url() const { return url_; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = -1;
  std::string url_;
};

class FakeGrpcServer {
 public:
  // Starts the server on first use; it lives until the test binary ends.
  static FakeGrpcServer& instance() {
    static std::once_flag once;
    std::call_once(once, [] { shared() = std::unique_ptr<FakeGrpcServer>(new FakeGrpcServer()); });
    return *shared();
  }

  static void stop_if_started() { shared().reset(); }

  const std::string& url() const { return url_; }

  void script(std::string_view path, const nlohmann::json& replies) {
    control("Script", {{"path", path}, {"replies", replies}});
  }
  void reset() { control("Reset", nullptr); }

  std::vector<RecordedCall> calls() {
    std::vector<RecordedCall> out;
    for (const auto& c : control("Calls", nullptr)) {
      RecordedCall rc;
      rc.path = c["path"];
      rc.request = unhex(c["request"].get<std::string>());
      for (const auto& m : c["metadata"]) rc.metadata.emplace_back(m[0], m[1]);
      rc.deadline = c["deadline"];
      out.push_back(std::move(rc));
    }
    return out;
  }

  ~FakeGrpcServer() {
    if (control_) try_control("Shutdown");
  }

 private:
  FakeGrpcServer() : child_("grpc_server.py") {
    url_ = child_.url();
    control_ = SdkClient::create(SdkConfig::create(url_, std::nullopt)).value();
  }

  static std::unique_ptr<FakeGrpcServer>& shared() {
    static std::unique_ptr<FakeGrpcServer> server;
    return server;
  }

  GrpcStatus try_control(std::string_view method, const nlohmann::json& body = nullptr, std::string* reply = nullptr) {
    ServiceStub stub{control_->search_stub().generic, "qvtest.Control"};
    const MessageSink sink = [&](std::string m) -> std::optional<GrpcStatus> {
      if (reply != nullptr) *reply = std::move(m);
      return std::nullopt;
    };
    return invoke(*control_, stub, method, body.dump(), sink);
  }

  nlohmann::json control(std::string_view method, const nlohmann::json& body) {
    std::string reply;
    auto status = try_control(method, body, &reply);
    if (status.code != GrpcCode::Ok) throw std::runtime_error("control call failed: " + status.message);
    return nlohmann::json::parse(reply);
  }

  ChildServer child_;
  std::string url_;
  std::shared_ptr<const SdkClient> control_;
};

// Stops the server when the test binary ends (only when a test started it).
// A raw HTTP/2 server answering with transport faults (tests/fakes/h2_fault_server.py).
inline std::unique_ptr<ChildServer>& fault_server_slot() {
  static std::unique_ptr<ChildServer> server;
  return server;
}
inline const std::string& fault_server_url() {
  static std::once_flag once;
  std::call_once(once, [] { fault_server_slot() = std::make_unique<ChildServer>("h2_fault_server.py"); });
  return fault_server_slot()->url();
}

// The same raw server, but every connection waits 1.5 s for the server's first SETTINGS frame:
// a connection that takes that long to be made.
inline std::unique_ptr<ChildServer>& held_server_slot() {
  static std::unique_ptr<ChildServer> server;
  return server;
}
inline const std::string& held_server_url() {
  static std::once_flag once;
  std::call_once(once, [] { held_server_slot() = std::make_unique<ChildServer>("h2_fault_server.py", "--hold 1.5"); });
  return held_server_slot()->url();
}

class FakeGrpcServerEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    FakeGrpcServer::stop_if_started();
    fault_server_slot().reset();
    held_server_slot().reset();
  }
};

inline ::testing::Environment* const kFakeGrpcServerEnvironment =
    ::testing::AddGlobalTestEnvironment(new FakeGrpcServerEnvironment);

}  // namespace quorvane::sdk::testing

#include "engine/dashboard_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/child.h"

using quorvane::engine::DashboardListener;

namespace {

int connect_to(const std::string& local) {
  auto colon = local.rfind(':');
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(local.substr(colon + 1))));
  inet_pton(AF_INET, local.substr(0, colon).c_str(), &a.sin_addr);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::close(fd);
  return rc;
}

TEST(DashboardListener, BindsEphemeralPortAndReportsIt) {
  auto l = DashboardListener::bind("127.0.0.1:0");
  ASSERT_TRUE(l.ok()) << l.error();
  const std::string& local = (*l)->local_address();
  EXPECT_EQ(local.rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(local, "127.0.0.1:0");
  EXPECT_EQ(connect_to(local), 0);
}

TEST(DashboardListener, Ipv6LoopbackIsBracketed) {
  auto l = DashboardListener::bind("[::1]:0");
  if (!l.ok()) GTEST_SKIP() << "no IPv6 loopback: " << l.error();
  EXPECT_EQ((*l)->local_address().rfind("[::1]:", 0), 0u);
}

TEST(DashboardListener, RefusesBadAddressesWithTheAddressInTheText) {
  for (const char* bad : {"127.0.0.1", "127.0.0.1:99999", "::1:80", ":80", "127.0.0.1:x"}) {
    auto l = DashboardListener::bind(bad);
    ASSERT_FALSE(l.ok()) << bad;
    EXPECT_EQ(l.error().rfind(std::string("dashboard listen ") + bad + ": ", 0), 0u) << l.error();
  }
  auto first = DashboardListener::bind("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  // Address reuse does not allow two listeners on one port.
  auto second = DashboardListener::bind((*first)->local_address());
  EXPECT_FALSE(second.ok());
}

TEST(DashboardListener, CloseRefusesNewConnectionsEvenWithADuplicateOpen) {
  auto l = DashboardListener::bind("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto dup = (*l)->duplicate();
  ASSERT_TRUE(dup.ok());
  const std::string local = (*l)->local_address();
  (*l)->close();
  EXPECT_NE(connect_to(local), 0);
  EXPECT_FALSE((*l)->duplicate().ok());
}

// A child forked from the serving process holds no descriptor of the socket once the fork
// returns (neither the listener's nor the server's duplicate), and its close leaves the socket
// listening and accepting for the parent.
TEST(DashboardListener, AForkedChildHoldsNoDescriptorOfTheSocketAndItsCloseLeavesTheParentListening) {
  auto l = DashboardListener::bind("127.0.0.1:0");
  ASSERT_TRUE(l.ok());
  auto dup = (*l)->duplicate();
  ASSERT_TRUE(dup.ok()) << dup.error();
  const int server_fd = dup->get();
  EXPECT_NE(::fcntl(server_fd, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_EQ(::fcntl(server_fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
  const pid_t pid = ::fork();
  if (pid == 0) {
    int code = 0;
    if (::fcntl(server_fd, F_GETFD) != -1) code |= 1;
    if ((*l)->duplicate().ok()) code |= 2;
    (*l)->close();
    (*l)->close();
    ::_exit(code);
  }
  ASSERT_GT(pid, 0);
  const auto status = quorvane::testing::wait_for_child(pid);
  ASSERT_TRUE(status.has_value()) << "the child did not end";
  ASSERT_TRUE(WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  const std::string local = (*l)->local_address();
  EXPECT_EQ(connect_to(local), 0);
  // The server's descriptor is non-blocking: wait for the connection to be there.
  pollfd pfd{server_fd, POLLIN, 0};
  ASSERT_EQ(::poll(&pfd, 1, 10000), 1);
  const int accepted = ::accept(server_fd, nullptr, nullptr);
  EXPECT_GE(accepted, 0);
  if (accepted >= 0) ::close(accepted);
  (*l)->close();  // the parent's close stops the socket listening, for the duplicate too
  EXPECT_NE(connect_to(local), 0);
}

}  // namespace

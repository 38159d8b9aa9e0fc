#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/display.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;

namespace {

// A listening Unix-domain socket at path, as a display server keeps one.
class Listener {
 public:
  explicit Listener(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
  }
  ~Listener() { ::close(fd_); }
  bool Ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

TEST(Display, AnXServerIsThereOnlyWhereItsSocketListens) {
  TempDir dir;
  Listener server(dir.File("X7"));
  ASSERT_TRUE(server.Ok());
  dir.Write("X8", "");  // a file left behind, no server
  struct {
    const char* display;
    bool reachable;
  } cases[] = {
      {":7", true},         {":7.0", true},
      {"unix:7", true},     {":8", false},
      {":9", false},        {"", false},
      {"7", false},         {":x", false},
      {":99999999", false}, {"far.example:0", true},  // another host: only a connection could tell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    EXPECT_EQ(platform::XServerReachable(c.display, dir.Path()), c.reachable);
  }
}

// localhost:N is TCP port 6000 + N, as ssh's forwarding offers it.
TEST(Display, AForwardedDisplayListensOnItsPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length), 0);
  const int port = ntohs(a.sin_port);
  ASSERT_GT(port, 6000);
  const std::string display = "localhost:" + std::to_string(port - 6000) + ".0";
  EXPECT_TRUE(platform::XServerReachable(display));
  ::close(fd);
  EXPECT_FALSE(platform::XServerReachable(display));
}

TEST(Display, AWaylandDisplayIsItsSocket) {
  TempDir dir;
  Listener compositor(dir.File("wayland-1"));
  ASSERT_TRUE(compositor.Ok());
  EXPECT_TRUE(platform::WaylandReachable("wayland-1", dir.Path()));
  EXPECT_TRUE(platform::WaylandReachable(dir.File("wayland-1"), "/nonexistent"));
  EXPECT_FALSE(platform::WaylandReachable("wayland-0", dir.Path()));
  EXPECT_FALSE(platform::WaylandReachable("", dir.Path()));
}

}  // namespace

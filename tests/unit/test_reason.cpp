#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "platform/reason.h"
#include "platform/serialline.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;

namespace {

// The errno of opening path as the serial device opens its port.
int OpenError(const std::string& path) {
  const int fd = platform::OpenSerialPort(path);
  if (fd >= 0) {
    platform::CloseSerialPort(fd);
    return 0;
  }
  return errno;
}

TEST(Reason, WhatTheOpenOfAPortRunsInto) {
  TempDir dir;
  dir.Write("plain", "");
  std::filesystem::create_directory(dir.File("folder"));
  // Another program holds the port, locked as terminal programs and this one lock it.
  dir.Write("held", "");
  const int holder = platform::OpenSerialPort(dir.File("held"));
  ASSERT_GE(holder, 0);
  struct {
    std::string path;
    std::string reason;
  } cases[] = {
      {dir.File("ttyUSB2"), "cannot open " + dir.File("ttyUSB2") + ": No such file or directory"},
      {dir.File("folder"), dir.File("folder") + " is a directory"},
      {dir.File("held"), dir.File("held") + " is in use by another program"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const int error = OpenError(c.path);
    ASSERT_NE(error, 0);
    EXPECT_EQ(platform::OpenFailureReason(c.path, error), c.reason);
  }
  platform::CloseSerialPort(holder);
  // What another program's exclusive use of a tty (TIOCEXCL) gives.
  EXPECT_EQ(platform::OpenFailureReason("/dev/ttyUSB2", EBUSY),
            "/dev/ttyUSB2 is in use by another program");
  EXPECT_EQ(platform::SetupFailureReason(dir.File("plain"), "set the mode", ENOTTY),
            dir.File("plain") + " is not a serial port");
  EXPECT_EQ(platform::GoneReason("/dev/ttyACM0", EIO),
            "/dev/ttyACM0 has gone away: Input/output error");
}

// What the start can tell of the module's port without opening it.
TEST(Reason, TheProblemsOfAPortThatNeedNoOpen) {
  TempDir dir;
  dir.Write("plain", "");
  std::filesystem::create_directory(dir.File("folder"));
  struct {
    std::string path;
    std::string problem;
  } cases[] = {
      {dir.File("ttyUSB2"), "cannot open " + dir.File("ttyUSB2") + ": No such file or directory"},
      {dir.File("folder"), dir.File("folder") + " is a directory"},
      {dir.File("plain"), dir.File("plain") + " is not a serial port"},
      {"/dev/null", ""},  // a character device that may be opened: only the open tells more
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(platform::DeviceProblem(c.path), c.problem);
  }
}

// A port of the group dialout that this process is not in: joining the group is what helps.
TEST(Reason, APermissionRefusedNamesTheGroupToJoin) {
  const group* dialout = ::getgrnam("dialout");
  if (!dialout) GTEST_SKIP() << "no group dialout here";
  TempDir dir;
  dir.Write("ttyS9", "");
  const std::string path = dir.File("ttyS9");
  if (::chown(path.c_str(), ::geteuid(), dialout->gr_gid) != 0 || ::getegid() == dialout->gr_gid)
    GTEST_SKIP() << "cannot give a file to the group dialout here";
  ASSERT_EQ(::chmod(path.c_str(), 0660), 0);
  gid_t groups[64];
  const int n = ::getgroups(64, groups);
  for (int i = 0; i < n; ++i)
    if (groups[i] == dialout->gr_gid) GTEST_SKIP() << "already in the group dialout";
  EXPECT_EQ(platform::OpenFailureReason(path, EACCES),
            "cannot open " + path + ": Permission denied: add yourself to the group dialout");
  // A file of root's group, or one without group rights: no group would help.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  EXPECT_EQ(platform::OpenFailureReason(path, EACCES),
            "cannot open " + path + ": Permission denied");
}

}  // namespace

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>

#include "platform/instancelock.h"
#include "tests/support/stranger.h"
#include "tests/support/tempdir.h"

using platform::InstanceLock;
using State = platform::InstanceLock::State;
using testing_support::Stranger;
using testing_support::TempDir;

namespace {

// A process that holds the folder's lock until it is killed; returns its pid once it holds it.
pid_t Holder(const std::string& path) {
  int ready[2];
  if (::pipe(ready) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    InstanceLock lock(path);
    const char held = lock.GetState() == State::Held ? 'y' : 'n';
    (void)!::write(ready[1], &held, 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char held = 'n';
  const bool ok = ::read(ready[0], &held, 1) == 1 && held == 'y';
  ::close(ready[0]);
  return ok ? pid : -1;
}

TEST(InstanceLock, OneHolderPerFileUntilItGoes) {
  TempDir dir;
  const std::string path = dir.File("quillon.lock");
  auto first = std::make_unique<InstanceLock>(path);
  EXPECT_EQ(first->GetState(), State::Held);
  EXPECT_EQ(InstanceLock(path).GetState(), State::Busy);
  // Another folder's lock is another instance.
  EXPECT_EQ(InstanceLock(dir.File("other.lock")).GetState(), State::Held);
  first.reset();
  EXPECT_EQ(InstanceLock(path).GetState(), State::Held);
}

// A second start can say which process holds its folder.
TEST(InstanceLock, ABusyLockNamesItsHolder) {
  TempDir dir;
  const std::string path = dir.File("quillon.lock");
  const pid_t holder = Holder(path);
  ASSERT_GT(holder, 0);
  InstanceLock second(path);
  EXPECT_EQ(second.GetState(), State::Busy);
  EXPECT_EQ(second.HolderPid(), holder);
  EXPECT_EQ(InstanceLock(dir.File("other.lock")).HolderPid(), 0);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

TEST(InstanceLock, AKilledHolderLeavesItsFileButNotItsLock) {
  TempDir dir;
  const std::string path = dir.File("quillon.lock");
  const pid_t holder = Holder(path);
  ASSERT_GT(holder, 0);
  EXPECT_EQ(InstanceLock(path).GetState(), State::Busy);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(InstanceLock(path).GetState(), State::Held);
}

TEST(InstanceLock, AProgramStartedByTheHolderDoesNotKeepIt) {
  TempDir dir;
  const std::string path = dir.File("quillon.lock");
  pid_t child = -1;
  {
    InstanceLock lock(path);
    ASSERT_EQ(lock.GetState(), State::Held);
    // The pipe's end closes on exec: its end of file tells that sleep runs.
    int started[2];
    ASSERT_EQ(::pipe2(started, O_CLOEXEC), 0);
    child = ::fork();
    if (child == 0) {
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(started[1]);
    char byte;
    ASSERT_EQ(::read(started[0], &byte, 1), 0);
    ::close(started[0]);
  }
  EXPECT_EQ(InstanceLock(path).GetState(), State::Held);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(InstanceLock, AFileThatCannotBeMadeIsUnavailableNotBusy) {
  TempDir dir;
  const InstanceLock missing(dir.File("no-such-folder/quillon.lock"));
  EXPECT_EQ(missing.GetState(), State::Unavailable);
  EXPECT_EQ(missing.Error(), ENOENT);
  // Not followed: a link there could make us create a file elsewhere.
  std::filesystem::create_symlink(dir.File("elsewhere"), dir.File("linked.lock"));
  EXPECT_EQ(InstanceLock(dir.File("linked.lock")).GetState(), State::Unavailable);
  EXPECT_FALSE(std::filesystem::exists(dir.File("elsewhere")));
}

mode_t Mode(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// The lock file is its owner's alone, also one an older start left readable to all: another user
// who could read it could hold its lock and keep every start in the folder from running.
TEST(InstanceLock, AnotherUserCannotHoldIt) {
  if (!Stranger::Possible()) GTEST_SKIP() << "only root can act as another user";
  for (const bool older : {false, true}) {
    SCOPED_TRACE(older ? "an older file readable to all" : "a new file");
    TempDir dir;
    ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);  // a folder others may look into
    const std::string path = dir.File("quillon.lock");
    if (older) {
      dir.Write("quillon.lock", "");
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    { EXPECT_EQ(InstanceLock(path).GetState(), State::Held); }
    EXPECT_EQ(Mode(path), 0600u);
    Stranger stranger([&] {
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return std::string("cannot open");
      return std::string(::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "holds it" : "cannot lock");
    });
    EXPECT_EQ(stranger.Answer(), "cannot open");
    EXPECT_EQ(InstanceLock(path).GetState(), State::Held);
  }
}

// Only a regular file is a lock file: a FIFO or a folder is not taken for one, and a FIFO is not
// waited on (opened for reading alone, it would wait for a writer).
TEST(InstanceLock, OnlyARegularFileIsALock) {
  struct {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0666), 0); }},
      {"folder", [](const std::string& p) { std::filesystem::create_directory(p); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir.File("quillon.lock");
    c.make(path);
    const InstanceLock lock(path);
    EXPECT_EQ(lock.GetState(), State::Unavailable);
    EXPECT_NE(lock.Error(), 0);
  }
  // The same FIFO, writable by root alone, as another user finds it: opening it for reading
  // alone would wait for a writer that never comes.
  if (!Stranger::Possible()) GTEST_SKIP() << "only root can act as another user";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.Path().c_str(), 0755), 0);
  const std::string path = dir.File("quillon.lock");
  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  Stranger stranger([&] {
    return InstanceLock(path).GetState() == State::Unavailable ? "unavailable" : "taken";
  });
  EXPECT_EQ(stranger.Answer(), "unavailable");
}

}  // namespace

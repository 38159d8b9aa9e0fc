// The mailslot over a Unix-domain datagram socket: what a receiver reads, and which names and
// folders it takes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "app/mailslot.h"
#include "platform/mailslot.h"
#include "tests/support/tempdir.h"

using namespace testing_support;

namespace {

class Mailslot : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("XDG_RUNTIME_DIR");
    had_old_ = old != nullptr;
    if (had_old_) old_ = old;
    setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1);
  }
  void TearDown() override {
    if (had_old_)
      setenv("XDG_RUNTIME_DIR", old_.c_str(), 1);
    else
      unsetenv("XDG_RUNTIME_DIR");
  }
  static int Send(const std::string& message) {
    return platform::SendMailslotMessage("quillon", message);
  }
  static mode_t Mode(const std::string& path) {
    struct stat st {};
    lstat(path.c_str(), &st);
    return st.st_mode & 0777;
  }

  TempDir dir_;
  bool had_old_ = false;
  std::string old_;
};

TEST_F(Mailslot, ReadsOneMessageAtATimeWithoutWaiting) {
  TMailSlot slot("quillon");
  ASSERT_TRUE(slot.Valid());
  std::string text = "old";
  EXPECT_EQ(slot.Read(text), 0);  // nothing waits
  EXPECT_EQ(text, "");
  struct {
    std::string sent;
    int length;
    const char* text;
  } cases[] = {
      {"CFUN9", 5, "CFUN9"},
      {std::string("CFUN9\0", 6), 5, "CFUN9"},
      {std::string("CF\0UN9", 6), 2, "CF"},
      {"", 0, ""},  // read and taken away, but nothing to do
      {"cfun9", 5, "cfun9"},
      {std::string(60000, 'x'), 60000, nullptr},
  };
  for (const auto& c : cases) ASSERT_EQ(Send(c.sent), 0);
  for (const auto& c : cases) {
    EXPECT_EQ(slot.Read(text), c.length);
    if (c.text) {
      EXPECT_EQ(text, c.text);
    }
  }
  EXPECT_EQ(slot.Read(text), 0);
}

TEST_F(Mailslot, OnlyTheUserCanReachIt) {
  TMailSlot slot("quillon");
  ASSERT_TRUE(slot.Valid());
  EXPECT_EQ(Mode(dir_.File("mailslot")), 0700u);
  EXPECT_EQ(Mode(platform::MailslotPath("quillon")), 0600u);
}

TEST_F(Mailslot, ALiveNameIsNotTakenButAStaleOneIs) {
  {
    TMailSlot first("quillon");
    ASSERT_TRUE(first.Valid());
    TMailSlot second("quillon");  // another running instance
    EXPECT_FALSE(second.Valid());
    EXPECT_EQ(second.Error(), EADDRINUSE);
    std::string text;
    EXPECT_EQ(second.Read(text), -1);
    ASSERT_EQ(Send("for the first"), 0);
    EXPECT_EQ(first.Read(text), 13);
  }
  EXPECT_NE(access(platform::MailslotPath("quillon").c_str(), F_OK), 0);  // removed at the end

  // A killed receiver leaves its socket file behind.
  const int killed = platform::CreateMailslot("quillon");
  ASSERT_GE(killed, 0);
  close(killed);
  EXPECT_EQ(Send("lost"), ECONNREFUSED);
  TMailSlot next("quillon");
  ASSERT_TRUE(next.Valid());
  ASSERT_EQ(Send("CFUN9"), 0);
  std::string text;
  EXPECT_EQ(next.Read(text), 5);
}

TEST_F(Mailslot, WhatIsNotOursIsLeftAlone) {
  ASSERT_EQ(mkdir(dir_.File("mailslot").c_str(), 0700), 0);
  dir_.Write("mailslot/quillon", "a file of the user's");
  TMailSlot slot("quillon");
  EXPECT_FALSE(slot.Valid());
  EXPECT_EQ(dir_.Read("mailslot/quillon"), "a file of the user's");
  EXPECT_NE(Send("CFUN9"), 0);

  // A folder others may enter or write to is not used.
  ASSERT_EQ(chmod(dir_.File("mailslot").c_str(), 0777), 0);
  TMailSlot open_folder("other");
  EXPECT_FALSE(open_folder.Valid());
  EXPECT_NE(access(dir_.File("mailslot/other").c_str(), F_OK), 0);

  EXPECT_FALSE(TMailSlot("../escape").Valid());  // a name is no path
  EXPECT_FALSE(TMailSlot(std::string(200, 'n')).Valid());

  // Nor a folder that only leads to one of ours.
  ASSERT_EQ(rename(dir_.File("mailslot").c_str(), dir_.File("elsewhere").c_str()), 0);
  ASSERT_EQ(chmod(dir_.File("elsewhere").c_str(), 0700), 0);
  ASSERT_EQ(symlink(dir_.File("elsewhere").c_str(), dir_.File("mailslot").c_str()), 0);
  TMailSlot linked("other");
  EXPECT_FALSE(linked.Valid());
  EXPECT_NE(access(dir_.File("elsewhere/other").c_str(), F_OK), 0);
}

// The sender looks at the folder as the receiver does: one that another user made first (in
// /tmp that is anyone's to do), that others may enter, or that only leads to a folder, gets
// nothing, or whoever listens there would take our commands.
TEST_F(Mailslot, ASenderSendsIntoTheUsersOwnFolderOnly) {
  const std::string folder = dir_.File("mailslot");
  struct {
    const char* what;
    std::function<void()> spoil;
  } cases[] = {
      {"another user's", [&] { ASSERT_EQ(chown(folder.c_str(), 65534, 65534), 0); }},
      {"open to others", [&] { ASSERT_EQ(chmod(folder.c_str(), 0733), 0); }},
      {"a link",
       [&] {
         ASSERT_EQ(rename(folder.c_str(), dir_.File("real").c_str()), 0);
         ASSERT_EQ(symlink(dir_.File("real").c_str(), folder.c_str()), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(dir_.File("real"));
    // Whoever listens there: a receiver as it would be bound in that folder.
    TMailSlot listener("quillon");
    ASSERT_TRUE(listener.Valid());
    if (getuid() != 0 && std::string(c.what) == "another user's") continue;  // root only
    c.spoil();
    EXPECT_EQ(Send("CFUN9"), EPERM);
    std::string text;
    EXPECT_EQ(listener.Read(text), 0);
  }
}

TEST_F(Mailslot, ASenderNeverWaitsForAReceiverThatDoesNotRead) {
  TMailSlot slot("quillon");
  ASSERT_TRUE(slot.Valid());
  int sent = 0, result = 0;
  while (sent < 100000 && (result = Send("CFUN9")) == 0) ++sent;
  EXPECT_EQ(result, EAGAIN);  // the queue is full; the sender is told so at once
  EXPECT_GT(sent, 0);
  std::string text;
  int read = 0;
  while (slot.Read(text) == 5) ++read;
  EXPECT_EQ(read, sent);
  EXPECT_EQ(Send("CFUN9"), 0);
}

}  // namespace

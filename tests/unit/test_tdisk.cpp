#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <random>

#include "src/tchannel.h"
#include "src/tdisk.h"
#include "tests/support/kitlog.h"
#include "tests/support/wakeups.h"

using testing_support::ChannelConfig;
using testing_support::KitLog;
using testing_support::TempDir;
using testing_support::WaitUntil;

namespace {

TConfig DiskConfig(const std::string& file, int mode) {
  TConfig c = ChannelConfig(CHNL_DISK, "disk");
  SetText(c.FileName, file);
  c.FileMode = mode;
  return c;
}

TEST(TDisk, ReadModeDeliversTheWholeFileEvenWhenTheReaderLags) {
  KitLog log;
  std::string content(3 * 1024 * 1024, '\0');
  std::mt19937 rng(7);
  for (auto& c : content) c = static_cast<char>(rng());
  log.Dir().Write("in.bin", content);
  TChannel ch(DiskConfig(log.Dir().File("in.bin"), 0));
  ASSERT_TRUE(ch.IsInited());

  // Nobody reads at first: the worker stops at a full ring.
  ASSERT_TRUE(WaitUntil([&] { return ch.RxFree() == 0; }));
  EXPECT_EQ(ch.RxCount(), 1048575);

  std::string got;
  std::vector<char> buf(100000);
  ASSERT_TRUE(WaitUntil([&] {
    int n = ch.Read(buf.data(), static_cast<int>(buf.size()), false);
    if (n > 0) got.append(buf.data(), static_cast<std::size_t>(n));
    return got.size() >= content.size();
  }));
  EXPECT_TRUE(got == content);
  std::uint32_t on = 0;
  EXPECT_FALSE(ch.GetDcd(&on));
  EXPECT_EQ(on, 1u);  // every line is on from the start
}

// At the end of its file the worker sleeps until the file grows: what is appended later arrives,
// also once the file has another name, and nothing wakes the worker in between.
TEST(TDisk, ReadModeSleepsAtTheEndAndTakesWhatIsAppended) {
  KitLog log;
  log.Dir().Write("in.txt", "first ");
  testing_support::ThreadWatch watch;
  TChannel ch(DiskConfig(log.Dir().File("in.txt"), 0));
  ASSERT_TRUE(ch.IsInited());
  std::string got;
  auto take = [&](std::size_t n) {
    return WaitUntil([&] {
      char buf[64];
      const int r = ch.Read(buf, sizeof buf, false);
      if (r > 0) got.append(buf, static_cast<std::size_t>(r));
      return got.size() >= n;
    });
  };
  ASSERT_TRUE(take(6));
  EXPECT_TRUE(watch.BecomesIdle());
  auto append = [&](const std::string& name, const std::string& text) {
    std::FILE* f = std::fopen(log.Dir().File(name).c_str(), "ab");
    ASSERT_NE(f, nullptr);
    std::fputs(text.c_str(), f);
    std::fclose(f);
  };
  append("in.txt", "second ");
  ASSERT_TRUE(take(13));
  std::filesystem::rename(log.Dir().File("in.txt"), log.Dir().File("moved.txt"));
  append("moved.txt", "third");
  ASSERT_TRUE(take(18));
  EXPECT_EQ(got, "first second third");
  EXPECT_TRUE(watch.BecomesIdle());
}

TEST(TDisk, WriteModeEmptiesTheFileAndRecordsWhatIsSent) {
  KitLog log;
  log.Dir().Write("out.bin", "old content");
  {
    TChannel ch(DiskConfig(log.Dir().File("out.bin"), 1));
    ASSERT_TRUE(ch.IsInited());
    EXPECT_EQ(log.Dir().Read("out.bin"), "");
    ch.Write("hello", 5, false);
    ASSERT_TRUE(WaitUntil([&] { return log.Dir().Read("out.bin") == "hello"; }));
  }
  EXPECT_EQ(log.Dir().Read("out.bin"), "hello");
}

TEST(TDisk, ConstructionFailures) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // The other end of the pipe stays open while the devices are made, so that a device that took
  // the pipe would be made rather than wait for a peer forever.
  const int peer = open(dir.File("fifo").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(peer, 0);
  struct {
    std::string file;
    std::uint32_t mode;
    const char* text;
  } cases[] = {
      {dir.File("x"), 2, "TDisk::TDisk - Bad file mode"},
      {dir.File("missing"), 0, "TDisk::TDisk - Can not open DllFileName"},
      {dir.File("no/dir/x"), 1, "TDisk::TDisk - Can not open DllFileName"},
      // Only regular files: anything else could block the worker, and with it every user.
      {dir.File("fifo"), 0, "TDisk::TDisk - Can not open DllFileName"},
      {dir.File("fifo"), 1, "TDisk::TDisk - Can not open DllFileName"},
      {dir.Path(), 0, "TDisk::TDisk - Can not open DllFileName"},
      {dir.Path(), 1, "TDisk::TDisk - Can not open DllFileName"},
      {"/dev/zero", 0, "TDisk::TDisk - Can not open DllFileName"},
      {"/dev/null", 1, "TDisk::TDisk - Can not open DllFileName"},
  };
  std::vector<std::unique_ptr<TDisk>> made;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " mode " + std::to_string(c.mode));
    made.push_back(std::make_unique<TDisk>(c.file.c_str(), c.mode));
    EXPECT_FALSE(made.back()->Inited());
    EXPECT_STREQ(made.back()->ErrorText(), c.text);
  }
  // A worker that read from the pipe would see its end once every writer is gone, and stop.
  close(peer);
  while (!made.empty()) made.pop_back();
}

TEST(TDisk, WriteModeMakesANewFile) {
  TempDir dir;
  TDisk d(dir.File("new.bin").c_str(), 1);
  EXPECT_TRUE(d.Inited());
  EXPECT_TRUE(std::filesystem::is_regular_file(dir.File("new.bin")));
}

}  // namespace

// The capture writer on its own: the file's bytes, and what happens when the file cannot keep up
// or refuses records.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "src/cmuxframe.h"
#include "src/tcapture.h"
#include "tests/support/kitlog.h"
#include "tests/support/pcapfile.h"
#include "tests/support/tempdir.h"
#include "tests/support/wirebook.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The lines the capture gives its owner for the log.
struct Said {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::function<void(std::string_view)> Sink() {
    return [this](std::string_view text) {
      std::lock_guard lock(mutex);
      lines.emplace_back(text);
    };
  }
  int Count(const std::string& text) {
    std::lock_guard lock(mutex);
    int n = 0;
    for (const std::string& l : lines) n += l.find(text) != std::string::npos;
    return n;
  }
};

// A data frame of DLC 1 with this many information octets, as the engine builds it.
Bytes DataFrame(int length) {
  Bytes info(static_cast<std::size_t>(length));
  for (int i = 0; i < length; ++i) info[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
  return CmuxBuildFrame(1, FT_UIH, info.data(), length, true);
}

TEST(Capture, RecordsHoldDirectionAndTheFrameFromFlagToFlag) {
  TempDir dir;
  const std::string file = dir.File("link.pcap");
  dir.Write("link.pcap", "an older capture, longer than the new one will be");
  const Bytes& sabm = wire::kSabm0;
  // A received frame as the parser holds it: up to its FCS, the closing flag already consumed.
  const Bytes ua_stored(wire::kUa0.begin(), wire::kUa0.end() - 1);
  const Bytes data = DataFrame(200);  // two length octets
  const std::uint32_t before = static_cast<std::uint32_t>(std::time(nullptr));
  {
    TCapture capture(file, nullptr);
    capture.Frame(sabm.data(), TCapture::ToModule);
    capture.Frame(ua_stored.data(), TCapture::FromModule);
    capture.Frame(data.data(), TCapture::ToModule);
  }
  const std::uint32_t after = static_cast<std::uint32_t>(std::time(nullptr));
  const std::string bytes = dir.Read("link.pcap");
  ASSERT_GE(bytes.size(), 24u);
  // Classic pcap, version 2.4, link-layer type 236 (LINKTYPE_MUX27010).
  EXPECT_EQ(bytes.substr(0, 8), std::string("\xD4\xC3\xB2\xA1\x02\x00\x04\x00", 8));
  const PcapFile f = ParsePcap(bytes);
  ASSERT_TRUE(f.Valid);
  EXPECT_EQ(f.LinkType, 236u);
  EXPECT_GE(f.SnapLength, 2u + 5 + kMaxInfoAdmitted + 2);
  ASSERT_EQ(f.Records.size(), 3u);
  const Bytes expected[] = {
      {0x00, 0x00, 0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9},
      {0x00, 0x01, 0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9},
  };
  EXPECT_EQ(f.Records[0].Data, expected[0]);
  EXPECT_EQ(f.Records[1].Data, expected[1]);
  Bytes third{0x00, 0x00};
  third.insert(third.end(), data.begin(), data.end());
  EXPECT_EQ(f.Records[2].Data, third);
  for (const PcapRecord& r : f.Records) {
    EXPECT_GE(r.Seconds, before);
    EXPECT_LE(r.Seconds, after);
    EXPECT_LT(r.Micros, 1000000u);
  }
}

TEST(Capture, ASessionWithoutFramesStillLeavesAReadableFile) {
  TempDir dir;
  dir.Write("link.pcap", "left from before");
  { TCapture capture(dir.File("link.pcap"), nullptr); }
  const PcapFile f = ReadPcap(dir.File("link.pcap"));
  EXPECT_TRUE(f.Valid);
  EXPECT_TRUE(f.Records.empty());
}

struct Refusal {
  const char* name;
  const char* file;  // relative names go into a scratch folder
  const char* reason;
};

class RefusingFiles : public ::testing::TestWithParam<Refusal> {};

TEST_P(RefusingFiles, LoseEveryRecordAndSayItOnceThenCount) {
  const Refusal& row = GetParam();
  TempDir dir;
  const std::string file = row.file[0] == '/' ? row.file : dir.File(row.file);
  Said said;
  const Bytes frame = DataFrame(20);
  {
    TCapture capture(file, said.Sink());
    for (int i = 0; i < 50; ++i) {
      capture.Frame(frame.data(), TCapture::ToModule);
      std::this_thread::sleep_for(std::chrono::microseconds(200));  // several batches
    }
  }
  EXPECT_EQ(said.Count(std::string("records are being lost (") + row.reason + ")"), 1)
      << ::testing::PrintToString(said.lines);
  EXPECT_EQ(said.Count("50 of 50 records lost"), 1) << ::testing::PrintToString(said.lines);
  EXPECT_EQ(said.lines.size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Files, RefusingFiles,
    ::testing::Values(Refusal{"FullDisk", "/dev/full", "No space left on device"},
                      Refusal{"NoSuchFolder", "missing/link.pcap", "No such file or directory"},
                      Refusal{"AFolder", ".", "Is a directory"}),
    [](const auto& info) { return info.param.name; });

TEST(Capture, NothingIsSaidWhenNothingIsLost) {
  TempDir dir;
  Said said;
  {
    TCapture capture(dir.File("link.pcap"), said.Sink());
    const Bytes frame = DataFrame(20);
    for (int i = 0; i < 100; ++i) capture.Frame(frame.data(), TCapture::FromModule);
    EXPECT_EQ(capture.Records(), 100u);
  }
  EXPECT_TRUE(said.lines.empty());
  EXPECT_EQ(ReadPcap(dir.File("link.pcap")).Records.size(), 100u);
}

// A reader that has stopped reading stands for a disk that cannot keep up: the frames keep being
// handed over at once, and what does not fit the queue is lost and counted.
TEST(Capture, AStalledFileLosesRecordsWithoutHoldingUpTheCaller) {
  TempDir dir;
  const std::string fifo = dir.File("link.pcap");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  Said said;
  const Bytes frame = DataFrame(1509);
  const int frames = static_cast<int>(3 * TCapture::kQueueLimit / frame.size());
  std::string drained;
  std::uint64_t records = 0, lost = 0;
  std::thread drain;
  {
    TCapture capture(fifo, said.Sink());
    std::atomic<bool> handed{false};
    std::thread caller([&] {
      for (int i = 0; i < frames; ++i) capture.Frame(frame.data(), TCapture::ToModule);
      handed = true;
    });
    const bool done = WaitUntil([&] { return handed.load(); }, std::chrono::seconds(60));
    caller.join();
    ASSERT_TRUE(done);
    EXPECT_GT(capture.Lost(), 0u);
    EXPECT_EQ(said.Count("records are being lost (the file is written too slowly)"), 1);
    records = capture.Records();
    lost = capture.Lost();
    // The reader comes back and takes everything up to the end the writer makes when it goes.
    drain = std::thread([&] {
      char buf[65536];
      for (;;) {
        const ssize_t n = read(reader, buf, sizeof buf);
        if (n == 0) break;
        if (n > 0)
          drained.append(buf, static_cast<std::size_t>(n));
        else
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  drain.join();
  close(reader);
  const PcapFile f = ParsePcap(drained);
  EXPECT_TRUE(f.Valid);
  EXPECT_EQ(records, static_cast<std::uint64_t>(frames));
  EXPECT_EQ(f.Records.size() + lost, records);
  EXPECT_EQ(said.Count(std::to_string(lost) + " of " + std::to_string(records) + " records lost"),
            1);
}

// A file that fills up in the middle of a record keeps only whole records, so that readers still
// open it. The file size limit stands for the full disk.
TEST(Capture, AFileThatFillsUpKeepsOnlyWholeRecords) {
  TempDir dir;
  const Bytes frame = DataFrame(100);
  const std::size_t record = 16 + 2 + frame.size();
  signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit small = old;
  small.rlim_cur = 24 + 3 * record + record / 2;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  Said said;
  {
    TCapture capture(dir.File("link.pcap"), said.Sink());
    for (int i = 0; i < 10; ++i) capture.Frame(frame.data(), TCapture::FromModule);
  }
  setrlimit(RLIMIT_FSIZE, &old);
  const PcapFile f = ReadPcap(dir.File("link.pcap"));
  EXPECT_TRUE(f.Valid);
  EXPECT_EQ(f.Records.size(), 3u);
  EXPECT_EQ(said.Count("records are being lost (File too large)"), 1);
  EXPECT_EQ(said.Count("7 of 10 records lost"), 1);
}

}  // namespace

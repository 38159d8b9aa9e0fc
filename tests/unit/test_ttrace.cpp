// The frame trace's writer on its own: records in order in a file that stays within its limit,
// and a file that takes nothing never holds up the thread that hands frames over.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "src/cmuxframe.h"
#include "src/ttrace.h"
#include "tests/support/kitlog.h"
#include "tests/support/tempdir.h"

using namespace testing_support;

namespace {

using Bytes = std::vector<std::uint8_t>;

// A data frame of DLC 1 whose information says which frame it is, padded to about 1500 octets.
Bytes Numbered(int n) {
  std::string info = "frame " + std::to_string(n) + ";";
  info.resize(1500, 'p');
  return CmuxBuildFrame(1, FT_UIH, reinterpret_cast<const std::uint8_t*>(info.data()),
                        static_cast<int>(info.size()), true);
}

// The frame numbers of a trace file's records, in order.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> out;
  static const std::regex number("frame ([0-9]+);");
  for (auto it = std::sregex_iterator(text.begin(), text.end(), number);
       it != std::sregex_iterator(); ++it)
    out.push_back(std::stoi((*it)[1]));
  return out;
}

std::uintmax_t Size(const std::string& path) {
  std::error_code ec;
  const std::uintmax_t n = std::filesystem::file_size(path, ec);
  return ec ? 0 : n;
}

// Past its limit the file moves aside as QUBO.log.1 and starts anew: the two hold the latest
// records, each file whole records in order, and neither grows past the limit. At 115200 bit/s a
// trace of every octet would otherwise grow by about 0.7 MB a second, without end.
TEST(Trace, StaysWithinItsLimitKeepingTheLastFileBeside) {
  TempDir dir;
  const std::string file = dir.File("QUBO.log");
  dir.Write("QUBO.log.1", "from a session long ago\n");
  const int frames = 3000;  // about 5 MB of records at detail 3
  std::uint64_t lost = 0;
  {
    TTrace trace(file, 3, TTrace::kMiB, nullptr);
    for (int i = 0; i < frames; ++i) {
      trace.Frame(Numbered(i).data(), i % 2 == 0);
      if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    lost = trace.Lost();
  }
  EXPECT_LE(Size(file), TTrace::kMiB);
  EXPECT_LE(Size(file + ".1"), TTrace::kMiB);
  EXPECT_GT(Size(file + ".1"), TTrace::kMiB / 2);
  const std::string older = dir.Read("QUBO.log.1"), newer = dir.Read("QUBO.log");
  EXPECT_TRUE(older.starts_with("\n====")) << older.substr(0, 40);
  EXPECT_TRUE(newer.starts_with("\n====")) << newer.substr(0, 40);
  std::vector<int> numbers = Numbers(older);
  const std::vector<int> latest = Numbers(newer);
  numbers.insert(numbers.end(), latest.begin(), latest.end());
  ASSERT_FALSE(latest.empty());
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end());
  if (lost == 0) {
    EXPECT_EQ(latest.back(), frames - 1);
  }
}

// A FIFO that nobody reads stands for a file that takes nothing: handing a frame over never waits
// for it (opening it for every record would wait for a reader without end), the records are lost
// and the owner is told once.
TEST(Trace, AFileThatTakesNothingNeverHoldsUpTheCaller) {
  TempDir dir;
  const std::string fifo = dir.File("QUBO.log");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::vector<std::string> said;
  std::mutex mutex;
  {
    TTrace trace(fifo, 1, TTrace::kMiB, [&](std::string_view text) {
      std::lock_guard lock(mutex);
      said.emplace_back(text);
    });
    const Bytes sabm = {0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9};
    for (int i = 0; i < 10; ++i) trace.Frame(sabm.data(), false);
    EXPECT_TRUE(WaitUntil([&] { return trace.Lost() == 10; }));
  }
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(
      said[0],
      "Frame trace " + fifo +
          ": records are being lost (No such device or address); the link goes on unaffected");
  EXPECT_EQ(said[1], "Frame trace " + fifo + ": 10 of 10 records lost");
}

}  // namespace

/*
 * Tests ListProcesses against a fake /proc built in a temporary folder and against the real one.
 * FakeProc makes a numbered folder with an exe link for each given process, plus entries that are
 * not processes. The tests show that only numbered folders with a readable exe link are counted,
 * each as its pid and the lower-cased base name of the link. They also show that listing stops at
 * the buffer's capacity and that a missing root gives zero.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "platform/processes.h"
#include "tests/support/tempdir.h"

using platform::ListProcesses;
using platform::ProcessEntry;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

// A /proc with the given pid -> executable links, plus entries that are not processes.
void FakeProc(const TempDir& root, const std::vector<std::pair<std::string, std::string>>& procs) {
  // Each pid becomes a folder whose exe link points at the given path; the target need not exist.
  for (const auto& [pid, exe] : procs) {
    fs::create_directories(root.File(pid));
    fs::create_symlink(exe, root.File(pid + "/exe"));
  }
  // "self" and "sys" are not numbers, so a listing that took them would give more than three
  // records.
  fs::create_directories(root.File("self"));
  fs::create_symlink("/usr/bin/self", root.File("self/exe"));
  fs::create_directories(root.File("sys"));
  fs::create_directories(root.File("42"));  // a kernel thread: no exe link
}

TEST(ListProcesses, GivesPidAndLowerCaseBaseNameOfEveryReadableProcess) {
  TempDir root;
  FakeProc(root,
           {{"1", "/sbin/init"}, {"4711", "/opt/Tools/QUILLON"}, {"99", "/x/quillon (deleted)"}});
  // The 256 slots are more than enough; only the first n returned are filled.
  std::vector<ProcessEntry> records(256);
  const std::size_t n = ListProcesses(records, root.Path());
  // Three of five numbered folders count: "42" has no exe link, and "self" and "sys" are not pids.
  ASSERT_EQ(n, 3u);
  records.resize(n);
  // Nothing here fixes the order in which records come back, so they are sorted by pid before
  // being checked.
  std::sort(records.begin(), records.end(),
            [](const auto& a, const auto& b) { return a.ProcessId < b.ProcessId; });
  EXPECT_EQ(records[0].ProcessId, 1u);
  EXPECT_EQ(records[0].ExeFile, "init");
  EXPECT_EQ(records[1].ProcessId, 99u);
  // Only the part after the last '/' is kept, so the " (deleted)" suffix stays in the name.
  EXPECT_EQ(records[1].ExeFile, "quillon (deleted)");
  EXPECT_EQ(records[2].ProcessId, 4711u);
  // "/opt/Tools/QUILLON" gives "quillon": the folders before it are dropped and the name is
  // lower-cased.
  EXPECT_EQ(records[2].ExeFile, "quillon");
}

TEST(ListProcesses, StopsAtCapacityAndToleratesMissingRoot) {
  TempDir root;
  FakeProc(root, {{"1", "/a"}, {"2", "/b"}, {"3", "/c"}});
  std::vector<ProcessEntry> two(2);
  // Three processes and two slots give 2, not an error.
  EXPECT_EQ(ListProcesses(two, root.Path()), 2u);
  EXPECT_EQ(ListProcesses(std::span<ProcessEntry>{}, root.Path()), 0u);
  std::vector<ProcessEntry> records(8);
  // A root that does not exist gives 0 records rather than failing.
  EXPECT_EQ(ListProcesses(records, root.File("missing")), 0u);
}

TEST(ListProcesses, FindsThisProcessInTheRealProcessList) {
  // 100000 slots, so that every process of the real system fits.
  std::vector<ProcessEntry> records(100000);
  const std::size_t n = ListProcesses(records);
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto it = std::find_if(records.begin(), records.begin() + static_cast<long>(n),
                               [&](const auto& r) { return r.ProcessId == self; });
  ASSERT_NE(it, records.begin() + static_cast<long>(n));
  // Passes only while the test binary is named test_processes.
  EXPECT_EQ(it->ExeFile, "test_processes");
}

}  // namespace

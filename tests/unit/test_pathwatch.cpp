// The watch of a module's link path: told when the path comes (back) into being, however much of
// the way to it was gone.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/pathwatch.h"
#include "tests/support/kitlog.h"
#include "tests/support/tempdir.h"

using platform::PathWatch;
using testing_support::TempDir;
using testing_support::WaitUntil;

namespace {

namespace fs = std::filesystem;

struct Way {
  const char* name;
  const char* path;  // below the test's folder
  // Makes the path as a device's return would.
  void (*make)(const fs::path& dir, const fs::path& path);
  friend void PrintTo(const Way& w, std::ostream* os) { *os << w.name; }
};

class Watch : public ::testing::TestWithParam<Way> {};

TEST_P(Watch, TheReturnOfThePathIsTold) {
  const Way& way = GetParam();
  TempDir dir;
  const fs::path root = dir.Path();
  const fs::path path = root / way.path;
  std::atomic<int> told{0};
  PathWatch watch(path.string(), [&] { ++told; });
  ASSERT_TRUE(watch.Ok());
  dir.Write("other", "x");
  way.make(root, path);
  EXPECT_TRUE(WaitUntil([&] { return told > 0; }));
  // Gone again and back: told again.
  fs::remove(path);
  const int before = told;
  way.make(root, path);
  EXPECT_TRUE(WaitUntil([&] { return told > before; }));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, Watch,
    ::testing::Values(
        Way{"ALinkMade", "modem",
            [](const fs::path& dir, const fs::path& path) {
              fs::create_symlink(dir / "other", path);
            }},
        Way{"ALinkMovedThere", "modem",
            [](const fs::path& dir, const fs::path& path) {
              fs::create_symlink(dir / "other", dir / "modem.new");
              fs::rename(dir / "modem.new", path);
            }},
        // As /dev/serial/by-id goes with the last adapter and comes back with the next.
        Way{"AFolderOnTheWayMadeToo", "serial/by-id/usb-module-if00",
            [](const fs::path& dir, const fs::path& path) {
              fs::create_directories(path.parent_path());
              fs::create_symlink(dir / "other", path);
            }}),
    [](const auto& info) { return std::string(info.param.name); });

// A path whose whole way is gone with the folder it was watched in is still seen coming back.
TEST(PathWatch, AWatchedFolderThatGoesIsFollowedUp) {
  TempDir dir;
  const fs::path way = fs::path(dir.Path()) / "serial" / "by-id";
  fs::create_directories(way);
  std::atomic<int> told{0};
  PathWatch watch((way / "module").string(), [&] { ++told; });
  ASSERT_TRUE(watch.Ok());
  fs::remove_all(fs::path(dir.Path()) / "serial");
  fs::create_directories(way);
  std::ofstream(way / "module").put('x');
  EXPECT_TRUE(WaitUntil([&] { return told > 0; }));
}

}  // namespace

/*
 * Tests ListSerialPorts on a fake sysfs tty class folder and tests the NaturalLess ordering it
 * sorts by. Tty makes one entry, which has a device link only for ports backed by hardware and may
 * also have a type file. A port is offered when it has a device link and its type is not "0"; an
 * entry with no type file counts as well. Names are ordered with digit runs compared by value.
 * When the folder cannot be read, a fixed list of ttyS0 to ttyS15 is given.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/serialports.h"
#include "tests/support/tempdir.h"

using platform::ListSerialPorts;
using platform::NaturalLess;
using testing_support::TempDir;

namespace {

namespace fs = std::filesystem;

// One tty class entry; device = false for the virtual consoles and ptys.
void Tty(const TempDir& root, const std::string& name, bool device, const char* type = nullptr) {
  fs::create_directories(root.File(name));
  // The link's target is never read here; only the device link being there matters.
  if (device) fs::create_symlink("../../devices/platform/serial8250", root.File(name + "/device"));
  if (type) root.Write(name + "/type", std::string(type) + "\n");
}

TEST(ListSerialPorts, OffersDeviceBackedPortsInNaturalOrder) {
  TempDir root;
  Tty(root, "tty", false);
  Tty(root, "tty1", false);
  Tty(root, "ptmx", false);
  Tty(root, "ttyS10", true, "4");
  Tty(root, "ttyS2", true, "4");
  Tty(root, "ttyS3", true, "0");  // 8250 placeholder without a UART
  Tty(root, "ttyS4", true);       // no type file: kept
  Tty(root, "ttyUSB0", true);
  Tty(root, "ttyACM1", true);
  Tty(root, "ttyACM0", true);
  // tty, tty1 and ptmx have no device and ttyS3 has type 0, so all four are left out; ttyS10 comes
  // after ttyS4 because 10 > 4.
  EXPECT_EQ(ListSerialPorts(root.Path()), (std::vector<std::string>{"ttyACM0", "ttyACM1", "ttyS2",
                                                                    "ttyS4", "ttyS10", "ttyUSB0"}));
}

TEST(ListSerialPorts, FixedListWhenSysfsCannotBeRead) {
  TempDir root;
  const auto names = ListSerialPorts(root.File("missing"));
  // 16 names, ttyS0 through ttyS15.
  ASSERT_EQ(names.size(), 16u);
  EXPECT_EQ(names.front(), "ttyS0");
  EXPECT_EQ(names.back(), "ttyS15");
}

// A name that is a prefix of another comes first ("ttyS" < "ttyS0"), and leading zeros do not
// count ("ttyS007" < "ttyS8" because 7 < 8).
TEST(NaturalLess, ComparesNumbersByValue) {
  struct Case {
    const char* a;
    const char* b;
    bool less;
  } cases[] = {
      {"ttyS2", "ttyS10", true}, {"ttyS10", "ttyS2", false}, {"ttyS1", "ttyUSB0", true},
      {"ttyS", "ttyS0", true},   {"ttyS0", "ttyS0", false},  {"ttyS007", "ttyS8", true},
      {"a", "b", true},          {"ttyS1a", "ttyS1b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NaturalLess(c.a, c.b), c.less) << c.a << " < " << c.b;
}

}  // namespace

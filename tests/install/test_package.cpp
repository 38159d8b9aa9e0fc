// The Debian package of `make package`: unpacked into a scratch root with dpkg-deb, its quillon
// runs against its modem-sim; it declares what it needs, lintian finds no error in it, and
// systemd accepts its service unit.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "tests/install/tree.h"

namespace {

using namespace install_test;
namespace fs = std::filesystem;

std::string Deb() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(PACKAGE_DIR, ec))
    if (entry.path().extension() == ".deb") return entry.path().string();
  return {};
}

class Package : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(deb_, "") << "no package in " << PACKAGE_DIR;
    Command unpack("/usr/bin/dpkg-deb", {"-x", deb_, root_.Path()});
    ASSERT_TRUE(unpack.Ok()) << unpack.output;
  }

  const std::string deb_ = Deb();
  TempDir root_;
};

TEST_F(Package, ItsQuillonAnswersThroughAVirtualPort) {
  TreeRun run(root_.File("usr/bin"));
  ASSERT_NO_FATAL_FAILURE(run.StartModule());
  ASSERT_NO_FATAL_FAILURE(run.StartProgram());
  EXPECT_EQ(run.UseCom1AndMailslot(), "") << run.Log() << run.Events();
}

TEST_F(Package, LintianFindsNoError) {
  Command lintian("/usr/bin/lintian", {"--fail-on", "error", deb_});
  EXPECT_TRUE(lintian.Ok()) << lintian.output;
}

bool Elf(const fs::path& file) {
  char magic[4] = {};
  std::ifstream(file, std::ios::binary).read(magic, sizeof magic);
  return std::string(magic, sizeof magic) ==
         "\x7f"
         "ELF";
}

// The package a library file belongs to on this machine, or "" when none does.
std::string Owner(const std::string& path) {
  // dpkg knows a file by the path its package installed, before or after the /usr merge.
  std::error_code ec;
  const std::string candidates[] = {path, fs::canonical(path, ec).string(),
                                    path.rfind("/usr/", 0) == 0 ? path.substr(4) : "/usr" + path};
  for (const std::string& p : candidates) {
    Command search("/usr/bin/dpkg-query", {"--search", p});
    if (search.Ok()) return search.output.substr(0, search.output.find_first_of(":,"));
  }
  return {};
}

// The files ldd found for each library name: "\tlibc.so.6 => /lib/.../libc.so.6 (0x...)", the
// loader itself as "\t/lib64/ld-linux-x86-64.so.2 (0x...)".
std::map<std::string, std::string> Found(const std::string& ldd) {
  std::map<std::string, std::string> found;
  std::istringstream lines(ldd);
  for (std::string line; std::getline(lines, line);) {
    const std::size_t path = line.find('/'), end = line.find(" (");
    if (path == std::string::npos || end == std::string::npos || end < path) continue;
    const std::string file = line.substr(path, end - path);
    const std::size_t arrow = line.find(" => "), start = line.find_first_not_of('\t');
    const std::string name = arrow == std::string::npos ? fs::path(file).filename().string()
                                                        : line.substr(start, arrow - start);
    found[name] = file;
  }
  return found;
}

TEST_F(Package, DependsOnThePackageOfEveryLibraryItsFilesNeed) {
  Command control("/usr/bin/dpkg-deb", {"--field", deb_, "Depends"});
  ASSERT_TRUE(control.Ok()) << control.output;
  std::set<std::string> depends;
  std::istringstream list(control.output);
  for (std::string item; std::getline(list, item, ',');) {
    item.erase(0, item.find_first_not_of(" \n"));
    depends.insert(item.substr(0, item.find_first_of(" (\n")));
  }
  std::set<std::string> needed;
  for (const auto& entry : fs::recursive_directory_iterator(root_.Path())) {
    if (!entry.is_regular_file() || !Elf(entry.path())) continue;
    // The libraries the file names itself; the loader tells which files they are here. Those
    // they need in turn are their packages' business.
    Command dynamic("/usr/bin/readelf", {"-d", entry.path().string()});
    Command ldd("/usr/bin/ldd", {entry.path().string()});
    ASSERT_TRUE(dynamic.Ok() && ldd.Ok()) << entry.path() << dynamic.output << ldd.output;
    const std::map<std::string, std::string> found = Found(ldd.output);
    std::istringstream lines(dynamic.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("(NEEDED)") == std::string::npos) continue;
      const std::size_t from = line.find('[') + 1;
      const std::string soname = line.substr(from, line.find(']') - from);
      const auto library = found.find(soname);
      ASSERT_NE(library, found.end()) << entry.path() << " needs " << soname << "\n" << ldd.output;
      const std::string owner = Owner(library->second);
      EXPECT_NE(owner, "") << library->second;
      if (!owner.empty()) needed.insert(owner);
    }
  }
  EXPECT_FALSE(needed.empty());
  for (const std::string& package : needed)
    EXPECT_TRUE(depends.count(package)) << package << " is not in: " << control.output;
}

TEST_F(Package, SystemdAcceptsTheServiceAndItsSandbox) {
  // As installed from the package: the unit, its program and its manual page in the root.
  const std::vector<std::string> analyze = {"MANPATH=" + root_.File("usr/share/man"),
                                            "systemd-analyze", "--root=" + root_.Path()};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), analyze.begin(), analyze.end());
    return Command("/usr/bin/env", args);
  };
  const Command verify = run({"verify", "--recursive-errors=no", "quillon@modem1.service"});
  EXPECT_TRUE(verify.Ok()) << verify.output;
  EXPECT_EQ(verify.output, "");
  // Its exposure as systemd rates it: at most 1.6 of 10 (a service without a sandbox rates 9.6),
  // with the devices it may open limited to those a module's link can be and the ptys.
  const Command security =
      run({"security", "--offline=true", "--threshold=16", "quillon@modem1.service"});
  EXPECT_TRUE(security.Ok()) << security.output;
  const std::string overall = "Overall exposure level for quillon@modem1.service: ";
  const std::size_t at = security.output.find(overall);
  ASSERT_NE(at, std::string::npos) << security.output;
  EXPECT_LE(std::stod(security.output.substr(at + overall.size())), 1.6) << security.output;
  const std::string acl = "Service has a device ACL with some special devices: ";
  const std::size_t from = security.output.find(acl);
  ASSERT_NE(from, std::string::npos) << security.output;
  std::istringstream list(security.output.substr(
      from + acl.size(), security.output.find('\n', from) - from - acl.size()));
  std::set<std::string> devices;
  for (std::string device; list >> device && device.find(':') != std::string::npos;)
    devices.insert(device);
  // The clock's device is read-only, from ProtectClock=.
  const std::set<std::string> allowed = {"char-ttyS:rw",       "char-ttyUSB:rw", "char-ttyACM:rw",
                                         "char-usb_device:rw", "char-pts:rw",    "/dev/ptmx:rw",
                                         "char-rtc:r"};
  EXPECT_EQ(devices, allowed);
}

}  // namespace

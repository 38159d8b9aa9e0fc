// `cmake --install` (what `make install` runs) into a scratch root with DESTDIR and a prefix of
// its own: every file where it belongs, and the installed programs working from there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <iterator>
#include <regex>
#include <set>
#include <sstream>
#include <vector>

#include "app/ConfigCheck.h"
#include "platform/library.h"
#include "src/tconfig.h"
#include "tests/install/tree.h"
#include "tests/support/ser2net.h"

namespace {

using namespace install_test;
namespace fs = std::filesystem;

constexpr const char* kPrefix = "/opt/quillon";

// The build tree installed under root + kPrefix, as `DESTDIR=root make install
// PREFIX=/opt/quillon` does.
class Installed : public ::testing::Test {
 protected:
  void SetUp() override {
    Command install("/usr/bin/env", {"DESTDIR=" + root_.Path(), CMAKE_BINARY, "--install",
                                     BUILD_DIR, "--prefix", kPrefix});
    ASSERT_TRUE(install.Ok()) << install.output;
  }
  // Where a file of the installed tree lies now.
  std::string At(const std::string& path) const { return root_.Path() + kPrefix + "/" + path; }

  TempDir root_;
};

bool Executable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) == 0111;
}

TEST_F(Installed, EachFileWhereItBelongs) {
  for (const char* program : {"quillon", "modem-sim", "mailslot-send"})
    EXPECT_TRUE(Executable(At(std::string("bin/") + program))) << program;
  // The libraries where the installed program looks for them.
  const std::string lib = platform::PrivateLibraryDir(At("bin"));
  for (const char* library : {"libftvspc.so", "libipserial.so", "libqd2xx.so"})
    EXPECT_TRUE(fs::is_regular_file(lib + "/" + library)) << lib << "/" << library;
  for (const char* file :
       {"share/applications/quillon.desktop", "share/icons/hicolor/256x256/apps/quillon.png",
        "share/man/man1/quillon.1.gz", "share/man/man1/modem-sim.1.gz",
        "share/man/man1/mailslot-send.1.gz", "lib/systemd/system/quillon@.service",
        "lib/sysusers.d/quillon.conf", "share/doc/quillon/copyright",
        "share/doc/quillon/changelog.gz", "share/doc/quillon/configuration.md",
        "share/doc/quillon/examples/quillon.ini"})
    EXPECT_TRUE(fs::is_regular_file(At(file))) << file;
  // Nothing points into the build tree: no library path in the programs, no path in the files
  // that name the programs.
  for (const char* file : {"bin/quillon", "bin/modem-sim", "bin/mailslot-send"}) {
    Command dynamic("/usr/bin/readelf", {"-d", At(file)});
    ASSERT_TRUE(dynamic.Ok()) << dynamic.output;
    EXPECT_EQ(dynamic.output.find("PATH"), std::string::npos) << file << dynamic.output;
  }
  for (const char* file :
       {"share/applications/quillon.desktop", "lib/systemd/system/quillon@.service"})
    EXPECT_EQ(TempDir::ReadFile(At(file)).find(BUILD_DIR), std::string::npos) << file;
}

TEST_F(Installed, TheDesktopEntryStartsTheInstalledProgramWithItsIcon) {
  const std::string entry = At("share/applications/quillon.desktop");
  Command validate("/usr/bin/desktop-file-validate", {entry});
  EXPECT_TRUE(validate.Ok()) << validate.output;
  const std::string text = TempDir::ReadFile(entry);
  EXPECT_NE(text.find("\nExec=" + std::string(kPrefix) + "/bin/quillon\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("\nIcon=quillon\n"), std::string::npos) << text;
  // The icon the program itself shows in its window and the tray.
  EXPECT_TRUE(TempDir::ReadFile(At("share/icons/hicolor/256x256/apps/quillon.png")) ==
              TempDir::ReadFile(SOURCE_DIR "/app/quillon.png"));
}

TEST_F(Installed, ManualPagesRenderCleanlyAndCoverEveryOptionOfTheHelp) {
  for (const char* page : {"quillon", "modem-sim", "mailslot-send"}) {
    SCOPED_TRACE(page);
    const std::string file = At(std::string("share/man/man1/") + page + ".1.gz");
    Command warnings("/bin/sh", {"-c", "zcat '" + file + "' | groff -man -Tutf8 -ww -z"});
    EXPECT_TRUE(warnings.Ok()) << warnings.output;
    EXPECT_EQ(warnings.output, "");
    Command rendered("/usr/bin/env", {"MANWIDTH=200", "man", "-l", file});
    ASSERT_TRUE(rendered.Ok()) << rendered.output;
    Command help(At("bin/") + page, {"--help"});
    ASSERT_TRUE(help.Ok()) << help.output;
    // Every option of the help, and its usage line.
    std::istringstream lines(help.output);
    int options = 0;
    for (std::string line; std::getline(lines, line);) {
      std::smatch option;
      if (std::regex_search(line, option, std::regex("^  (?:-[a-zA-Z], )?(--[a-z0-9-]+)"))) {
        ++options;
        EXPECT_NE(rendered.output.find(option[1].str()), std::string::npos) << option[1];
      }
    }
    const std::string usage = help.output.substr(7, help.output.find('\n') - 7);
    EXPECT_NE(rendered.output.find(usage), std::string::npos) << usage;
    if (std::string(page) == "quillon") {
      // And every key of its configuration.
      std::vector<const char*> keys(std::begin(ChannelKeyNames), std::end(ChannelKeyNames));
      keys.insert(keys.end(), std::begin(MonitorKeyNames), std::end(MonitorKeyNames));
      keys.insert(keys.end(), std::begin(WindowKeyNames), std::end(WindowKeyNames));
      for (const char* key : keys) EXPECT_NE(rendered.output.find(key), std::string::npos) << key;
    }
    if (std::string(page) == "modem-sim") {
      EXPECT_GT(options, 30);
    }
  }
}

struct Link {
  const char* name;
  bool networkServer;
  friend void PrintTo(const Link& l, std::ostream* os) { *os << l.name; }
};

class InstalledRuns : public Installed, public ::testing::WithParamInterface<Link> {};

// From a folder of its own, far from the build tree, with the libraries of the installed tree:
// the virtual ports' library for COM1, and the IP serial library behind ser2net.
TEST_P(InstalledRuns, AsFromTheBuildTree) {
  TreeRun run(At("bin"));
  ASSERT_NO_FATAL_FAILURE(run.StartModule());
  std::unique_ptr<Ser2Net> server;
  std::string physical;
  if (GetParam().networkServer) {
    server = std::make_unique<Ser2Net>(run.Link());
    ASSERT_TRUE(server->Ok()) << server->Output();
    physical =
        "ChnlType=MOXA5610\nChnlHost=127.0.0.1\nChnlPort=" + std::to_string(server->Port()) + "\n";
  }
  ASSERT_NO_FATAL_FAILURE(run.StartProgram(physical));
  EXPECT_EQ(run.UseCom1AndMailslot(), "") << run.Log() << run.Events();
}

INSTANTIATE_TEST_SUITE_P(Links, InstalledRuns,
                         ::testing::Values(Link{"SerialPort", false},
                                           Link{"NetworkSerialServer", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

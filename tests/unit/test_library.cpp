#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/library.h"
#include "tests/support/tempdir.h"

using platform::FindLibrary;
using platform::LibraryCandidates;
using testing_support::TempDir;

namespace {

TEST(LibraryCandidates, ConfiguredNamesMapToLinuxLibraries) {
  const std::string bin = "/opt/q/bin";
  // Beside the executable (the build tree), then the installed tree's private folder.
  const std::string lib = platform::PrivateLibraryDir(bin);
  struct {
    const char* name;
    std::vector<std::string> files;
  } cases[] = {
      {"ftvspc.dll", {"/opt/q/bin/libftvspc.so", lib + "/libftvspc.so"}},
      {"FTVSPC.DLL", {"/opt/q/bin/libftvspc.so", lib + "/libftvspc.so"}},
      {"ipserial.dll", {"/opt/q/bin/libipserial.so", lib + "/libipserial.so"}},
      {"ftd2xx.dll", {"libftd2xx.so", "/opt/q/bin/libqd2xx.so", lib + "/libqd2xx.so"}},
      {"nsio.dll", {"/opt/q/bin/libnsio.so", lib + "/libnsio.so", "libnsio.so"}},
      {"/usr/lib/libother.so", {"/usr/lib/libother.so"}},
      {"./here.dll", {"./here.dll"}},
      {"libplain.so", {"/opt/q/bin/libplain.so", lib + "/libplain.so", "libplain.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LibraryCandidates(c.name, bin), c.files);
  }
  // Without the executable's folder only the loader can tell.
  EXPECT_EQ(LibraryCandidates("ftvspc.dll", ""), std::vector<std::string>{"libftvspc.so"});
}

TEST(PrivateLibraryDir, IsAFolderOfTheInstalledTreeBesideBin) {
  const std::string lib = platform::PrivateLibraryDir("/opt/q/bin");
  EXPECT_EQ(lib.rfind("/opt/q/", 0), 0u) << lib;
  EXPECT_EQ(lib.find(".."), std::string::npos) << lib;
  EXPECT_TRUE(lib.ends_with("/quillon")) << lib;
}

TEST(FindLibrary, AnInstalledTreeFindsItsOwnLibraries) {
  TempDir root;
  const std::string bin = root.File("bin");
  const std::string lib = platform::PrivateLibraryDir(bin);
  std::filesystem::create_directories(bin);
  std::filesystem::create_directories(lib);
  std::ofstream(lib + "/libftvspc.so") << "";
  EXPECT_EQ(FindLibrary("ftvspc.dll", bin), lib + "/libftvspc.so");
  // Beside the executable wins, as in the build tree.
  std::ofstream(bin + "/libftvspc.so") << "";
  EXPECT_EQ(FindLibrary("ftvspc.dll", bin), bin + "/libftvspc.so");
}

TEST(FindLibrary, TakesTheFirstCandidateThatExists) {
  TempDir dir;
  // Not there: the first candidate, so that the caller's open reports it.
  EXPECT_EQ(FindLibrary("ftvspc.dll", dir.Path()), dir.File("libftvspc.so"));
  dir.Write("libnsio.so", "");
  EXPECT_EQ(FindLibrary("nsio.dll", dir.Path()), dir.File("libnsio.so"));
  // The loader knows the C library by its bare name.
  EXPECT_NE(FindLibrary("libc.so.6", dir.Path()).find('/'), std::string::npos);
}

TEST(Library, ResolvesExportedNamesOnly) {
  platform::Library lib;
  EXPECT_FALSE(lib.Load("/nonexistent/libnothing.so"));
  ASSERT_TRUE(lib.Load("libc.so.6"));
  int (*abs_fn)(int) = nullptr;
  ASSERT_TRUE(lib.Resolve("abs", abs_fn));
  EXPECT_EQ(abs_fn(-3), 3);
  EXPECT_FALSE(lib.Resolve("no_such_function_here", abs_fn));
  EXPECT_EQ(abs_fn, nullptr);
}

// Each step at which a configured library can fail, told apart, as each device reports them.
TEST(Library, AConfiguredLibraryIsFoundLoadedAndBoundOrSaysWhereItFailed) {
  TempDir dir;
  dir.Write("notalibrary.so", "text, not code");
  const struct {
    const char* what;
    std::string name;
    const char* entry_point;
    platform::LibraryStep step;
  } cases[] = {
      {"no such file", dir.File("missing.so"), "abs", platform::LibraryStep::CannotOpen},
      {"a folder", dir.Path(), "abs", platform::LibraryStep::CannotLoad},
      {"not a library", dir.File("notalibrary.so"), "abs", platform::LibraryStep::CannotLoad},
      {"an entry point missing", "libc.so.6", "no_such_function_here",
       platform::LibraryStep::MissingEntryPoint},
      {"all there", "libc.so.6", "abs", platform::LibraryStep::Ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::Library lib;
    int (*fn)(int) = nullptr;
    const platform::LibraryStep step = platform::LoadConfigured(
        lib, c.name, [&](const platform::Library& l) { return l.Resolve(c.entry_point, fn); });
    EXPECT_EQ(step, c.step);
    EXPECT_EQ(lib.Loaded(), c.step == platform::LibraryStep::Ready ||
                                c.step == platform::LibraryStep::MissingEntryPoint);
    if (c.step == platform::LibraryStep::Ready) {
      EXPECT_EQ(fn(-3), 3);
    }
  }
}

}  // namespace

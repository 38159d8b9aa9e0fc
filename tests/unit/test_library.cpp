#include <gtest/gtest.h>

#include "platform/library.h"
#include "tests/support/tempdir.h"

using platform::FindLibrary;
using platform::LibraryCandidates;
using testing_support::TempDir;

namespace {

TEST(LibraryCandidates, ConfiguredNamesMapToLinuxLibraries) {
  const std::string bin = "/opt/q/bin";
  struct {
    const char* name;
    std::vector<std::string> files;
  } cases[] = {
      {"ftvspc.dll", {"/opt/q/bin/libftvspc.so"}},
      {"FTVSPC.DLL", {"/opt/q/bin/libftvspc.so"}},
      {"ipserial.dll", {"/opt/q/bin/libipserial.so"}},
      {"ftd2xx.dll", {"libftd2xx.so", "/opt/q/bin/libqd2xx.so"}},
      {"nsio.dll", {"/opt/q/bin/libnsio.so", "libnsio.so"}},
      {"/usr/lib/libother.so", {"/usr/lib/libother.so"}},
      {"./here.dll", {"./here.dll"}},
      {"libplain.so", {"/opt/q/bin/libplain.so", "libplain.so"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(LibraryCandidates(c.name, bin), c.files);
  }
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

}  // namespace

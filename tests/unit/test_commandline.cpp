/*
 * Runs ParseCommandLine over argument lists, with Parse putting a program name first as argv[0],
 * and checks that CommandLineUsage names every option. The table fixes precedence: help beats
 * version in either order, the last -C wins, and the config dir is kept alongside Version. Any
 * unknown option, stray argument or missing value makes the result Bad with a message, even after
 * --help.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/CommandLine.h"

namespace {

using Action = TCommandLine::Action;

TCommandLine Parse(std::vector<const char*> args) {
  args.insert(args.begin(), "quillon");
  return ParseCommandLine(static_cast<int>(args.size()), args.data());
}

// Short options are not bundled: -hV is an error on -h, while -Cm1 is -C with the value m1. An
// empty value after = counts as missing, and a lone "-" is a stray argument.
TEST(CommandLine, EachFormOfEachOption) {
  struct {
    std::vector<const char*> args;
    Action what;
    std::string dir;
    std::string error;
  } cases[] = {
      {{}, Action::Run, "", ""},
      {{"--help"}, Action::Help, "", ""},
      {{"-h"}, Action::Help, "", ""},
      {{"--version"}, Action::Version, "", ""},
      {{"-V"}, Action::Version, "", ""},
      {{"--version", "--help"}, Action::Help, "", ""},
      {{"-h", "-V"}, Action::Help, "", ""},
      {{"--config-dir", "/etc/quillon/m1"}, Action::Run, "/etc/quillon/m1", ""},
      {{"--config-dir=/etc/quillon/m1"}, Action::Run, "/etc/quillon/m1", ""},
      {{"-C", "m1"}, Action::Run, "m1", ""},
      {{"-Cm1"}, Action::Run, "m1", ""},
      {{"-C", "a", "-C", "b"}, Action::Run, "b", ""},
      {{"-C", "m1", "--version"}, Action::Version, "m1", ""},
      {{"--config-dir"}, Action::Bad, "", "option '--config-dir' needs a value DIR"},
      {{"-C"}, Action::Bad, "", "option '--config-dir' needs a value DIR"},
      {{"--config-dir="}, Action::Bad, "", "option '--config-dir' needs a value DIR"},
      {{"--verbose"}, Action::Bad, "", "unknown option '--verbose'"},
      {{"--help=yes"}, Action::Bad, "", "option '--help' takes no value"},
      {{"-hV"}, Action::Bad, "", "option '-h' takes no value"},
      {{"-x"}, Action::Bad, "", "unknown option '-x'"},
      // Qt's own options are not taken either.
      {{"-platform", "offscreen"}, Action::Bad, "", "unknown option '-platform'"},
      {{"quillon.ini"}, Action::Bad, "", "unexpected argument 'quillon.ini'"},
      {{"-"}, Action::Bad, "", "unexpected argument '-'"},
      {{"--help", "--bogus"}, Action::Bad, "", "unknown option '--bogus'"},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (const char* a : c.args) trace += std::string(a) + " ";
    SCOPED_TRACE(trace);
    const TCommandLine line = Parse(c.args);
    EXPECT_EQ(line.What, c.what);
    EXPECT_EQ(line.ConfigDir, c.dir);
    EXPECT_EQ(line.Error, c.error);
  }
}

TEST(CommandLine, TheUsageListsEveryOption) {
  const std::string usage = CommandLineUsage();
  for (const char* part : {"-C, --config-dir DIR", "-h, --help", "-V, --version", "Exit status"})
    EXPECT_NE(usage.find(part), std::string::npos) << part << "\n" << usage;
}

}  // namespace

// The program's command line. Each option is one row of a table that both the parser and the
// usage text go by, so that an option is added in one place.
#pragma once

#include <string>

struct TCommandLine {
  enum class Action {
    Run,      // start the program
    Help,     // print the usage on standard output, exit 0
    Version,  // print the version, exit 0
    Bad,      // print Error and the usage on standard error, exit 2
  };
  Action What = Action::Run;
  std::string Error;
  // The configuration folder: the program runs there as if started there. Empty: the current one.
  std::string ConfigDir;
};

inline constexpr int kExitCannotRun = 1;
inline constexpr int kExitBadCommandLine = 2;

TCommandLine ParseCommandLine(int argc, const char* const* argv);
std::string CommandLineUsage();

/*
 * Parses argv into a TCommandLine using one table of options, kOptions, which also lays out the
 * usage text. Each argument is matched either as a long option, with an optional "=value", or as a
 * short option with its value attached. An option that takes a value may instead take the next
 * argument. The row's Take callback then stores the result. The first bad argument ends parsing
 * with an Action::Bad line that carries only the error, and CommandLineUsage walks the same table
 * to print one help row per option.
 */
#include "app/CommandLine.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace {

// One row per option; a Short of 0 means no short form, which FindShort skips and the usage pads
// with spaces.
struct TOption {
  const char* Long;
  char Short;
  const char* Value;  // the value's name in the usage; null for an option without one
  const char* Help;
  // Writes the parsed value into the line being built; an option without a value is passed an
  // empty string.
  void (*Take)(TCommandLine& line, const std::string& value);
};

constexpr TOption kOptions[] = {
    {"--config-dir", 'C', "DIR",
     "run in the configuration folder DIR as if started\n"
     "there: its quillon.ini, its lock and its relative\n"
     "port names (default: the current directory)",
     [](TCommandLine& l, const std::string& v) { l.ConfigDir = v; }},
    {"--help", 'h', nullptr, "print this help and exit",
     [](TCommandLine& l, const std::string&) {
       // Help outranks Version whatever their order: "-V -h" and "-h -V" both end as Help.
       if (l.What == TCommandLine::Action::Run || l.What == TCommandLine::Action::Version)
         l.What = TCommandLine::Action::Help;
     }},
    {"--version", 'V', nullptr, "print the version and exit",
     [](TCommandLine& l, const std::string&) {
       if (l.What == TCommandLine::Action::Run) l.What = TCommandLine::Action::Version;
     }},
};

// Exact, case-sensitive match on the part before any '='.
const TOption* FindLong(std::string_view name) {
  for (const TOption& o : kOptions)
    if (name == o.Long) return &o;
  return nullptr;
}

const TOption* FindShort(char name) {
  for (const TOption& o : kOptions)
    if (o.Short != 0 && name == o.Short) return &o;
  return nullptr;
}

// Starts from a fresh line, so options taken before the error, such as a ConfigDir, are not
// carried into the Bad result.
TCommandLine Bad(std::string error) {
  TCommandLine line;
  line.What = TCommandLine::Action::Bad;
  line.Error = std::move(error);
  return line;
}

}  // namespace

TCommandLine ParseCommandLine(int argc, const char* const* argv) {
  TCommandLine line;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i] ? argv[i] : "";
    const TOption* option = nullptr;
    std::string value;
    bool inline_value = false;
    // "--" alone has size 2, so it falls through to the unexpected-argument branch.
    if (arg.rfind("--", 0) == 0 && arg.size() > 2) {
      // Without '=', eq is npos and substr(0, npos) keeps the whole argument as the name.
      const std::size_t eq = arg.find('=');
      option = FindLong(std::string_view(arg).substr(0, eq));
      if (!option) return Bad("unknown option '" + arg.substr(0, eq) + "'");
      if (eq != std::string::npos) {
        if (!option->Value) return Bad("option '" + std::string(option->Long) + "' takes no value");
        value = arg.substr(eq + 1);
        inline_value = true;
      }
    } else if (arg.size() >= 2 && arg[0] == '-' && arg[1] != '-') {
      option = FindShort(arg[1]);
      if (!option) return Bad("unknown option '" + arg + "'");
      if (arg.size() > 2) {
        if (!option->Value) return Bad("option '" + arg.substr(0, 2) + "' takes no value");
        value = arg.substr(2);
        inline_value = true;
      }
    } else {
      return Bad("unexpected argument '" + arg + "'");
    }
    // A separate value takes the next argument and skips it, so "-C -h" takes "-h" as the folder.
    if (option->Value && !inline_value) {
      // Errors name the long form even when the short one was typed: a bare "-C" reports
      // "--config-dir" as needing DIR.
      if (i + 1 >= argc || argv[i + 1] == nullptr)
        return Bad("option '" + std::string(option->Long) + "' needs a value " + option->Value);
      value = argv[++i];
    }
    // Empty values fail in every form: "--config-dir=", "-C ''" and an empty next argument all end
    // as Bad.
    if (option->Value && value.empty())
      return Bad("option '" + std::string(option->Long) + "' needs a value " + option->Value);
    option->Take(line, value);
  }
  return line;
}

std::string CommandLineUsage() {
  std::string text =
      "Usage: quillon [OPTION]...\n"
      "Switches a cellular module into 3GPP TS 27.010 multiplexer mode and offers its\n"
      "channels as virtual serial ports. The settings are the file quillon.ini of the\n"
      "configuration folder; without a display the program runs without a window.\n"
      "\n";
  for (const TOption& o : kOptions) {
    std::string head = "  ";
    // Options without a short form get four spaces, so long names line up after "-x, ".
    head += o.Short ? std::string("-") + o.Short + ", " : "    ";
    head += o.Long;
    if (o.Value) head += std::string(" ") + o.Value;
    constexpr std::size_t kColumn = 24;
    // Pads the head out to column 24, or to two spaces past a longer head, so the help never
    // touches the option name.
    head.resize(std::max(head.size() + 2, kColumn), ' ');
    std::string help = o.Help;
    // After each newline in a help text, indents the next line to column 24; at then skips the
    // inserted spaces and the newline itself.
    for (std::size_t at = 0; (at = help.find('\n', at)) != std::string::npos; at += kColumn + 1)
      help.insert(at + 1, std::string(kColumn, ' '));
    text += head + help + "\n";
  }
  text +=
      "\n"
      "Exit status: 0 after a normal end (also on SIGINT, SIGTERM, SIGHUP or SIGQUIT),\n"
      "1 when the program cannot run (no configuration, one it cannot use, or the\n"
      "folder already taken by another instance), 2 for a bad command line.\n";
  return text;
}

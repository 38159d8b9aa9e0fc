/*
 * Exercises ParseSimOptions, which turns a modem-sim argument list into a TSimOptions, along with
 * the SimUsage help text and the SimCommandMatches rule test. Every case starts from a
 * default-constructed TSimOptions and goes through the local Parse helper. Bad input must return
 * kSimExitUsage and leave a message in the error string that contains an expected phrase. Good
 * input must return 0 and fill the right fields. The tests also pin down several parsing rules:
 * later options override earlier ones, --profile is a base layer wherever it stands, and --version
 * has two meanings.
 */
#include <gtest/gtest.h>

#include <functional>

#include "src/cmuxframe.h"
#include "tools/modemsim/simoptions.h"

namespace {

// Takes the list by value and puts the program name in front, so each test's list holds only
// options, as argv does after its first entry; the caller's vector is left unchanged.
int Parse(std::vector<const char*> args, TSimOptions& o, std::string& error) {
  args.insert(args.begin(), "modem-sim");
  return ParseSimOptions(static_cast<int>(args.size()), args.data(), o, error);
}

// Each case is matched on a fragment of the message, not the whole text. Some cases probe specific
// rules: the "=" form is checked apart from the spaced form (--baud=0), an unknown escape (\q) or
// a short hex escape (\x4) spoils --answer, DLC 0 and empty items are refused in DLC lists, and a
// FOR of 0 is refused by --flow-off. The last case is refused because --n1-default 122 exceeds
// --n1-max 100.
TEST(SimOptions, BadOptionsAreRefusedWithAMessage) {
  struct {
    std::vector<const char*> args;
    const char* says;
  } cases[] = {
      {{}, "--link PATH' is required"},
      {{"--link"}, "'--link' needs a value"},
      {{"--link", "/tmp/m", "--bogus"}, "unknown option '--bogus'"},
      {{"--link", "/tmp/m", "--profile", "nokia"}, "unknown profile 'nokia'"},
      {{"--link", "/tmp/m", "--baud", "fast"}, "'--baud' needs a number from 50 to 4000000"},
      {{"--link", "/tmp/m", "--baud=0"}, "'--baud' needs a number"},
      {{"--link", "/tmp/m", "--cmuxmode", "8"}, "'--cmuxmode' needs a number from 0 to 7"},
      {{"--link", "/tmp/m", "--lose", "0"}, "'--lose' needs a number from 1"},
      {{"--link", "/tmp/m", "--lose", "3x"}, "'--lose' needs a number"},
      {{"--link", "/tmp/m", "--data", "loop"}, "takes echo, at, sink or source"},
      {{"--link", "/tmp/m", "--data", "1=at,0=echo"}, "takes echo, at, sink or source"},
      {{"--link", "/tmp/m", "--error", "+CMUX=?"}, "'--error' needs a command line starting"},
      {{"--link", "/tmp/m", "--silent", "AT\r"}, "'--silent' needs a command line starting"},
      {{"--link", "/tmp/m", "--answer", "AT+IPR?"}, "'--answer' needs CMD=TEXT"},
      {{"--link", "/tmp/m", "--answer", "AT+IPR?=\\q"}, "'--answer' needs CMD=TEXT"},
      {{"--link", "/tmp/m", "--answer", "AT+IPR?=\\x4"}, "'--answer' needs CMD=TEXT"},
      {{"--link", "/tmp/m", "--delay", "AT+CGMR=0"}, "'--delay' needs CMD=MS"},
      {{"--link", "/tmp/m", "--banner", ""}, "'--banner' needs a text"},
      {{"--link", "/tmp/m", "--cmux-query", "a\r\nOK"}, "one line of text"},
      {{"--link", "/tmp/m", "--lines", "1,100"}, "DLC,AFTER,V24[,BREAK]"},
      {{"--link", "/tmp/m", "--lines", "1,100,0x100"}, "DLC,AFTER,V24[,BREAK]"},
      {{"--link", "/tmp/m", "--send-cmd", "reset,10"}, "TYPE,AFTER"},
      {{"--link", "/tmp/m", "--send-cmd", "hex:E3F,10"}, "TYPE,AFTER"},
      {{"--link", "/tmp/m", "--send-frame", "ua,1,10"}, "TYPE,DLC,AFTER"},
      {{"--link", "/tmp/m", "--send-frame", "disc,64,10"}, "TYPE,DLC,AFTER"},
      {{"--link", "/tmp/m", "--source-rate", "-1"}, "'--source-rate' needs a number"},
      {{"--link", "/tmp/m", "--close", "never"}, "takes disc or cld"},
      {{"--link", "/tmp/m", "--refuse", "0"}, "DLC numbers from 1 to 63"},
      {{"--link", "/tmp/m", "--refuse", "2,,3"}, "DLC numbers from 1 to 63"},
      {{"--link", "/tmp/m", "--flow-off", "1,100"}, "DLC,AFTER,FOR"},
      {{"--link", "/tmp/m", "--flow-off", "1,100,0"}, "DLC,AFTER,FOR"},
      {{"--link", "/tmp/m", "--version", "1\r\nOK"}, "one line of text"},
      {{"--link", "/tmp/m", "--cgmr", "1\r\nOK"}, "one line of text"},
      {{"--link", "/tmp/m", "--cgmr"}, "'--cgmr' needs a value"},
      {{"--link", "/tmp/m", "--reject-psc=yes"}, "takes no value"},
      {{"--link", "/tmp/m", "--capture="}, "'--capture' needs a file name"},
      {{"--link", "/tmp/m", "--n1-max", "100", "--n1-default", "122"}, "is above --n1-max"},
  };
  // A fresh TSimOptions for each case keeps fields filled by one case from hiding a failure in the
  // next.
  for (const auto& c : cases) {
    TSimOptions o;
    std::string error;
    EXPECT_EQ(Parse(c.args, o, error), kSimExitUsage) << c.says;
    // On failure this prints the message that was actually produced, so a changed wording shows up
    // at once.
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// --version alone is the tool's own version; with a text it is the module's AT+CGMR answer, as
// --cgmr is.
TEST(SimOptions, VersionIsTheToolsOwnUnlessATextFollows) {
  // shows is the expected ShowVersion flag; cgmr is the AT+CGMR text expected in Version, and it
  // is only checked when shows is false.
  struct {
    std::vector<const char*> args;
    bool shows;
    const char* cgmr;
  } cases[] = {
      {{"--version"}, true, ""},
      {{"--version", "--link", "/tmp/m"}, true, ""},
      {{"--link", "/tmp/m", "--version"}, true, ""},
      {{"--link", "/tmp/m", "--version", "07.02.503"}, false, "07.02.503"},
      {{"--link", "/tmp/m", "--version=07.02.503"}, false, "07.02.503"},
      {{"--link", "/tmp/m", "--cgmr", "12.00.600"}, false, "12.00.600"},
      {{"--link", "/tmp/m", "--cgmr=V_1"}, false, "V_1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    TSimOptions o;
    std::string error;
    // The first case has no --link at all yet still returns 0, so a bare --version does not need
    // the otherwise required link.
    ASSERT_EQ(Parse(c.args, o, error), 0) << error;
    EXPECT_EQ(o.ShowVersion, c.shows);
    if (!c.shows) {
      EXPECT_EQ(o.Version, c.cgmr);
    }
  }
}

// --model is given before --profile and still wins, while Version and Close come from the siemens
// profile. So the profile is applied beneath the explicit options whatever its position; --link is
// given in the "=" form here.
TEST(SimOptions, ProfileIsTheBaseWhereverItStands) {
  TSimOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--model", "Mine", "--link=/tmp/m", "--profile", "siemens", "--ipr", "9600"}, o,
                  error),
            0)
      << error;
  EXPECT_EQ(o.Profile, "siemens");
  EXPECT_EQ(o.Model, "Mine");              // given before the profile, still wins
  EXPECT_EQ(o.Version, "REVISION 03.01");  // from the profile
  EXPECT_EQ(o.Ipr, 9600);
  EXPECT_EQ(o.Close, TSimClose::Cld);
  EXPECT_EQ(o.Link, "/tmp/m");
}

// Mixes the spaced and "=" forms, and repeats --refuse, to show that every listed option reaches
// its own field in one parse.
TEST(SimOptions, EveryOptionLands) {
  TSimOptions o;
  std::string error;
  ASSERT_EQ(Parse({"--link",
                   "/tmp/m",
                   "--data",
                   "sink",
                   "--refuse",
                   "2,4",
                   "--refuse",
                   "5",
                   "--baud",
                   "115200",
                   "--lose",
                   "3",
                   "--corrupt=4",
                   "--garbage",
                   "5",
                   "--fault-dlc",
                   "1",
                   "--hang-after",
                   "0",
                   "--flow-off",
                   "1,200,300",
                   "--no-cmuxmode",
                   "--no-cmux-query",
                   "--n1-max",
                   "127",
                   "--n1-default",
                   "31",
                   "--reject-psc",
                   "--close",
                   "cld",
                   "--test-interval",
                   "1000",
                   "--events",
                   "/tmp/e"},
                  o, error),
            0)
      << error;
  // --data with a mode and no DLC sets every DLC, so the whole array must equal the all-sink
  // array.
  EXPECT_EQ(o.Data, MakeDataModes(TSimData::Sink));
  // Repeated --refuse lists add to each other: 2,4 and then 5 leave 2, 4 and 5 set, and 1 and 3
  // untouched.
  EXPECT_TRUE(o.Refuse[2] && o.Refuse[4] && o.Refuse[5]);
  EXPECT_FALSE(o.Refuse[1] || o.Refuse[3]);
  EXPECT_EQ(o.Baud, 115200);
  EXPECT_EQ(o.Lose, 3);
  EXPECT_EQ(o.Corrupt, 4);
  EXPECT_EQ(o.Garbage, 5);
  EXPECT_EQ(o.FaultDlc, 1);
  // 0 is accepted for --hang-after, while --lose refuses 0.
  EXPECT_EQ(o.HangAfter, 0);
  ASSERT_EQ(o.FlowOff.size(), 1u);
  EXPECT_EQ(o.FlowOff[0].Dlc, 1);
  EXPECT_EQ(o.FlowOff[0].AfterMs, 200);
  EXPECT_EQ(o.FlowOff[0].ForMs, 300);
  EXPECT_TRUE(o.NoCmuxMode && o.NoCmuxQuery && o.RejectPsc);
  EXPECT_EQ(o.N1Max, 127);
  EXPECT_EQ(o.N1Default, 31);
  EXPECT_EQ(o.Close, TSimClose::Cld);
  EXPECT_EQ(o.TestIntervalMs, 1000);
  EXPECT_EQ(o.Events, "/tmp/e");
}

// The options that choose answers, lines, commands and data per DLC, each with its help line.
TEST(SimOptions, EachModuleBehaviourOptionLands) {
  struct {
    std::vector<const char*> args;
    std::function<void(const TSimOptions&)> check;
  } cases[] = {
      {{"--error", "at+cmux=?"},
       [](const TSimOptions& o) {
         // The rule was typed as at+cmux=? and is stored upper-cased.
         ASSERT_EQ(o.Replies.size(), 1u);
         EXPECT_EQ(o.Replies[0].Command, "AT+CMUX=?");
         EXPECT_EQ(o.Replies[0].What, TSimReply::Error);
       }},
      {{"--silent", "AT+IPR?"},
       [](const TSimOptions& o) {
         ASSERT_EQ(o.Replies.size(), 1u);
         EXPECT_EQ(o.Replies[0].What, TSimReply::Silent);
       }},
      {{"--answer", "AT+IPR==\\r\\n+IPR: 0\\x3D\\\\\\r\\n"},  // split at the last "="
       [](const TSimOptions& o) {
         ASSERT_EQ(o.Replies.size(), 1u);
         EXPECT_EQ(o.Replies[0].Command, "AT+IPR=");
         EXPECT_EQ(o.Replies[0].What, TSimReply::Answer);
         EXPECT_EQ(o.Replies[0].Text, "\r\n+IPR: 0=\\\r\n");
       }},
      {{"--delay", "AT+CMUX==3000"},
       [](const TSimOptions& o) {
         // The same last-"=" split as --answer applies: AT+CMUX==3000 gives the rule AT+CMUX= and
         // 3000 ms.
         ASSERT_EQ(o.Delays.size(), 1u);
         EXPECT_EQ(o.Delays[0].Command, "AT+CMUX=");
         EXPECT_EQ(o.Delays[0].Ms, 3000);
       }},
      {{"--no-cmux-query", "--cmux-query", "+CMUX: (0),(0),(1-6),(127)"},
       [](const TSimOptions& o) {
         EXPECT_EQ(o.CmuxQuery, "+CMUX: (0),(0),(1-6),(127)");
         // --no-cmux-query came first, so the later --cmux-query clears it.
         EXPECT_FALSE(o.NoCmuxQuery);  // the later one wins
       }},
      {{"--banner", "RDY\\r\\n+CFUN: 1"},
       [](const TSimOptions& o) { EXPECT_EQ(o.Banner, "RDY\r\n+CFUN: 1"); }},
      {{"--speed-check"}, [](const TSimOptions& o) { EXPECT_TRUE(o.SpeedCheck); }},
      {{"--lines", "2,500,0xCD", "--lines", "2,900,141,0x03"},
       [](const TSimOptions& o) {
         // The second entry gives V24 in decimal; 141 is 0x8D, so numbers are read in either base.
         // An entry without BREAK stores -1.
         ASSERT_EQ(o.Lines.size(), 2u);
         EXPECT_EQ(o.Lines[0].Dlc, 2);
         EXPECT_EQ(o.Lines[0].AfterMs, 500);
         EXPECT_EQ(o.Lines[0].V24, 0xCD);
         EXPECT_EQ(o.Lines[0].Break, -1);
         EXPECT_EQ(o.Lines[1].V24, 0x8D);
         EXPECT_EQ(o.Lines[1].Break, 0x03);
       }},
      {{"--send-cmd", "cld,0", "--send-cmd", "hex:e30305,250"},
       [](const TSimOptions& o) {
         // A named command (cld) maps to a fixed message, while hex: gives the octets literally;
         // AFTER is kept per entry.
         ASSERT_EQ(o.ModuleCommands.size(), 2u);
         EXPECT_EQ(o.ModuleCommands[0].Message, (std::vector<std::uint8_t>{0xC3, 0x01}));
         EXPECT_EQ(o.ModuleCommands[1].Message, (std::vector<std::uint8_t>{0xE3, 0x03, 0x05}));
         EXPECT_EQ(o.ModuleCommands[1].AfterMs, 250);
       }},
      {{"--send-cmd", "fcoff,100", "--send-cmd", "fcon,900"},
       [](const TSimOptions& o) {
         ASSERT_EQ(o.ModuleCommands.size(), 2u);
         EXPECT_EQ(o.ModuleCommands[0].Message, (std::vector<std::uint8_t>{0x63, 0x01}));
         EXPECT_EQ(o.ModuleCommands[1].Message, (std::vector<std::uint8_t>{0xA3, 0x01}));
       }},
      {{"--send-frame", "disc,1,500", "--send-frame", "sabm,2,0"},
       [](const TSimOptions& o) {
         ASSERT_EQ(o.ModuleFrames.size(), 2u);
         EXPECT_EQ(o.ModuleFrames[0].Type, FT_DISC);
         EXPECT_EQ(o.ModuleFrames[0].Dlc, 1);
         EXPECT_EQ(o.ModuleFrames[0].AfterMs, 500);
         EXPECT_EQ(o.ModuleFrames[1].Type, FT_SABM);
       }},
      {{"--data", "sink", "--data", "1=at,3=source,4=echo"},
       [](const TSimOptions& o) {
         // Later per-DLC settings override the earlier all-DLC sink only for the DLCs they list;
         // DLC 2 keeps sink.
         EXPECT_EQ(o.Data[1], TSimData::At);
         EXPECT_EQ(o.Data[2], TSimData::Sink);
         EXPECT_EQ(o.Data[3], TSimData::Source);
         EXPECT_EQ(o.Data[4], TSimData::Echo);
       }},
      {{"--source-rate", "5000"}, [](const TSimOptions& o) { EXPECT_EQ(o.SourceRate, 5000); }},
      {{"--mode0"}, [](const TSimOptions& o) { EXPECT_TRUE(o.Mode0); }},
      {{"--grant-after-msc"}, [](const TSimOptions& o) { EXPECT_TRUE(o.GrantAfterMsc); }},
      {{"--ignore-rtr"}, [](const TSimOptions& o) { EXPECT_TRUE(o.IgnoreRtr); }},
      {{"--capture", "/tmp/module.pcap"},
       [](const TSimOptions& o) { EXPECT_EQ(o.Capture, "/tmp/module.pcap"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // --link is added in front so that each case needs to list only the option under test.
    std::vector<const char*> args{"--link", "/tmp/m"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    TSimOptions o;
    std::string error;
    ASSERT_EQ(Parse(args, o, error), 0) << error;
    c.check(o);
    std::string option;
    // The option checked against the help is the last argument that starts with "--". In the
    // --no-cmux-query case this is --cmux-query.
    for (const char* a : c.args)
      if (std::string(a).rfind("--", 0) == 0) option = a;
    // The help must hold the option with two leading spaces and a following space, i.e. at the
    // start of its own help entry.
    EXPECT_NE(std::string(SimUsage()).find("  " + option + " "), std::string::npos)
        << option << " is not in the help";
  }
}

TEST(SimOptions, CommandRulesMatchTheLineOrEverySetting) {
  struct {
    const char* rule;
    const char* line;
    bool matches;
  } cases[] = {
      {"AT+CMUX=?", "AT+CMUX=?", true},
      {"AT+CMUX=?", "AT+CMUX=0", false},
      {"AT+IPR=", "AT+IPR=115200", true},
      {"AT+IPR=", "AT+IPR=0", true},
      {"AT+IPR=", "AT+IPR=?", false},
      {"AT+IPR=", "AT+IPR=", false},
      {"AT+IPR=", "AT+IPR?", false},
      {"AT+IPR=0", "AT+IPR=00", false},
      {"AT", "ATE1", false},
  };
  // From these cases: a rule ending in "=" matches any setting with a value other than "?", but
  // not an empty one. Any other rule must equal the whole line, so AT does not match ATE1 and
  // AT+IPR=0 does not match AT+IPR=00.
  for (const auto& c : cases)
    EXPECT_EQ(SimCommandMatches(c.rule, c.line), c.matches) << c.rule << " on " << c.line;
}

// --help returns 0 without --link, and the usage text it relies on names the --link PATH option.
TEST(SimOptions, HelpNeedsNoLink) {
  TSimOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, o, error), 0);
  EXPECT_TRUE(o.Help);
  EXPECT_NE(std::string(SimUsage()).find("--link PATH"), std::string::npos);
}

}  // namespace

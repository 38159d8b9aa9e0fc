#include <gtest/gtest.h>

#include "tools/modemsim/simoptions.h"

namespace {

int Parse(std::vector<const char*> args, TSimOptions& o, std::string& error) {
  args.insert(args.begin(), "modem-sim");
  return ParseSimOptions(static_cast<int>(args.size()), args.data(), o, error);
}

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
      {{"--link", "/tmp/m", "--data", "loop"}, "takes echo, at or sink"},
      {{"--link", "/tmp/m", "--close", "never"}, "takes disc or cld"},
      {{"--link", "/tmp/m", "--refuse", "0"}, "DLC numbers from 1 to 63"},
      {{"--link", "/tmp/m", "--refuse", "2,,3"}, "DLC numbers from 1 to 63"},
      {{"--link", "/tmp/m", "--flow-off", "1,100"}, "DLC,AFTER,FOR"},
      {{"--link", "/tmp/m", "--flow-off", "1,100,0"}, "DLC,AFTER,FOR"},
      {{"--link", "/tmp/m", "--version", "1\r\nOK"}, "one line of text"},
      {{"--link", "/tmp/m", "--reject-psc=yes"}, "takes no value"},
      {{"--link", "/tmp/m", "--n1-max", "100", "--n1-default", "122"}, "is above --n1-max"},
  };
  for (const auto& c : cases) {
    TSimOptions o;
    std::string error;
    EXPECT_EQ(Parse(c.args, o, error), kSimExitUsage) << c.says;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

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
  EXPECT_EQ(o.Data, TSimData::Sink);
  EXPECT_TRUE(o.Refuse[2] && o.Refuse[4] && o.Refuse[5]);
  EXPECT_FALSE(o.Refuse[1] || o.Refuse[3]);
  EXPECT_EQ(o.Baud, 115200);
  EXPECT_EQ(o.Lose, 3);
  EXPECT_EQ(o.Corrupt, 4);
  EXPECT_EQ(o.Garbage, 5);
  EXPECT_EQ(o.FaultDlc, 1);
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

TEST(SimOptions, HelpNeedsNoLink) {
  TSimOptions o;
  std::string error;
  EXPECT_EQ(Parse({"--help"}, o, error), 0);
  EXPECT_TRUE(o.Help);
  EXPECT_NE(std::string(SimUsage()).find("--link PATH"), std::string::npos);
}

}  // namespace

// The module's command mode, as the program's detection and initialisation and a terminal
// user meet it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tests/support/simpeer.h"
#include "tools/modemsim/simat.h"

namespace {

// Copies the octets into a string so that they compare with literals.
std::string Str(const std::vector<std::uint8_t>& b) {
  return std::string(b.begin(), b.end());
}

// Feeds all of in and returns what the module wrote back; the count of octets used is ignored
// here.
std::string Feed(TSimAt& at, const std::string& in) {
  std::string out;
  at.Feed(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), out);
  return out;
}

// A profile name that is not known fails the test, but the default options are still returned.
TSimOptions Profile(const char* name) {
  TSimOptions o;
  EXPECT_TRUE(ApplySimProfile(name, o));
  return o;
}

// All cases share one TSimAt, so each line meets the state the earlier lines left behind: echo,
// the CMUXMODE value and the IPR speed.
TEST(SimAt, AnswersTheInitialisationDialogue) {
  const TSimOptions o = Profile("corvane-mode-1");
  TSimEvents events;
  TSimAt at(o, events);
  struct {
    const char* in;
    const char* out;  // echo is on at start
  } cases[] = {
      {"AT\r", "AT\r\r\nOK\r\n"},
      {"ATE0\r", "ATE0\r\r\nOK\r\n"},
      {"ATE1\r", "\r\nOK\r\n"},  // not echoed: echo was off when it came
      {"AT+CGMR\r", "AT+CGMR\r\r\n10.00.146\r\n\r\nOK\r\n"},
      {"AT+CGMM\r", "AT+CGMM\r\r\nCorvane CM910\r\n\r\nOK\r\n"},
      {"ATE1&D2&K3&S0I4\r", "ATE1&D2&K3&S0I4\r\r\nCorvane CM910\r\n\r\nOK\r\n"},
      {"AT#CMUXMODE?\r", "AT#CMUXMODE?\r\r\n#CMUXMODE: 0\r\n\r\nOK\r\n"},
      {"AT#CMUXMODE=5\r", "AT#CMUXMODE=5\r\r\nOK\r\n"},
      {"AT#CMUXMODE?\r", "AT#CMUXMODE?\r\r\n#CMUXMODE: 5\r\n\r\nOK\r\n"},
      {"AT#CMUXMODE=8\r", "AT#CMUXMODE=8\r\r\nERROR\r\n"},
      {"AT+CMUX=?\r",
       "AT+CMUX=?\r\r\n+CMUX: (0),(0),(1-6),(1-1509),(1-255),(0-100),(2-255),(1-255),(1-7)\r\n"
       "\r\nOK\r\n"},
      {"AT+IPR?\r", "AT+IPR?\r\r\n+IPR: 115200\r\n\r\nOK\r\n"},
      {"AT+IPR=921600\r", "AT+IPR=921600\r\r\nOK\r\n"},
      {"AT+IPR?\r", "AT+IPR?\r\r\n+IPR: 921600\r\n\r\nOK\r\n"},
      {"AT+IPR=0\r", "AT+IPR=0\r\r\nOK\r\n"},
      {"AT+IPR=12\r", "AT+IPR=12\r\r\nERROR\r\n"},
      {"AT+CSQ\r", "AT+CSQ\r\r\nERROR\r\n"},
      {"ATX\r", "ATX\r\r\nERROR\r\n"},
      {"ATE1+CGMR;+CGMM\r", "ATE1+CGMR;+CGMM\r\r\n10.00.146\r\n\r\nCorvane CM910\r\n\r\nOK\r\n"},
      {"ATE1+FOO;+CGMM\r", "ATE1+FOO;+CGMM\r\r\nERROR\r\n"},  // no partial answers
      {"at+cgmr\r", "at+cgmr\r\r\n10.00.146\r\n\r\nOK\r\n"},
      {"AT\r\n", "AT\r\r\nOK\r\n\n"},    // the LF of a CR LF terminal ends nothing
      {"AX\bT\r", "AX\bT\r\r\nOK\r\n"},  // backspace edits the line
      {"\x01\xF9junk AT\r", "\x01\xF9junk AT\r\r\nOK\r\n"},  // text before AT is not part of it
      {"hello\r", "hello\r"},                                // no AT: no answer
  };
  // The cases must run in their listed order, because later answers depend on earlier settings.
  for (const auto& c : cases) EXPECT_EQ(Feed(at, c.in), c.out) << c.in;
  // AT+CMUX=? only queries the ranges, so no multiplexer has been started.
  EXPECT_EQ(at.MuxN1(), 0);
}

TEST(SimAt, EchoOffAndLongLines) {
  TSimOptions o = Profile("corvane-mode-1");
  TSimEvents events;
  TSimAt at(o, events);
  EXPECT_EQ(Feed(at, "ATE0\r"), "ATE0\r\r\nOK\r\n");
  EXPECT_EQ(Feed(at, "AT\r"), "\r\nOK\r\n");
  // A 2000-character line overflows the command line and gives ERROR, not echoed because ATE0 is
  // in force.
  EXPECT_EQ(Feed(at, "AT" + std::string(2000, 'A') + "\r"), "\r\nERROR\r\n");
  EXPECT_EQ(Feed(at, "AT\r"), "\r\nOK\r\n");  // the overflow does not stick
  // ATZ's own OK is not echoed because echo was off when it came, but it turns echo back on.
  EXPECT_EQ(Feed(at, "ATZ\r"), "\r\nOK\r\n");
  EXPECT_TRUE(at.Echo());
}

TEST(SimAt, OptionsChangeTheAnswers) {
  TSimOptions o = Profile("corvane-mode-1");
  // With both options set, CMUXMODE reads and writes and the +CMUX=? query are all refused, and
  // Ipr 0 makes AT+IPR? report 0.
  o.NoCmuxMode = true;
  o.NoCmuxQuery = true;
  o.Ipr = 0;
  TSimEvents events;
  TSimAt at(o, events);
  Feed(at, "ATE0\r");
  EXPECT_EQ(Feed(at, "AT#CMUXMODE?\r"), "\r\nERROR\r\n");
  EXPECT_EQ(Feed(at, "AT#CMUXMODE=1\r"), "\r\nERROR\r\n");
  EXPECT_EQ(Feed(at, "AT+CMUX=?\r"), "\r\nERROR\r\n");
  EXPECT_EQ(Feed(at, "AT+IPR?\r"), "\r\n+IPR: 0\r\n\r\nOK\r\n");
}

TEST(SimAt, CmuxStartsTheMultiplexerWithItsFrameSize) {
  TSimOptions o = Profile("corvane-mode-1");
  // N1Max is the upper bound for the fourth parameter; N1Default is taken when that parameter is
  // left out.
  o.N1Max = 127;
  o.N1Default = 31;
  struct {
    const char* line;
    int n1;  // 0: refused
  } cases[] = {
      {"AT+CMUX=0\r", 31},
      {"AT+CMUX=0,0,,127\r", 127},
      {"AT+CMUX=0,0,5,64\r", 64},
      {"AT+CMUX=0,0,,64,10,3,30,10,2\r", 64},
      {"AT+CMUX=0,0,,128\r", 0},  // above the module's N1 range
      {"AT+CMUX=1\r", 0},         // advanced option
      {"AT+CMUX=0,1\r", 0},       // UI frames
      {"AT+CMUX=0,0,,0\r", 0},
      {"AT+CMUX=\r", 0},
      {"AT+CMUX=0,0,,x\r", 0},
      {"AT+CMUX=0;+CGMR\r", 0},  // the multiplexer must be the last command of the line
  };
  for (const auto& c : cases) {
    // A fresh TSimAt for each case, so a multiplexer started by one line does not carry over.
    TSimEvents events;
    TSimAt at(o, events);
    // Frame octets follow the command in the same buffer, as they would arrive on the line.
    const std::string in = std::string(c.line) + "\xF9\x03\x3F";
    std::string out;
    const std::size_t used =
        at.Feed(reinterpret_cast<const std::uint8_t*>(in.data()), in.size(), out);
    EXPECT_EQ(at.MuxN1(), c.n1) << c.line;
    if (c.n1) {
      // Stops right after the command line: the frame octets belong to the multiplexer.
      EXPECT_EQ(used, std::strlen(c.line)) << c.line;
      EXPECT_EQ(out, std::string(c.line) + "\r\nOK\r\n");
    } else {
      // A refused command leaves command mode on, so all the input, frame octets included, is
      // taken as text.
      EXPECT_EQ(used, in.size());
    }
  }
}

TEST(SimAt, InsideADlcItAnswersAsATerminalExpects) {
  const TSimOptions o = Profile("corvane-mode-1");
  TSimEvents events;
  // In the Dlc role with number 2, ATI names the channel, while CMUX and IPR are refused.
  TSimAt at(o, events, TSimAt::Role::Dlc, 2);
  EXPECT_EQ(Feed(at, "AT\r"), "AT\r\r\nOK\r\n");
  EXPECT_EQ(Feed(at, "ATI\r"), "ATI\r\r\nCorvane CM910 DLC2\r\n\r\nOK\r\n");
  EXPECT_EQ(Feed(at, "AT+CGMR\r"), "AT+CGMR\r\r\n10.00.146\r\n\r\nOK\r\n");
  EXPECT_EQ(Feed(at, "AT+CMUX=0\r"), "AT+CMUX=0\r\r\nERROR\r\n");
  EXPECT_EQ(Feed(at, "AT+IPR=0\r"), "AT+IPR=0\r\r\nERROR\r\n");
  EXPECT_EQ(at.MuxN1(), 0);
}

// Answers chosen on the command line, as the link sees them: typed lines, time passing, and
// what comes back.
TEST(SimAt, AnswersChosenPerCommand) {
  using testing_support::Command;
  using testing_support::Ua;
  // Frames built by Command on 0; the banner case sends them as a mux start and end would.
  const std::string sabm = Str(Command(0, FT_SABM | kPF)), disc = Str(Command(0, FT_DISC | kPF));
  // Text typed, then how far the clock moves afterward, then everything that came back in all.
  struct Step {
    std::string type;
    std::uint32_t advance;
    std::string back;
  };
  struct {
    const char* option;
    std::function<void(TSimOptions&)> set;
    std::vector<Step> steps;
    const char* event;
    // 0 leaves the peer's own line speed in place.
    long line_speed = 0;
  } cases[] = {
      {"--error",
       [](TSimOptions& o) {
         o.Replies.push_back({"AT+CMUX=?", TSimReply::Error, ""});
       },
       {{"AT+CMUX=?\r", 0, "AT+CMUX=?\r\r\nERROR\r\n"},
        {"AT+CMUX=0\r", 0, "AT+CMUX=0\r\r\nOK\r\n"}},
       "at> ERROR"},
      {"--silent",
       [](TSimOptions& o) {
         o.Replies.push_back({"AT+IPR=", TSimReply::Silent, ""});
       },
       {{"AT+IPR=9600\r", 0, "AT+IPR=9600\r"},
        {"AT+IPR?\r", 0, "AT+IPR?\r\r\n+IPR: 115200\r\n\r\nOK\r\n"}},
       "at> (silent)"},
      {"--answer",
       [](TSimOptions& o) {
         o.Replies.push_back({"AT+IPR?", TSimReply::Answer, "\r\n+IPR: 0\r\nOK\r\n"});
       },
       {{"at+ipr?\r", 0, "at+ipr?\r\r\n+IPR: 0\r\nOK\r\n"}},
       "at> (answer) <0D><0A>+IPR: 0<0D><0A>OK<0D><0A>"},
      {"--delay",
       [](TSimOptions& o) {
         o.Delays.push_back({"AT+CGMR", 500});
       },
       {{"AT+CGMR\rAT\r", 499, "AT+CGMR\r"},  // the next line waits for the answer
        {"", 1, "\r\n10.00.146\r\n\r\nOK\r\nAT\r\r\nOK\r\n"}},
       "at> (answer in 500 ms)"},
      {"--cmux-query",
       [](TSimOptions& o) { o.CmuxQuery = "+CMUX: (0),(0),(1-6),(10-100)"; },
       {{"AT+CMUX=?\r", 0, "AT+CMUX=?\r\r\n+CMUX: (0),(0),(1-6),(10-100)\r\n\r\nOK\r\n"}},
       "at> +CMUX: (0),(0),(1-6),(10-100)"},
      {"--speed-check",
       [](TSimOptions& o) { o.SpeedCheck = true; },
       {{"AT+IPR=115200\r", 0, "AT+IPR=115200\r\r\nERROR\r\n"},
        {"AT+IPR=9600\r", 0, "AT+IPR=9600\r\r\nOK\r\n"},
        {"AT+IPR=0\r", 0, "AT+IPR=0\r\r\nOK\r\n"}},
       "host speed 9600",
       9600},
      {"--banner",
       [](TSimOptions& o) { o.Banner = "RDY"; },
       {{"", 0, "\r\nRDY\r\n"},
        {"AT+CMUX=0\r" + sabm, 0, "AT+CMUX=0\r\r\nOK\r\n" + Str(Ua(0))},
        {disc, 0, Str(Ua(0)) + "\r\nRDY\r\n"}},
       "banner RDY"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option);
    TSimOptions o = Profile("corvane-mode-1");
    c.set(o);
    testing_support::SimPeer peer(o);
    // The speed check compares AT+IPR with this speed: 115200 is refused against 9600, and 9600
    // and 0 pass.
    if (c.line_speed) peer.Core().SetLineSpeed([&c] { return c.line_speed; });
    for (const Step& step : c.steps) {
      // Type gives what came back at once; after Advance, Take adds what has fallen due since.
      std::string back = peer.Type(step.type);
      if (step.advance) {
        peer.Advance(step.advance);
        back += Str(peer.Take());
      }
      EXPECT_EQ(back, step.back) << step.type;
    }
    // Each option must also leave its own line in the event log.
    EXPECT_TRUE(peer.HasEvent(c.event)) << c.event;
  }
}

TEST(SimAt, EventsNameCommandsAndAnswers) {
  const TSimOptions o = Profile("corvane-mode-1");
  TSimEvents events;
  // Collect comes before the TSimAt is built, so the lines of both commands are recorded.
  events.Collect();
  TSimAt at(o, events);
  // Received lines are logged as "at<" and each answer line as "at>"; the unknown +NO gives ERROR.
  Feed(at, "AT+CGMR\rAT+NO\r");
  EXPECT_EQ(events.Lines(), (std::vector<std::string>{"at< AT+CGMR", "at> 10.00.146", "at> OK",
                                                      "at< AT+NO", "at> ERROR"}));
}

}  // namespace

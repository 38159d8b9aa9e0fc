// The session against the module simulator over a pty: detection, the AT dialogue with its
// failures, DLC allocation and the restore dialogue at the end.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/thread.h"
#include "src/tcmux.h"
#include "src/ttext.h"
#include "tests/support/echo.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"
#include "tests/support/pty.h"
#include "tests/support/ptylines.h"
#include "tests/support/wakeups.h"

using namespace testing_support;

namespace {

int OpenDescriptors() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
  }
  return n;
}

class Session : public ::testing::Test {
 protected:
  void StartSim(std::vector<std::string> options) { StartSimAs(sim_, options); }
  // A module started again on the same link is another process.
  void StartSimAs(ModemSimProcess& sim, std::vector<std::string> options) {
    std::vector<std::string> args{"--link", Link(), "--events", Events()};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(sim.Start(ModemSimBinary(), args)) << sim.Stderr();
  }
  std::string Link() const { return log_.Dir().File("modem"); }
  std::string Events() const { return log_.Dir().File("events"); }
  std::string EventText() const { return log_.Dir().Read("events"); }
  // The commands the module received, in order.
  std::vector<std::string> Commands() const {
    std::vector<std::string> out;
    const std::string all = EventText();
    for (std::size_t at = all.find("at< "); at != std::string::npos;
         at = all.find("at< ", at + 1)) {
      const std::size_t end = all.find('\n', at);
      out.push_back(all.substr(at + 4, end - at - 4));
    }
    return out;
  }
  bool SawCommand(const std::string& command) const {
    for (const std::string& c : Commands())
      if (c == command) return true;
    return false;
  }

  TConfig Config(int modemType, int frameSize = 128) const {
    TConfig c = ChannelConfig(CHNL_RS232, Link(), 4);
    SetText(c.Name, "Phy");
    c.CmuxModemType = modemType;
    c.CmuxMaxFrameSize = frameSize;
    c.CmuxDsrSensitivity = 1;  // a pty reads DSR as on
    return c;
  }
  void MakeSession(const TConfig& c) { cmux_ = std::make_unique<TCmux>(&c); }

  KitLog log_;
  ModemSimProcess sim_;
  ModemSimProcess next_sim_;
  std::unique_ptr<TCmux> cmux_;
};

struct Detection {
  const char* name;
  std::vector<std::string> options;
  int selected;
  int force;
  int expectedType;  // the session's modem type afterwards
  bool forced;
  const char* logged;  // a line the session must have logged, or ""
  friend void PrintTo(const Detection& d, std::ostream* os) { *os << d.name; }
};

class DetectionTable : public Session, public ::testing::WithParamInterface<Detection> {};

TEST_P(DetectionTable, RunsTheSessionAsTheModuleIs) {
  const Detection& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartSim(row.options));
  TConfig c = Config(row.selected);
  c.ForceCmuxModemType = static_cast<std::uint8_t>(row.force);
  MakeSession(c);
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_EQ(cmux_->GetModemType(), row.expectedType);
  EXPECT_EQ(cmux_->IsModemTypeForced(), row.forced);
  if (*row.logged) {
    EXPECT_TRUE(log_.Has(row.logged)) << log_.Text();
  }
  cmux_->ChnlFree(dlc);
  EXPECT_FALSE(cmux_->IsCmuxInited());
}

INSTANTIATE_TEST_SUITE_P(
    Modules, DetectionTable,
    ::testing::Values(
        Detection{
            "Mode1", {"--profile", "corvane-mode-1"}, AUTODETECT, 0, CORVANE_MODE_1, false, ""},
        Detection{
            "Mode0", {"--profile", "corvane-mode-0"}, AUTODETECT, 0, CORVANE_MODE_0, false, ""},
        Detection{"Mode0Selected",
                  {"--profile", "corvane-mode-1"},
                  CORVANE_MODE_0,
                  0,
                  CORVANE_MODE_0,
                  false,
                  ""},
        Detection{"Version12", {"--profile", "hspa"}, AUTODETECT, 0, HSPA, false, ""},
        Detection{"BannerDiscarded", {"--banner", "RDY"}, AUTODETECT, 0, CORVANE_MODE_1, false, ""},
        Detection{"Xmm6260", {"--profile", "hspa-xmm6260"}, AUTODETECT, 0, HSPA, false, ""},
        Detection{
            "OtherVersion", {"--cgmr", "05.01.100"}, AUTODETECT, 0, CORVANE_MODE_0, false, ""},
        Detection{"VersionOnly",
                  {"--profile", "hspa-xmm6260", "--model", "Other"},
                  SIEMENS,
                  0,
                  SIEMENS,
                  false,
                  "Cannot detect the modem type - will be used: SIEMENS"},
        Detection{"UndetectedSiemens",
                  {"--profile", "siemens"},
                  SIEMENS,
                  0,
                  SIEMENS,
                  false,
                  "Cannot detect the modem type - will be used: SIEMENS"},
        Detection{
            "MismatchUsesDetected",
            {"--profile", "corvane-mode-0"},
            SIEMENS,
            0,
            CORVANE_MODE_0,
            false,
            "The selected modem does not match with the detected - will be used: CORVANE_MODE_0"},
        Detection{"MismatchForced",
                  {"--profile", "corvane-mode-0"},
                  SIEMENS,
                  1,
                  SIEMENS,
                  true,
                  "The selected modem does not match with the detected - will be forced: SIEMENS"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Session, NothingDetectedWithAutodetectIsIncompatible) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--profile", "siemens"}));
  MakeSession(Config(AUTODETECT));
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_TRUE(log_.Has("!-  Incompatible modem type")) << log_.Text();
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_EQ(cmux_->GetPhyChannel(), nullptr);
}

// A module that sends nothing at all (off, or at another speed) is told apart from one of
// another type, which answers: the first gets a line of its own before the design's text.
TEST_F(Session, ASilentModuleIsToldApartFromAnIncompatibleOne) {
  const std::string says = " within 2 s: is the module on, and the speed right?";
  {
    PtyPair nobody;  // a port with nothing behind it
    ASSERT_TRUE(nobody.Ok());
    TConfig c = Config(AUTODETECT);
    SetText(c.ChnlPort, nobody.SlavePath());
    MakeSession(c);
    EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
    const std::string text = log_.Text();
    const std::size_t silent = text.find("!-  no answer to ATE1 from " + nobody.SlavePath() + says);
    ASSERT_NE(silent, std::string::npos) << text;
    EXPECT_NE(text.find("!-  Incompatible modem type", silent), std::string::npos) << text;
    cmux_.reset();
  }
  log_.Clear();
  ASSERT_NO_FATAL_FAILURE(StartSim({"--error", "ATE1"}));
  MakeSession(Config(AUTODETECT));
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_TRUE(log_.Has("!-  Incompatible modem type")) << log_.Text();
  EXPECT_FALSE(log_.Has("no answer to ATE1")) << log_.Text();
}

// An application waiting for a module's port that cannot be opened asks for a session every
// second: the reason is said with the path, once, and again only when it changes.
TEST_F(Session, APortThatCannotBeOpenedIsSaidOncePerChange) {
  const std::string port = log_.Dir().File("ttyUSB2");
  TConfig c = Config(AUTODETECT);
  SetText(c.ChnlPort, port);
  MakeSession(c);
  const std::string missing = "!-  cannot open " + port + ": No such file or directory";
  const std::string folder = "!-  " + port + " is a directory";
  const std::string design =
      "!-  Can not init device: TSerial::TSerial - Cannot open Communication "
      "Port - dwError[0x00000002]";
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_EQ(log_.Count(design), 1) << log_.Text();
  EXPECT_EQ(log_.Count(missing), 1) << log_.Text();
  // The design's line comes first, the reason right after it.
  EXPECT_LT(log_.Text().find(design), log_.Text().find(missing));
  std::filesystem::create_directory(port);
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_EQ(log_.Count(folder), 1) << log_.Text();
  std::filesystem::remove(port);
  for (int attempt = 0; attempt < 3; ++attempt) EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_EQ(log_.Count(missing), 2) << log_.Text();
  EXPECT_EQ(log_.Count(folder), 1) << log_.Text();
}

struct FrameSizeCase {
  const char* name;
  std::vector<std::string> options;
  int configured;
  int frameSize;        // GetCmuxFrameSize while running
  const char* command;  // the AT+CMUX command sent
  const char* warning;
  friend void PrintTo(const FrameSizeCase& f, std::ostream* os) { *os << f.name; }
};

class FrameSizes : public Session, public ::testing::WithParamInterface<FrameSizeCase> {};

TEST_P(FrameSizes, FollowWhatTheModuleTakes) {
  const FrameSizeCase& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartSim(row.options));
  MakeSession(Config(AUTODETECT, row.configured));
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_EQ(cmux_->GetCmuxFrameSize(), row.frameSize);
  EXPECT_TRUE(SawCommand(row.command)) << EventText();
  if (*row.warning) {
    EXPECT_TRUE(log_.Has(row.warning)) << log_.Text();
  }
  cmux_->ChnlFree(dlc);
  EXPECT_EQ(cmux_->GetCmuxFrameSize(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Negotiation, FrameSizes,
    ::testing::Values(
        FrameSizeCase{"CappedByTheModule",
                      {"--n1-max", "127"},
                      1516,
                      133,
                      "AT+CMUX=0,0,,127",
                      "CmuxMaxFrameSize resized from 1516 to 133"},
        FrameSizeCase{"WithinTheModule", {}, 256, 249 + 7, "AT+CMUX=0,0,,249", ""},
        FrameSizeCase{"NoQuery", {"--no-cmux-query"}, 1516, 128, "AT+CMUX=0", ""},
        FrameSizeCase{"QueriedRange",
                      {"--cmux-query", "+CMUX: (0),(0),(1-6),(10-100)"},
                      1516,
                      106,
                      "AT+CMUX=0,0,,100",
                      "CmuxMaxFrameSize resized from 1516 to 106"},
        // A single value instead of a range is the only size the module takes.
        FrameSizeCase{"QueriedSingleValue",
                      {"--cmux-query", "+CMUX: (0),(0),(1-6),(127)"},
                      1516,
                      133,
                      "AT+CMUX=0,0,,127",
                      ""},
        FrameSizeCase{"QueriedWithoutN1",
                      {"--cmux-query", "+CMUX: (0),(0),(1-6)"},
                      1516,
                      128,
                      "AT+CMUX=0",
                      ""},
        // The poll for the answer is bounded: a silent module is one without the query.
        FrameSizeCase{"SilentQuery", {"--silent", "AT+CMUX=?"}, 1516, 128, "AT+CMUX=0", ""}),
    [](const auto& info) { return info.param.name; });

struct Failure {
  const char* name;
  std::vector<std::string> options;
  int selected;
  const char* message;  // the error line's text
  friend void PrintTo(const Failure& f, std::ostream* os) { *os << f.name; }
};

class FailureTable : public Session, public ::testing::WithParamInterface<Failure> {};

TEST_P(FailureTable, LeavesNoSessionBehind) {
  const Failure& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartSim(row.options));
  MakeSession(Config(row.selected));
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_TRUE(log_.Has(std::string("!-  ") + row.message)) << log_.Text();
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_EQ(cmux_->GetPhyChannel(), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Dialogue, FailureTable,
    ::testing::Values(
        Failure{"InitRefused", {"--error", "ATE1&D2&K3&S0I4"}, AUTODETECT, "No answer to ATInit"},
        Failure{
            "InitTooLate", {"--delay", "ATE1&D2&K3&S0I4=6000"}, AUTODETECT, "No answer to ATInit"},
        Failure{"Mode0CmuxModeRefused",
                {"--error", "AT#CMUXMODE=0"},
                CORVANE_MODE_0,
                "No answer to CMUXMODE init"},
        Failure{"Mode1CmuxModeRefused",
                {"--error", "AT#CMUXMODE=1"},
                AUTODETECT,
                "No answer or ERROR to CMUXMODE init"},
        Failure{
            "IprQueryRefused", {"--error", "AT+IPR?"}, AUTODETECT, "Cannot check IPR - Error[-4]"},
        Failure{"IprQueryWithoutValue",
                {"--answer", "AT+IPR?=\\r\\nOK\\r\\n"},
                AUTODETECT,
                "Cannot check IPR - Error[-2]"},
        Failure{"IprQueryWithoutFinalOk",
                {"--answer", "AT+IPR?=\\r\\n+IPR: 115200\\r\\nOK\\r\\n"},
                AUTODETECT,
                "Cannot check IPR - Error[-3]"},
        Failure{
            "IprQuerySilent", {"--silent", "AT+IPR?"}, AUTODETECT, "Cannot check IPR - Error[-5]"},
        Failure{"IprSettingRefused", {"--error", "AT+IPR="}, AUTODETECT, "No answer to ATIPR"},
        Failure{"CmuxRefused", {"--error", "AT+CMUX="}, AUTODETECT, "Cannot start CMUX"}),
    [](const auto& info) { return info.param.name; });

TEST_F(Session, APortThatCannotBeOpenedIsNoSession) {
  MakeSession(Config(AUTODETECT));  // no module at the link
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_TRUE(log_.Has("!-  Can not init Cmux channel")) << log_.Text();
}

TEST_F(Session, DsrOffOnARealPortIsRefused) {
  ASSERT_NO_FATAL_FAILURE(StartSim({}));
  MakeSession(Config(AUTODETECT));
  {
    PtyLines cable(TIOCM_CTS);  // a port whose module shows no DSR
    EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
    EXPECT_TRUE(log_.Has("!-  Bad DSR")) << log_.Text();
  }
  TChannel* dlc = cmux_->ChnlMalloc(0);  // a pty reads DSR as on
  ASSERT_NE(dlc, nullptr) << log_.Text();
  cmux_->ChnlFree(dlc);
}

TEST_F(Session, TheSpeedAskedOfTheModuleIsTheOneThePortRuns) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--speed-check"}));
  TConfig c = Config(AUTODETECT);
  SetText(c.ChnlSpeed, "57600");
  MakeSession(c);
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  cmux_->ChnlFree(dlc);
  EXPECT_NE(EventText().find("speed check: AT+IPR=57600, host speed 57600: accepted"),
            std::string::npos)
      << EventText();
}

TEST_F(Session, AModuleThatVanishesEndsTheSessionAndANewOneStartsAfresh) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  MakeSession(Config(AUTODETECT));
  TChannel* first = cmux_->ChnlMalloc(0);
  TChannel* second = cmux_->ChnlMalloc(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  sim_.Stop(SIGKILL);
  // The link's DSR drops with the port; the engine ends on it, and says so once.
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Multiplexer ended on error [-2]"); }))
      << log_.Text();
  EXPECT_TRUE(cmux_->IsCmuxInited());  // until the DLCs are given back

  ASSERT_NO_FATAL_FAILURE(StartSimAs(next_sim_, {"--data", "echo"}));  // back on the same link
  const auto start = std::chrono::steady_clock::now();
  cmux_->ChnlFree(first);  // no engine: no wait for an answer
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  TChannel* again = cmux_->ChnlMalloc(0);  // a fresh session, beside the DLC still held
  ASSERT_NE(again, nullptr) << log_.Text();
  EXPECT_EQ(EchoThrough(*again, "after the module came back"), "after the module came back");
  cmux_->ChnlFree(second);
  cmux_->ChnlFree(again);
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_EQ(log_.Count("Multiplexer ended on error"), 1);
}

TEST_F(Session, AHungModuleIsGivenUpAndANewOneStartsAfresh) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--hang-after", "6"}));
  MakeSession(Config(AUTODETECT));
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  ASSERT_TRUE(WaitUntil([&] {
    dlc->Write("x", 1, false);  // frames until the module stops answering
    return EventText().find("fault: hang") != std::string::npos;
  }));
  cmux_->ChnlFree(dlc);  // nobody answers the DISCs: given up, the session ends
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_EQ(cmux_->GetPhyChannel(), nullptr);

  sim_.Stop(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartSimAs(next_sim_, {}));
  dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  cmux_->ChnlFree(dlc);
}

TEST_F(Session, AutobaudingIsRestoredAtTheEnd) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--ipr", "0", "--cmuxmode", "3"}));
  MakeSession(Config(AUTODETECT));
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_TRUE(cmux_->WasAutobauding);
  EXPECT_TRUE(log_.Has("OriginalIPR [0]"));
  cmux_->ChnlFree(dlc);
  const std::vector<std::string> commands = Commands();
  ASSERT_GE(commands.size(), 2u);
  // The module's own CMUXMODE value goes back, then autobauding.
  EXPECT_EQ(commands[commands.size() - 2], "AT#CMUXMODE=3");
  EXPECT_EQ(commands.back(), "AT+IPR=0");
}

TEST_F(Session, RefusedDlcAndDoubleAllocation) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--refuse", "2"}));
  MakeSession(Config(AUTODETECT));
  TChannel* first = cmux_->ChnlMalloc(0);
  ASSERT_NE(first, nullptr) << log_.Text();
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_TRUE(log_.Has("Cmux channel alreay opened"));
  EXPECT_EQ(cmux_->ChnlMalloc(1), nullptr);
  EXPECT_TRUE(log_.Has("Connection Refused"));
  EXPECT_EQ(cmux_->ChnlMalloc(63), nullptr);
  EXPECT_TRUE(log_.Has("Cmux channel index out of range"));
  EXPECT_TRUE(cmux_->IsCmuxInited());  // the first DLC keeps the session
  cmux_->ChnlFree(first);
  EXPECT_FALSE(cmux_->IsCmuxInited());
}

TEST_F(Session, OneDlcRunsTheWholeCycleInOrder) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--profile", "corvane-mode-1"}));
  MakeSession(Config(AUTODETECT, 256));
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  ASSERT_NE(cmux_->GetPhyChannel(), nullptr);
  cmux_->ChnlFree(dlc);
  EXPECT_EQ(cmux_->GetPhyChannel(), nullptr);
  const std::vector<std::string> expected{
      "ATE1",          "AT+CGMR", "AT#CMUXMODE?",  "AT+CMUX=?",        "ATE1&D2&K3&S0I4",
      "AT#CMUXMODE=1", "AT+IPR?", "AT+IPR=115200", "AT+CMUX=0,0,,249", "AT#CMUXMODE=0"};
  EXPECT_EQ(Commands(), expected) << EventText();
  EXPECT_NE(EventText().find("mux end"), std::string::npos);
}

TEST_F(Session, FourDlcsCarryDataByteExact) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  MakeSession(Config(AUTODETECT, 1516));
  TChannel* dlc[4];
  for (int i = 0; i < 4; ++i) {
    dlc[i] = cmux_->ChnlMalloc(i);
    ASSERT_NE(dlc[i], nullptr) << log_.Text();
  }
  std::mt19937 rng(4);
  constexpr std::size_t kBytes = 256 * 1024;
  std::string out[4], back[4];
  std::size_t written[4] = {};
  for (auto& o : out) {
    o.resize(kBytes);
    for (char& ch : o) ch = static_cast<char>(rng());
  }
  char buf[65536];
  ASSERT_TRUE(WaitUntil(
      [&] {
        bool done = true;
        for (int i = 0; i < 4; ++i) {
          if (written[i] < kBytes)
            written[i] += static_cast<std::size_t>(std::max(
                0, dlc[i]->Write(out[i].data() + written[i],
                                 static_cast<int>(std::min<std::size_t>(8192, kBytes - written[i])),
                                 false)));
          const int n = dlc[i]->Read(buf, sizeof buf, false);
          if (n > 0) back[i].append(buf, static_cast<std::size_t>(n));
          done = done && back[i].size() >= kBytes;
        }
        return done;
      },
      std::chrono::seconds(120)));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(back[i] == out[i]) << "DLC " << i + 1;
  for (TChannel* d : dlc) cmux_->ChnlFree(d);
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_EQ(Commands().back(), "AT#CMUXMODE=0") << EventText();  // restored
}

TEST_F(Session, RepeatedCyclesLeaveNothingBehind) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  MakeSession(Config(AUTODETECT));
  const int before = OpenDescriptors();
  for (int cycle = 0; cycle < 100; ++cycle) {
    TChannel* dlc = cmux_->ChnlMalloc(cycle % 4);
    ASSERT_NE(dlc, nullptr) << "cycle " << cycle << "\n" << log_.Text();
    const std::string text = "cycle " + std::to_string(cycle);
    ASSERT_EQ(EchoThrough(*dlc, text), text);
    cmux_->ChnlFree(dlc);
    ASSERT_FALSE(cmux_->IsCmuxInited());
  }
  EXPECT_EQ(OpenDescriptors(), before);
}

// For a watchdog: an idle engine sleeps until it has work, and is then seen as not stepping; kept
// awake, it steps on its own, and a watchdog fed from that sees it responsive.
TEST_F(Session, AnEngineKeptAwakeStepsWithoutWork) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  MakeSession(Config(AUTODETECT));
  EXPECT_TRUE(cmux_->EngineResponsive(1));  // no session: nothing to watch
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_TRUE(WaitUntil([&] { return !cmux_->EngineResponsive(200); }));
  cmux_->KeepEngineAwake(20);
  EXPECT_TRUE(WaitUntil([&] { return cmux_->EngineResponsive(200); }));
  EXPECT_EQ(EchoThrough(*dlc, "awake"), "awake");
  cmux_->KeepEngineAwake(-1);
  EXPECT_TRUE(WaitUntil([&] { return !cmux_->EngineResponsive(200); }));
  cmux_->ChnlFree(dlc);
  EXPECT_TRUE(cmux_->EngineResponsive(1));
}

TEST_F(Session, WithoutADsrWatchAClosedLinkStillEndsTheEngine) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  TConfig c = Config(AUTODETECT);
  c.CmuxDsrSensitivity = 0;  // the closed link alone must end it
  MakeSession(c);
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_FALSE(cmux_->IsEngineFailed());
  sim_.Stop(SIGKILL);
  // Its link goes with it, as a USB adapter's node does: the pty it named is soon someone else's.
  std::filesystem::remove(Link());
  int result = 0;
  ASSERT_TRUE(WaitUntil([&] { return cmux_->IsEngineFailed(&result); })) << log_.Text();
  EXPECT_EQ(result, -11);
  EXPECT_TRUE(log_.Has("Physical link closed"));
  // The module is lost: its DLC is closed under its user, who gives it back and asks again.
  EXPECT_TRUE(cmux_->IsModuleLost());
  EXPECT_TRUE(cmux_->Statistics().ModuleLost);
  EXPECT_TRUE(log_.Has("Module lost: waiting for it to return")) << log_.Text();
  EXPECT_FALSE(dlc->IsOpen());
  EXPECT_TRUE(cmux_->IsCmuxInited());  // until its last DLC is given back
  // Nobody is left to answer the close or the restore dialogue: neither is waited for.
  cmux_->ChnlFree(dlc);
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_FALSE(cmux_->IsEngineFailed());
  EXPECT_FALSE(log_.Has("Stucked")) << log_.Text();
  EXPECT_FALSE(log_.Has("No answer to AT#CMUXMODE=0")) << log_.Text();
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);  // still away

  // The module's link made again at its path is seen at once, without a request.
  const unsigned returns = cmux_->LinkReturns();
  ASSERT_NO_FATAL_FAILURE(StartSimAs(next_sim_, {"--data", "echo"}));
  EXPECT_TRUE(WaitUntil([&] { return cmux_->LinkReturns() > returns; })) << log_.Text();
  EXPECT_TRUE(cmux_->IsModuleLost());
  dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_FALSE(cmux_->IsModuleLost());
  EXPECT_EQ(log_.Count("Module back: multiplexer started again"), 1) << log_.Text();
  EXPECT_EQ(EchoThrough(*dlc, "back"), "back");
  cmux_->ChnlFree(dlc);
}

// The module's own close-down (its DISC of DLC 0, back to command mode) is a loss too: the
// module is given back its command mode and the next request finds it there.
TEST_F(Session, TheModulesOwnCloseDownIsALossAndTheNextRequestStartsAgain) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo", "--send-frame", "disc,0,300"}));
  MakeSession(Config(AUTODETECT));
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  int result = 0;
  ASSERT_TRUE(WaitUntil([&] { return cmux_->IsEngineFailed(&result); })) << log_.Text();
  EXPECT_EQ(result, -12);
  EXPECT_TRUE(cmux_->IsModuleLost());
  EXPECT_FALSE(dlc->IsOpen());
  cmux_->ChnlFree(dlc);
  EXPECT_FALSE(cmux_->IsCmuxInited());
  dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_FALSE(cmux_->IsModuleLost());
  EXPECT_EQ(EchoThrough(*dlc, "again"), "again");
  cmux_->ChnlFree(dlc);
}

// The commands the module received after its multiplexer ended the last time.
std::vector<std::string> CommandsAfterMuxEnd(const std::string& events) {
  std::vector<std::string> out;
  const std::size_t end = events.rfind("mux end");
  if (end == std::string::npos) return out;
  for (std::size_t at = events.find("at< ", end); at != std::string::npos;
       at = events.find("at< ", at + 1))
    out.push_back(events.substr(at + 4, events.find('\n', at) - at - 4));
  return out;
}

std::string LastOf(const std::vector<std::string>& commands) {
  return commands.empty() ? std::string() : commands.back();
}

// A session the engine could not finish leaves a module in multiplexer mode that refuses every
// later session: the close-down and the restore dialogue must reach it all the same.
TEST_F(Session, AnEngineErrorGivesTheModuleBackForTheNextSession) {
  // Its UIH frames carry the C/R bit of responses, which a SIEMENS session does not accept.
  ASSERT_NO_FATAL_FAILURE(StartSim({"--profile", "corvane-mode-0", "--mode0", "--ipr", "0"}));
  TConfig c = Config(SIEMENS);
  c.ForceCmuxModemType = 1;
  MakeSession(c);
  // The frames it spoils end the session at once: the DLC is lost with it, under the request or
  // just after it.
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_TRUE(WaitUntil([&] { return log_.Has("Multiplexer ended on error [-4]"); }))
      << log_.Text();
  EXPECT_TRUE(cmux_->IsModuleLost());
  cmux_->ChnlFree(dlc);
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_NE(EventText().find("mux end"), std::string::npos) << EventText();
  EXPECT_EQ(LastOf(CommandsAfterMuxEnd(EventText())), "AT+IPR=0") << EventText();

  ASSERT_EQ(cmux_->SetModemType(AUTODETECT), 0);
  dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_EQ(EchoThrough(*dlc, "back to work"), "back to work");
  cmux_->ChnlFree(dlc);
}

// The module carries out AT+CMUX after the wait for its OK has ended: it is in multiplexer mode
// while the session has failed.
TEST_F(Session, AnAnswerToAtCmuxThatComesTooLateLeavesNoMultiplexerBehind) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--delay", "AT+CMUX==5500"}));
  MakeSession(Config(AUTODETECT));
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_TRUE(log_.Has("!-  Cannot start CMUX")) << log_.Text();
  ASSERT_NE(EventText().find("mux start"), std::string::npos) << EventText();
  EXPECT_NE(EventText().find("mux end"), std::string::npos) << EventText();
  EXPECT_EQ(LastOf(CommandsAfterMuxEnd(EventText())), "AT#CMUXMODE=0") << EventText();
  // The next attempt finds the module answering AT again and gets as far as AT+CMUX; failing
  // the same way, it says nothing new.
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_EQ(log_.Count("No answer to ATInit"), 0) << log_.Text();
  const std::vector<std::string> commands = Commands();
  EXPECT_EQ(std::count_if(commands.begin(), commands.end(),
                          [](const std::string& c) { return c.rfind("AT+CMUX=0", 0) == 0; }),
            2)
      << EventText();
  EXPECT_EQ(log_.Count("!-  Cannot start CMUX"), 1) << log_.Text();
}

TEST_F(Session, AThreadThatCannotBeMadeFailsTheStartAndGivesTheModuleBack) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo"}));
  MakeSession(Config(AUTODETECT));
  platform::RefuseThreadStarts("cmux");
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  platform::RefuseThreadStarts("");
  EXPECT_TRUE(log_.Has("!-  CreateThread Error")) << log_.Text();
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_EQ(cmux_->GetPhyChannel(), nullptr);
  EXPECT_NE(EventText().find("mux end"), std::string::npos) << EventText();
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  cmux_->ChnlFree(dlc);
}

// The module's CMUXMODE value is read by the call that starts the session, not by each DLC's.
TEST_F(Session, TheModulesCmuxModeIsRestoredHoweverManyDlcsWereOpen) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--cmuxmode", "3"}));
  MakeSession(Config(AUTODETECT));
  TChannel* first = cmux_->ChnlMalloc(0);
  TChannel* second = cmux_->ChnlMalloc(1);
  ASSERT_NE(first, nullptr) << log_.Text();
  ASSERT_NE(second, nullptr) << log_.Text();
  cmux_->ChnlFree(first);
  cmux_->ChnlFree(second);
  EXPECT_EQ(LastOf(Commands()), "AT#CMUXMODE=3") << EventText();
}

TEST_F(Session, AFailedStartLeavesNoForcedTypeForTheNextSession) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--profile", "corvane-mode-0", "--error", "AT+IPR?"}));
  TConfig c = Config(SIEMENS);
  c.ForceCmuxModemType = 1;
  MakeSession(c);
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  ASSERT_TRUE(log_.Has("will be forced: SIEMENS")) << log_.Text();

  sim_.Stop(SIGKILL);
  ASSERT_NO_FATAL_FAILURE(StartSimAs(next_sim_, {"--profile", "corvane-mode-0"}));
  ASSERT_EQ(cmux_->SetModemType(AUTODETECT), 0);
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_FALSE(cmux_->IsModemTypeForced());
  cmux_->ChnlFree(dlc);
}

// Each answer is one wait: one line in the log, and the time-out modifier applied to it once,
// so that a modifier that shortens every wait by 10 ms does not starve them all.
TEST_F(Session, EachAnswerIsOneWait) {
  ASSERT_NO_FATAL_FAILURE(StartSim({}));
  TConfig c = Config(AUTODETECT);
  c.Debug = 4;
  c.ChnlTimeoutModifier = -10;
  MakeSession(c);
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  cmux_->ChnlFree(dlc);
  // Detection, start and restore: about one wait per command.
  EXPECT_LE(log_.Count("TChannel::WaitFor"), static_cast<int>(Commands().size()) + 2)
      << log_.Text();
}

// A session runs with the settings it started with: a second port's settings, asked for while the
// first port's start is still in its dialogue, are the next session's, and the log says so.
TEST_F(Session, SettingsAskedForDuringAStartAreTheNextSessions) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--delay", "AT+IPR?=1500"}));
  TConfig c = Config(AUTODETECT, 256);
  c.Debug = 4;
  MakeSession(c);
  TChannel* dlc = nullptr;
  std::thread first([&] { dlc = cmux_->ChnlMalloc(0); });
  ASSERT_TRUE(WaitUntil([&] { return SawCommand("AT+IPR?"); }));
  EXPECT_EQ(cmux_->SetModemType(HSPA), 0);
  EXPECT_FALSE(cmux_->SetCmuxMaxFrameSize(64));
  first.join();
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_EQ(cmux_->GetModemType(), CORVANE_MODE_1);
  EXPECT_EQ(cmux_->GetCmuxFrameSize(), 256);
  EXPECT_TRUE(SawCommand("AT+CMUX=0,0,,249")) << EventText();
  EXPECT_TRUE(
      log_.Has("CmuxMaxFrameSize 64 asked for while a session starts: taken for the "
               "next session"));
  EXPECT_TRUE(log_.Has("CmuxModemType HSPA asked for while a session starts"));
  cmux_->ChnlFree(dlc);

  dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_EQ(cmux_->GetCmuxFrameSize(), 64);
  EXPECT_TRUE(SawCommand("AT+CMUX=0,0,,58")) << EventText();
  cmux_->ChnlFree(dlc);
}

// The dialogue waits for the module's answer rather than looking for it every millisecond: a
// module that takes two seconds to answer costs a handful of wake-ups.
TEST_F(Session, TheDialogueSleepsWhileTheModuleTakesItsTime) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--delay", "AT+IPR?=3000"}));
  MakeSession(Config(AUTODETECT));
  ThreadWatch watch;
  TChannel* dlc = nullptr;
  std::thread first([&] { dlc = cmux_->ChnlMalloc(0); });
  ASSERT_TRUE(WaitUntil([&] { return SawCommand("AT+IPR?"); }));
  const std::uint64_t woken = watch.WakeUpsDuring(std::chrono::milliseconds(2000));
  first.join();
  ASSERT_NE(dlc, nullptr) << log_.Text();
  EXPECT_LT(woken, 40u);
  cmux_->ChnlFree(dlc);
}

// What the sessions did, for the window and the metrics: frames each way by DLC, frames the
// module spoilt, sessions started and how they ended; the counters only grow.
TEST_F(Session, StatisticsCountWhatPassed) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--data", "echo", "--corrupt", "7", "--fault-dlc", "1"}));
  MakeSession(Config(AUTODETECT, 256));
  EXPECT_EQ(cmux_->Statistics().SessionsStarted, 0u);
  for (std::uint64_t round = 1; round <= 2; ++round) {
    SCOPED_TRACE(round);
    TChannel* dlc = cmux_->ChnlMalloc(0);
    ASSERT_NE(dlc, nullptr) << log_.Text();
    const TCmux::TStatistics running = cmux_->Statistics();
    EXPECT_TRUE(running.Running);
    EXPECT_EQ(running.FrameSize, 256);
    EXPECT_EQ(running.ModemType, CORVANE_MODE_1);
    EXPECT_GT(running.SessionStartedAtMs, 0);
    const std::string block(4096, 'p');  // echoed in some sixteen frames of 256
    ASSERT_EQ(dlc->Write(block.data(), 4096, false), 4096);
    ASSERT_TRUE(WaitUntil([&] { return cmux_->Statistics().FcsErrors >= round; }));
    cmux_->ChnlFree(dlc);
  }
  const TCmux::TStatistics s = cmux_->Statistics();
  EXPECT_FALSE(s.Running);
  EXPECT_EQ(s.SessionsStarted, 2u);
  EXPECT_EQ(s.SessionsEnded.at(-100), 2u);
  EXPECT_EQ(s.LastExit, -100);
  EXPECT_GT(s.LastExitAtMs, 0);
  EXPECT_GT(s.FramesIn[0], 0u);
  EXPECT_GT(s.FramesIn[1], 0u);
  EXPECT_GT(s.FramesOut[1], 20u);  // SABM, data, DISC, twice
  EXPECT_GE(s.SinceLastFrameMs, 0);
  EXPECT_EQ(s.FramingErrors, 0u);
}

// The window asks for the link's DTR at every refresh: only a change reaches the port.
TEST_F(Session, TheLinksDtrIsWrittenOnlyWhenItChanges) {
  ASSERT_NO_FATAL_FAILURE(StartSim({}));
  PtyLines cable(TIOCM_CTS | TIOCM_DSR | TIOCM_CD);
  MakeSession(Config(AUTODETECT));
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr) << log_.Text();
  const int before = cable.Writes();
  for (int i = 0; i < 50; ++i) cmux_->PhyDtr(true);
  EXPECT_LE(cable.Writes() - before, 1);
  EXPECT_TRUE(cable.Get() & TIOCM_DTR);
  for (int i = 0; i < 50; ++i) cmux_->PhyDtr(false);
  EXPECT_LE(cable.Writes() - before, 2);
  EXPECT_FALSE(cable.Get() & TIOCM_DTR);
  cmux_->ChnlFree(dlc);
}

struct SessionSetting {
  const char* name;
  std::vector<std::string> options;
  int selected;
  int ignoreDtr;
  int python;
  std::vector<std::string> sent;     // commands that must have reached the module
  std::vector<std::string> notSent;  // prefixes of commands that must not have
  std::vector<std::string> restore;  // what comes after the multiplexer's end
  friend void PrintTo(const SessionSetting& s, std::ostream* os) { *os << s.name; }
};

class SessionSettings : public Session, public ::testing::WithParamInterface<SessionSetting> {};

// Settings that change the dialogue: DTR ignored by the module, the restore of each module kind,
// and a module that something else has brought into multiplexer mode.
TEST_P(SessionSettings, ShapeTheDialogue) {
  const SessionSetting& row = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartSim(row.options));
  TConfig c = Config(row.selected);
  c.CmuxIgnoreDtr = row.ignoreDtr;
  c.CmuxPythonFlag = row.python;
  MakeSession(c);
  TChannel* dlc = cmux_->ChnlMalloc(0);
  if (row.python == 0) {
    ASSERT_NE(dlc, nullptr) << log_.Text();
  }
  cmux_->ChnlFree(dlc);
  EXPECT_FALSE(cmux_->IsCmuxInited());
  const std::vector<std::string> commands = Commands();
  for (const std::string& sent : row.sent)
    EXPECT_NE(std::find(commands.begin(), commands.end(), sent), commands.end()) << sent << "\n"
                                                                                 << EventText();
  for (const std::string& prefix : row.notSent)
    for (const std::string& command : commands)
      EXPECT_NE(command.rfind(prefix, 0), 0u) << command << "\n" << EventText();
  if (row.python == 0) {
    EXPECT_EQ(CommandsAfterMuxEnd(EventText()), row.restore) << EventText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modules, SessionSettings,
    ::testing::Values(
        SessionSetting{
            "IgnoreDtrMode1", {}, AUTODETECT, 1, 0, {"AT#CMUXMODE=5"}, {}, {"AT#CMUXMODE=0"}},
        SessionSetting{"IgnoreDtrMode0",
                       {"--cmuxmode", "2"},  // a module with the command, run as mode 0
                       CORVANE_MODE_0,
                       1,
                       0,
                       {"AT#CMUXMODE=4"},
                       {},
                       {"AT#CMUXMODE=0"}},
        SessionSetting{"Mode0WithoutCmuxMode",
                       {"--profile", "corvane-mode-0", "--no-cmuxmode", "--ipr", "0"},
                       CORVANE_MODE_0,
                       0,
                       0,
                       {"AT#CMUXMODE?"},
                       {"AT#CMUXMODE="},
                       {"AT+IPR=0"}},
        SessionSetting{"Mode0WithCmuxModeAndAutobauding",
                       {"--ipr", "0"},
                       CORVANE_MODE_0,
                       0,
                       0,
                       {"AT#CMUXMODE=0"},
                       {},
                       {"AT#CMUXMODE=0", "AT+IPR=0"}},
        SessionSetting{"Siemens", {"--profile", "siemens"}, SIEMENS, 0, 0, {}, {}, {"AT+IPR=0"}},
        SessionSetting{"SiemensFixedSpeed",
                       {"--profile", "siemens", "--ipr", "115200"},
                       SIEMENS,
                       0,
                       0,
                       {},
                       {},
                       {}},
        // Only AT goes out: no detection, no AT+CMUX, nothing restored.
        SessionSetting{"Python", {}, AUTODETECT, 0, 1, {"AT"}, {"ATE1", "AT+", "AT#"}, {}}),
    [](const auto& info) { return info.param.name; });

TEST_F(Session, ADlcTheModuleNeverAnswersIsGivenUpAfterThreeSeconds) {
  ASSERT_NO_FATAL_FAILURE(StartSim({"--hang-after", "1"}));  // DLC 0 opens, nothing more
  MakeSession(Config(AUTODETECT));
  EXPECT_EQ(cmux_->ChnlMalloc(0), nullptr);
  EXPECT_FALSE(cmux_->IsCmuxInited());
  EXPECT_NE(EventText().find("fault: hang"), std::string::npos) << EventText();
  EXPECT_EQ(EventText().find("dlc 1 open"), std::string::npos) << EventText();
}

TEST_F(Session, FrameTraceStartsEmptyEachSession) {
  ASSERT_NO_FATAL_FAILURE(StartSim({}));
  TConfig c = Config(AUTODETECT);
  c.CmuxDebug = 1;
  MakeSession(c);
  ScopedCwd here(log_.Dir().Path());  // the trace goes to the current directory
  log_.Dir().Write("QUBO.log", "an old session\n");
  TChannel* dlc = cmux_->ChnlMalloc(0);
  ASSERT_NE(dlc, nullptr);
  cmux_->ChnlFree(dlc);
  const std::string text = log_.Dir().Read("QUBO.log");
  EXPECT_EQ(text.find("an old session"), std::string::npos);
  EXPECT_NE(text.find("SABM"), std::string::npos);
}

}  // namespace

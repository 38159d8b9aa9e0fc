#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <string_view>

#include "src/tconfig.h"
#include "src/treport.h"
#include "tests/support/tempdir.h"

using testing_support::TempDir;

namespace {

TConfig Load(const TempDir& dir, const std::string& ini, const char* section = "ChannelPh") {
  dir.Write("q.ini", ini);
  return TConfig(dir.File("q.ini").c_str(), section);
}

TEST(TConfig, EmptySectionGivesTheLoadingDefaults) {
  TempDir dir;
  const TConfig c = Load(dir, "[ChannelPh]\n");
  EXPECT_STREQ(c.Name, "ChannelPh");
  EXPECT_EQ(c.Debug, 1);
  EXPECT_EQ(c.Verbose, 1);
  EXPECT_EQ(c.ChnlType, CHNL_RS232);
  EXPECT_STREQ(c.ChnlPort, "unknown");
  EXPECT_STREQ(c.ChnlSpeed, "115200");
  EXPECT_STREQ(c.ChnlFormat, "N81");
  EXPECT_STREQ(c.ChnlFlow, "H");
  EXPECT_STREQ(c.ATLNWriteTerminator, "\r");
  EXPECT_STREQ(c.ATLNReadTerminator, "\r\n");
  EXPECT_EQ(c.SerialBufferSize, 32768);
  EXPECT_EQ(c.CmuxModemType, AUTODETECT);
  EXPECT_EQ(c.CmuxMaxFrameSize, 128);
  EXPECT_EQ(c.FileMode, 2);
  EXPECT_EQ(c.CmuxDsrSensitivity, 1);
  EXPECT_STREQ(c.ChnlIPSerialDll, "ipserial.dll");
  EXPECT_STREQ(c.ParallelDll, "inpout32.dll");
  EXPECT_STREQ(c.PowerRelay.Bank, "LocalPowerRelay");
  EXPECT_EQ(c.PowerRelay.Type, 5);
  EXPECT_EQ(c.PowerRelay.Index, 0);
  EXPECT_EQ(c.PowerRelay.NormallyOpen, 1);
  EXPECT_STREQ(c.WorkingPath, ".\\");
  EXPECT_STREQ(c.CmuxCapture, "");  // no capture
}

TEST(TConfig, ConstructorWithoutArgumentsReadsNothing) {
  const TConfig c;
  EXPECT_STREQ(c.Name, "");
  EXPECT_STREQ(c.ChnlPort, "");
  EXPECT_EQ(c.ChnlType, CHNL_NONE);
  EXPECT_EQ(c.CmuxModemType, MODEM_NONE);
  EXPECT_EQ(c.PowerRelay.Index, -1);
  EXPECT_EQ(c.SerialBufferSize, 0x8000);
}

struct KeyCase {
  const char* line;
  std::function<void(const TConfig&)> check;
};

TEST(TConfig, KeysAreReadByTheirRules) {
  const KeyCase cases[] = {
      {"Debug=9", [](const TConfig& c) { EXPECT_EQ(c.Debug, 5); }},
      {"Debug=7", [](const TConfig& c) { EXPECT_EQ(c.Debug, 5); }},
      {"Debug=6", [](const TConfig& c) { EXPECT_EQ(c.Debug, 6); }},
      {"ChnlServerMode=2", [](const TConfig& c) { EXPECT_EQ(c.ChnlServerMode, 0); }},
      {"ChnlServerMode=1", [](const TConfig& c) { EXPECT_EQ(c.ChnlServerMode, 1); }},
      {"ATLNWriteTerminator=\\r\\n",
       [](const TConfig& c) { EXPECT_STREQ(c.ATLNWriteTerminator, "\r\n"); }},
      {"ATLNWriteTerminator=\\n\\r",
       [](const TConfig& c) { EXPECT_STREQ(c.ATLNWriteTerminator, "\n\r"); }},
      {"ATLNReadTerminator=\\n",
       [](const TConfig& c) { EXPECT_STREQ(c.ATLNReadTerminator, "\n"); }},
      {"ATLNWriteTerminator=\\r",
       [](const TConfig& c) { EXPECT_STREQ(c.ATLNWriteTerminator, "\r"); }},
      {"ATLNWriteTerminator=OK",
       [](const TConfig& c) { EXPECT_STREQ(c.ATLNWriteTerminator, "OK"); }},
      {"ChnlType=rs232", [](const TConfig& c) { EXPECT_EQ(c.ChnlType, CHNL_RS232); }},
      {"ChnlType=USB", [](const TConfig& c) { EXPECT_EQ(c.ChnlType, CHNL_USB); }},
      {"ChnlType=VSERIAL", [](const TConfig& c) { EXPECT_EQ(c.ChnlType, CHNL_VSERIAL); }},
      {"CmuxModemType=HSPA", [](const TConfig& c) { EXPECT_EQ(c.CmuxModemType, HSPA); }},
      {"CmuxModemType=hspa", [](const TConfig& c) { EXPECT_EQ(c.CmuxModemType, AUTODETECT); }},
      {"FileMode=WRITE", [](const TConfig& c) { EXPECT_EQ(c.FileMode, 1); }},
      {"FileMode=write", [](const TConfig& c) { EXPECT_EQ(c.FileMode, 2); }},
      {"ForceCmuxModemType=2", [](const TConfig& c) { EXPECT_EQ(c.ForceCmuxModemType, 0); }},
      {"Name=Modem", [](const TConfig& c) { EXPECT_STREQ(c.Name, "Modem"); }},
      {"PowerRelayType=SNT066", [](const TConfig& c) { EXPECT_EQ(c.PowerRelay.Type, 4); }},
      {"ResetRelayNormalStatus=Closed",
       [](const TConfig& c) { EXPECT_EQ(c.ResetRelay.NormallyOpen, 0); }},
      {"OnOffRelayIndex=12", [](const TConfig& c) { EXPECT_EQ(c.OnOffRelay.Index, 12); }},
      {"ATChannel2=COM4", [](const TConfig& c) { EXPECT_STREQ(c.ATChannel[2], "COM4"); }},
      {"CmuxCapture=\"link.pcap\"",
       [](const TConfig& c) { EXPECT_STREQ(c.CmuxCapture, "link.pcap"); }},
  };
  for (const auto& kc : cases) {
    SCOPED_TRACE(kc.line);
    TempDir dir;
    kc.check(Load(dir, std::string("[ChannelPh]\n") + kc.line + "\n"));
  }
}

// The list of keys that the check of a configuration goes by is what the loader reads: each key
// alone changes the record.
TEST(TConfig, EveryListedKeyIsRead) {
  TempDir dir;
  std::string raw_default(sizeof(TConfig), '\0');
  {
    const TConfig plain = Load(dir, "[ChannelPh]\n");
    std::memcpy(raw_default.data(), &plain, sizeof plain);
  }
  // A value each key reads as something other than its default.
  auto value = [](std::string_view key) -> std::string {
    if (key == "ChnlType") return "USB";
    if (key == "CmuxModemType") return "HSPA";
    if (key == "FileMode") return "READ";
    if (key.ends_with("RelayType")) return "MANUAL";
    if (key.ends_with("RelayNormalStatus")) return "Closed";
    if (key == "ChnlServerMode" || key == "ForceCmuxModemType" || key == "RtdRawMode") return "1";
    return "3";
  };
  for (const char* key : ChannelKeyNames) {
    SCOPED_TRACE(key);
    const TConfig c = Load(dir, "[ChannelPh]\n" + std::string(key) + "=" + value(key) + "\n");
    EXPECT_NE(std::memcmp(&c, raw_default.data(), sizeof c), 0);
  }
  for (const char* key : MonitorKeyNames) {
    SCOPED_TRACE(key);
    const TConfig c = Load(dir, "[System]\n" + std::string(key) + "=3\n[ChannelPh]\n");
    EXPECT_NE(std::memcmp(&c, raw_default.data(), sizeof c), 0);
  }
}

TEST(TConfig, MonitorKeysComeFromSystem) {
  TempDir dir;
  const TConfig c = Load(dir,
                         "[System]\nMonitorServerAddress=10.0.0.1\nMonitorServerPort=7000\n"
                         "[Channel0]\nMonitorServerPort=1\n",
                         "Channel0");
  EXPECT_STREQ(c.MonitorServerAddress, "10.0.0.1");
  EXPECT_STREQ(c.MonitorServerPort, "7000");
}

TEST(TConfig, MissingNamesLogAnErrorAndKeepDefaults) {
  TempDir dir;
  testing_support::ScopedCwd cwd(dir.Path());
  DevKitStart((dir.Path() + "/log.txt").c_str(), 0);
  const TConfig a("", "ChannelPh");
  const TConfig b((dir.Path() + "/q.ini").c_str(), "");
  EXPECT_EQ(a.ChnlType, CHNL_NONE);
  EXPECT_EQ(b.ChnlType, CHNL_NONE);
  EXPECT_EQ(GlobalReporter()->ErrorCount(), 2);
  DevKitStop();
  const std::string log = TempDir::ReadFile(dir.Path() + "/log.txt");
  EXPECT_NE(log.find("Reporter         !- TConfig::TConfig - ConfigFileName not specified\r\n"),
            std::string::npos);
  EXPECT_NE(log.find("Reporter         !- TConfig::TConfig - Void device name\r\n"),
            std::string::npos);
}

TEST(TConfig, DamagedFileStillGivesDefaults) {
  TempDir dir;
  const char raw[] = "[ChannelPh]\n\x01\xff\x00=\n=\n]]]\nDebug\nChnlSpeed=9600\n\x00\x80 junk";
  const std::string garbage(raw, sizeof raw - 1);
  const TConfig c = Load(dir, garbage);
  EXPECT_EQ(c.Debug, 1);
  EXPECT_STREQ(c.ChnlSpeed, "9600");
}

}  // namespace

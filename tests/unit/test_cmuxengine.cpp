// The engine's own frame work, with the link played by a DLC-style channel whose rings the test
// fills and empties directly: deterministic, no threads.
#include <gtest/gtest.h>

#include <filesystem>

#include "src/tchannel.h"
#include "src/tcmuxchnl.h"
#include "src/tcmuxprotocol.h"
#include "tests/support/framepeer.h"
#include "tests/support/kitlog.h"

using namespace testing_support;

namespace {

class EngineFrames : public ::testing::Test {
 protected:
  void SetUp() override { cwd_ = std::make_unique<ScopedCwd>(log_.Dir().Path()); }
  void Make(int cmuxDebug = 0, int debug = 4) {
    TConfig c = ChannelConfig(CHNL_CMUX, "link", debug);
    c.CmuxDebug = cmuxDebug;
    c.CmuxModemType = CORVANE_MODE_1;
    link_ = std::make_unique<TChannel>(c);
    itf_.Channel = link_.get();
    engine_ = std::make_unique<TCmuxProtocol>(&c, &itf_);
  }
  void Receive(const Bytes& bytes) {
    link_->RxPut(bytes.data(), static_cast<int>(bytes.size()));
    while (link_->RxCount() > 0) engine_->ProcessChannelRx();
  }
  Bytes Sent() {
    Bytes out(static_cast<std::size_t>(link_->TxCount()));
    link_->TxTake(out.data(), static_cast<int>(out.size()));
    return out;
  }

  KitLog log_;
  std::unique_ptr<ScopedCwd> cwd_;
  TCmuxInterface itf_;
  std::unique_ptr<TChannel> link_;
  std::unique_ptr<TCmuxProtocol> engine_;
};

TEST_F(EngineFrames, ParserWarningsNameTheOctetAndItsPosition) {
  Make();
  struct {
    Bytes in;
    const char* line;
  } cases[] = {
      {{0x41}, "** WARNING:  [ ] 0x41 0x01 Bad start of sequence"},
      {{0xF9, 0xF9}, "** WARNING:  [ ] 0xF9 0x02 2 consecutive F9"},
      {{0x03, 0x3F, 0x01, 0x1C, 0x00}, "** WARNING:  [ ] 0x00 0x05Bad end of sequence, drop frame..."},
      {{0xF9, 0x03, 0x3F, 0x01, 0x1D, 0xF9}, "** WARNING:  [ ] 0xF9 0x06Bad FCS, drop frame..."},
  };
  for (const auto& c : cases) {
    Receive(c.in);
    EXPECT_TRUE(log_.Has(c.line)) << c.line;
  }
}

TEST_F(EngineFrames, SendFrameRefusesWhatItDoesNotBuild) {
  Make();
  EXPECT_TRUE(engine_->SendFrame(0, FT_UA | kPF, nullptr, 0));
  EXPECT_TRUE(engine_->SendFrame(0, FT_DM, nullptr, 0));
  EXPECT_TRUE(engine_->SendFrame(1, FT_UIH, nullptr, -1));
  EXPECT_TRUE(engine_->SendFrame(1, FT_UIH, nullptr, 32768));
  EXPECT_EQ(log_.Count("!-"), 0);  // all of these fail without a word
  EXPECT_TRUE(engine_->SendFrame(64, FT_UIH, nullptr, 0));
  EXPECT_TRUE(log_.Has("!-  [ ] 0x00 0x00Bad iDLCI"));
  EXPECT_FALSE(engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0));
  EXPECT_EQ(Sent(), (Bytes{0xF9, 0x03, 0x3F, 0x01, 0x1C, 0xF9}));
}

TEST_F(EngineFrames, MaxInfoLengthFollowsTheFrameSize) {
  Make();
  const std::pair<int, int> table[] = {{32, 26},    {64, 58},     {128, 122},   {256, 249},
                                       {512, 505},  {1024, 1017}, {1500, 1493}, {1516, 1509},
                                       {133, 127},  {134, 127},   {135, 128}};
  for (auto [size, info] : table) {
    engine_->SetMaxFrameSize(size);
    EXPECT_EQ(engine_->MaxInfoLength, info) << size;
  }
  engine_->SetMaxFrameSize(0);
  EXPECT_EQ(engine_->MaxInfoLength, 122);
  EXPECT_TRUE(log_.Has("FrameSize [0] not supported - Value set to default [128]"));
  engine_->SetMaxFrameSize(1517);
  EXPECT_TRUE(log_.Has("FrameSize [1517] not supported - Value set to default [128]"));
}

TEST_F(EngineFrames, DlcTags) {
  Make();
  EXPECT_STREQ(engine_->DlcTag(0, 1, 2), "[CTRL ST_NULL] 0x01 0x02 ");
  engine_->CmuxData.DLCIData[2].State = ST_CLOSING_DOWN;
  EXPECT_STREQ(engine_->DlcTag(2, -1, 0x3A4), "[VCOM1 ST_CLOSING_DOWN] 0xFFFFFFFF 0x3A4 ");
  EXPECT_STREQ(engine_->DlcTag(9, 0, 0), "[VCOMDummy ST_NULL] 0x00 0x00 ");
  EXPECT_STREQ(engine_->DlcTag(64, 0xF9, 3), "[ ] 0xF9 0x03");
}

TEST_F(EngineFrames, TraceFileOnlyWhenAskedFor) {
  Make(0);
  engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0);
  Receive({0xF9, 0x03, 0x73, 0x01, 0xD7, 0xF9});
  EXPECT_FALSE(std::filesystem::exists("QUBO.log"));

  Make(1);
  engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0);
  Receive({0xF9, 0x07, 0x3F, 0x01, 0x00, 0xF9});  // a bad FCS is traced before it is dropped
  const std::string trace = log_.Dir().Read("QUBO.log");
  EXPECT_NE(trace.find("Tx\n"), std::string::npos);
  EXPECT_NE(trace.find("Ctrl: [0x3F] -> FrameType: SABM - P/F: 1\n"), std::string::npos);
  EXPECT_NE(trace.find("Rx\n"), std::string::npos);
  EXPECT_NE(trace.find("FCS:  [0x00]\n"), std::string::npos);
}

TEST_F(EngineFrames, AnUnwritableTraceLosesOnlyTheRecord) {
  Make(3);
  std::filesystem::create_directory("QUBO.log");  // something that is not a writable file
  EXPECT_FALSE(engine_->SendFrame(0, FT_SABM | kPF, nullptr, 0));
  EXPECT_EQ(Sent().size(), 6u);
}

TEST(TCmuxChnl, DeviceOfOneDlc) {
  TCmuxChnl d;
  std::uint32_t lines = 0;
  d.GetLines(&lines);
  EXPECT_EQ(lines, LINE_RTS | LINE_DTR);
  EXPECT_FALSE(d.IsOpen());
  EXPECT_FALSE(d.IsRefused());
  d.ClearLines(0xFF);
  d.SetLines(0xFF);
  d.GetLines(&lines);
  EXPECT_EQ(lines, 3u);
  d.SetLinesRaw(0x3C);
  d.GetLinesRaw(&lines);
  EXPECT_EQ(lines, 0x3Fu);
  d.SetRefused();
  EXPECT_TRUE(d.IsRefused());
  d.Open();
  EXPECT_FALSE(d.IsRefused());
  EXPECT_TRUE(d.IsOpenRequested());
  std::int32_t tx = 0, rx = 0;
  EXPECT_EQ(d.GetBitrate(&tx, &rx), -1);
  EXPECT_EQ(d.ClassCode(), DEV_CMUXCHNL);
}

TEST(TxTimeout, ShortDataWaitsForTheTimeoutFullDataDoesNot) {
  KitLog log;
  TConfig c = ChannelConfig(CHNL_CMUX, "link");
  c.CmuxModemType = DISK_DECODE;  // every DLC open from the start
  c.CmuxTxTimeout = 60000;
  c.CmuxDsrSensitivity = 0;
  TChannel link(c), dlc(c);
  TCmuxInterface itf;
  itf.Channel = &link;
  itf.VChannel[0].Channel = &dlc;
  TCmuxProtocol engine(&c, &itf);
  engine.CmuxData.DLCIData[1].HisLines = V24_RTR;
  dlc.Open();
  dlc.Write("short", 5, false);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(engine.Process(2), 0);
  EXPECT_EQ(dlc.TxCount(), 5);  // held back
  engine.LastTxTick -= 60000;   // as if the time-out had passed
  ASSERT_EQ(engine.Process(2), 0);
  EXPECT_EQ(dlc.TxCount(), 0);

  std::string full(122, 'f');
  dlc.Write(full.data(), 122, false);
  ASSERT_EQ(engine.Process(2), 0);
  EXPECT_EQ(dlc.TxCount(), 0);  // a full frame leaves at once
}

}  // namespace

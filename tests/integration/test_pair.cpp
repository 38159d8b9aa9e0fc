// The engine and the module simulator talking to each other for real: the AT switch-over, a
// whole multiplexer session over the simulator's pty, and the way back to command mode.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "src/tchannel.h"
#include "src/tcmuxprotocol.h"
#include "tests/support/kitlog.h"
#include "tests/support/modemsim.h"

using namespace testing_support;

namespace {

class Pair : public ::testing::Test {
 protected:
  // Starts the simulator and switches it into multiplexer mode with the given frame size.
  void Start(const std::vector<std::string>& options, int frameSize,
             int modemType = CORVANE_MODE_1) {
    std::vector<std::string> args{"--link", log_.Dir().File("modem")};
    args.insert(args.end(), options.begin(), options.end());
    ASSERT_TRUE(sim_.Start(ModemSimBinary(), args)) << sim_.Stderr();
    TConfig c = ChannelConfig(CHNL_RS232, log_.Dir().File("modem"), 4);  // 4 logs the exit code
    c.CmuxModemType = modemType;
    session_.Config = std::make_unique<TConfig>(c);
    phy_ = std::make_unique<TChannel>(c);
    ASSERT_TRUE(phy_->IsInited());
    ASSERT_GE(At("ATE1"), 0);
    const std::string cmux =
        "AT+CMUX=0,0,," + std::to_string(frameSize - (frameSize - 6 > 127 ? 7 : 6));
    ASSERT_GE(At(cmux), 0);
    phy_->TxFlush();
    phy_->RxFlush();
    session_.Interface.Channel = phy_.get();
    session_.FrameSize = frameSize;
    for (int i = 0; i < 2; ++i) {
      dlc_[i] = std::make_unique<TChannel>(ChannelConfig(CHNL_CMUX, "dlc", 1));
      session_.Interface.VChannel[i].Channel = dlc_[i].get();
    }
    thread_ = std::thread(CmuxThread, &session_);
  }
  int At(const std::string& command) {
    phy_->RxFlush();
    phy_->LnWrite(command.data(), static_cast<int>(command.size()));
    return phy_->WaitFor("OK\r\n", 5000);
  }
  // Ends the session as the program does and waits for the engine's thread.
  void Stop() {
    session_.StopRequest = true;
    session_.Wake.Set();
    if (thread_.joinable()) thread_.join();
  }
  void TearDown() override { Stop(); }

  // Writes data to both DLCs and reads back what the simulator echoes.
  void EchoBothWays(std::size_t bytes) {
    std::mt19937 rng(9);
    std::string out[2], back[2];
    std::size_t written[2] = {0, 0};
    for (auto& o : out) {
      o.resize(bytes);
      for (auto& ch : o) ch = static_cast<char>(rng());
    }
    char buf[65536];
    ASSERT_TRUE(WaitUntil(
        [&] {
          for (int i = 0; i < 2; ++i) {
            if (written[i] < bytes)
              written[i] += static_cast<std::size_t>(std::max(
                  0,
                  dlc_[i]->Write(out[i].data() + written[i],
                                 static_cast<int>(std::min<std::size_t>(4096, bytes - written[i])),
                                 false)));
            int n = dlc_[i]->Read(buf, sizeof buf, false);
            if (n > 0) back[i].append(buf, static_cast<std::size_t>(n));
          }
          return back[0].size() >= bytes && back[1].size() >= bytes;
        },
        std::chrono::seconds(60)))
        << back[0].size() << " and " << back[1].size() << " of " << bytes;
    EXPECT_TRUE(back[0] == out[0]);
    EXPECT_TRUE(back[1] == out[1]);
  }

  KitLog log_;
  ModemSimProcess sim_;
  TCmuxSession session_;
  std::unique_ptr<TChannel> phy_;
  std::unique_ptr<TChannel> dlc_[2];
  std::thread thread_;
};

TEST_F(Pair, WholeSessionAndBackToCommandMode) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "echo"}, 256));
  for (auto& d : dlc_) d->Open();
  ASSERT_TRUE(WaitUntil([&] { return dlc_[0]->IsOpen() && dlc_[1]->IsOpen(); }));
  std::uint32_t cts = 0;
  ASSERT_TRUE(WaitUntil([&] { return !dlc_[0]->GetCts(&cts) && cts == 1; }));  // the grant
  EchoBothWays(200 * 1024);

  Stop();
  EXPECT_TRUE(log_.Has("[CTRL ST_CLOSED] 0xFFFFFF9C 0x00 Process exit"));
  EXPECT_FALSE(dlc_[0]->IsOpen());
  EXPECT_GE(At("AT+IPR=0"), 0);  // the module is back in command mode
}

TEST_F(Pair, StrayOctetsBetweenFramesLoseNoData) {
  ASSERT_NO_FATAL_FAILURE(Start({"--data", "echo", "--garbage", "3"}, 1516));
  for (auto& d : dlc_) d->Open();
  ASSERT_TRUE(WaitUntil([&] { return dlc_[0]->IsOpen() && dlc_[1]->IsOpen(); }));
  std::uint32_t cts = 0;
  ASSERT_TRUE(WaitUntil([&] { return !dlc_[1]->GetCts(&cts) && cts == 1; }));
  EchoBothWays(100 * 1024);
  EXPECT_TRUE(log_.Has("Bad start of sequence"));
}

TEST_F(Pair, SiemensClosesDownWithCld) {
  // The simulated module takes frames of up to N1 98.
  ASSERT_NO_FATAL_FAILURE(Start({"--profile", "siemens"}, 104, SIEMENS));
  dlc_[0]->Open();
  ASSERT_TRUE(WaitUntil([&] { return dlc_[0]->IsOpen(); }));
  dlc_[0]->Close();
  ASSERT_TRUE(WaitUntil([&] { return !dlc_[0]->IsOpen(); }));
  Stop();
  EXPECT_TRUE(log_.Has("[CTRL ST_CLOSED] 0xFFFFFF9C 0x00 Process exit"));
  EXPECT_FALSE(log_.Has("Stucked"));  // the module answered the close-down
}

TEST_F(Pair, ARefusedDlcIsReportedToItsChannel) {
  ASSERT_NO_FATAL_FAILURE(Start({"--refuse", "2"}, 128));
  dlc_[1]->Open();
  dlc_[0]->Open();
  ASSERT_TRUE(WaitUntil([&] { return dlc_[1]->IsRefused() && dlc_[0]->IsOpen(); }));
  EXPECT_FALSE(dlc_[1]->IsOpen());
}

}  // namespace

// The session over the SPI link: the physical channel is of type IMCSPI on the simulated adapter,
// whose SPI module is the module simulator's core. Detection, the AT dialogue, the multiplexer
// and the restore dialogue run over SPI frames exactly as over a serial port.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "src/tcmux.h"
#include "src/ttext.h"
#include "tests/fakes/fakeftdi.h"
#include "tests/support/kitlog.h"
#include "tests/support/spimodule.h"

using namespace testing_support;

namespace {

TEST(SpiSession, CarriesADlcEndToEndAsOverASerialPort) {
  KitLog log;
  FakeFtdi_Reset();
  SpiSimModule sim(DefaultOptions(), /*realTime=*/true);
  const FakeFtdiModule module = sim.Callbacks();
  FakeFtdi_AttachModule(&module);

  TConfig c = ChannelConfig(CHNL_IMCSPI, "Quillon SPI", 4);
  SetText(c.Name, "Phy");
  SetText(c.ChnlFtdiDll, FAKE_FTDI_LIBRARY);  // a name with '/' is taken as it is
  c.CmuxModemType = AUTODETECT;
  c.CmuxMaxFrameSize = 256;
  c.CmuxDsrSensitivity = 1;  // the module's DSR arrives in its frames
  {
    TCmux cmux(&c);
    TChannel* dlc = cmux.ChnlMalloc(0);
    ASSERT_NE(dlc, nullptr) << log.Text();
    EXPECT_EQ(cmux.GetModemType(), CORVANE_MODE_1);
    EXPECT_EQ(cmux.GetCmuxFrameSize(), 256);

    // The module echoes the DLC's data: out and back through both rings of the SPI device.
    std::mt19937 rng(9);
    std::string out(64 * 1024, '\0');
    for (char& ch : out) ch = static_cast<char>(rng());
    std::string back;
    std::size_t written = 0;
    char buffer[8192];
    ASSERT_TRUE(WaitUntil(
        [&] {
          if (written < out.size())
            written += static_cast<std::size_t>(std::max(
                0, dlc->Write(out.data() + written,
                              static_cast<int>(std::min<std::size_t>(4096, out.size() - written)),
                              false)));
          const int n = dlc->Read(buffer, sizeof buffer, false);
          if (n > 0) back.append(buffer, static_cast<std::size_t>(n));
          return back.size() >= out.size();
        },
        std::chrono::seconds(60)));
    EXPECT_TRUE(back == out);

    cmux.ChnlFree(dlc);
    EXPECT_FALSE(cmux.IsCmuxInited());
    EXPECT_EQ(cmux.GetPhyChannel(), nullptr);
  }
  // The device is gone with its channel: the module is the test's own again.
  FakeFtdiState s;
  FakeFtdi_GetState(&s);
  FakeFtdi_AttachModule(nullptr);
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.oversizedHostFrames, 0u);
  EXPECT_TRUE(log.Has("ChnlPort: Quillon SPI")) << log.Text();

  const std::vector<std::string> expected{
      "ATE1",          "AT+CGMR", "AT#CMUXMODE?",  "AT+CMUX=?",        "ATE1&D2&K3&S0I4",
      "AT#CMUXMODE=1", "AT+IPR?", "AT+IPR=115200", "AT+CMUX=0,0,,249", "AT#CMUXMODE=0"};
  EXPECT_EQ(sim.Commands(), expected);
  EXPECT_TRUE(sim.HasEvent("mux end"));
}

}  // namespace

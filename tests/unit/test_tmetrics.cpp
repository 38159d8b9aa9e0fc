// The session's figures as Prometheus reads them: the text passes promtool's check, and each
// figure of the snapshot is where a query looks for it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

#include "src/tconfig.h"
#include "src/tdevice.h"
#include "src/tmetrics.h"
#include "tests/support/tempdir.h"

namespace {

TCmux::TStatistics Busy() {
  TCmux::TStatistics s;
  s.Running = true;
  s.ModemType = HSPA;
  s.FrameSize = 1509;
  s.SessionsStarted = 3;
  s.SessionsEnded = {{-100, 1}, {-11, 1}};
  s.FramesIn[0] = 7;
  s.FramesIn[1] = 120;
  s.FramesOut[2] = 5;
  s.FramesIn[40] = 1;  // a DLC no port uses
  s.FcsErrors = 2;
  s.FramingErrors = 4;
  s.KeepAliveRttUs = 1500;
  s.SinceLastFrameMs = 250;
  s.LinkLines = LINE_CTS | LINE_DSR;
  s.LinkLinesKnown = LINE_CTS | LINE_DSR | LINE_RI;
  s.Ports[0] = {"Opened", 1000, 2000, 2};
  s.Ports[3] = {"Idle", 0, 0, 0};
  return s;
}

// promtool's verdict on the text, and what it said.
int PromtoolCheck(const std::string& text, std::string* said) {
  testing_support::TempDir dir;
  dir.Write("metrics", text);
  const std::string command = "promtool check metrics < " + dir.File("metrics") + " 2>&1";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return -1;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) said->append(buffer, n);
  const int status = ::pclose(p);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Metrics, PromtoolAcceptsThemBusyOrIdle) {
  for (const TCmux::TStatistics& s : {Busy(), TCmux::TStatistics{}}) {
    const std::string text = MetricsText(s, "3.0.4");
    std::string said;
    EXPECT_EQ(PromtoolCheck(text, &said), 0) << said << "\n" << text;
    EXPECT_EQ(said, "") << text;  // no lint either
  }
}

TEST(Metrics, EachFigureUnderItsName) {
  const std::string text = MetricsText(Busy(), "3.0.4");
  for (const char* line : {
           "quillon_build_info{version=\"3.0.4\"} 1\n",
           "quillon_port_state{port=\"0\",state=\"Opened\"} 1\n",
           "quillon_port_state{port=\"3\",state=\"Idle\"} 1\n",
           "quillon_port_to_module_bytes_total{port=\"0\"} 1000\n",
           "quillon_port_from_module_bytes_total{port=\"0\"} 2000\n",
           "quillon_port_opens_total{port=\"0\"} 2\n",
           "quillon_port_to_module_bytes_total{port=\"1\"} 0\n",
           "quillon_session_running 1\n",
           "quillon_module_lost 0\n",
           "quillon_session_info{modem_type=\"HSPA\"} 1\n",
           "quillon_frame_size_bytes 1509\n",
           "quillon_sessions_started_total 3\n",
           "quillon_sessions_ended_total{exit_code=\"-11\"} 1\n",
           "quillon_sessions_ended_total{exit_code=\"-100\"} 1\n",
           "quillon_frames_received_total{dlc=\"1\"} 120\n",
           "quillon_frames_received_total{dlc=\"40\"} 1\n",
           "quillon_frames_sent_total{dlc=\"2\"} 5\n",
           "quillon_fcs_errors_total 2\n",
           "quillon_framing_errors_total 4\n",
           "quillon_keepalive_rtt_seconds 0.0015\n",
           "quillon_since_last_frame_seconds 0.25\n",
           "quillon_link_input_line{line=\"cts\"} 1\n",
           "quillon_link_input_line{line=\"ri\"} 0\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // A port without a bridge has no state; a line that could not be read is not made up.
  EXPECT_EQ(text.find("quillon_port_state{port=\"1\""), std::string::npos) << text;
  EXPECT_EQ(text.find("line=\"dcd\""), std::string::npos) << text;
  EXPECT_EQ(text.find("dlc=\"41\""), std::string::npos) << text;
}

}  // namespace

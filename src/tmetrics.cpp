#include "src/tmetrics.h"

#include <cstdio>

#include "src/tconfig.h"
#include "src/tdevice.h"

namespace {

class Writer {
 public:
  // The HELP and TYPE lines once per family, before its first sample.
  void Family(const char* name, const char* type, const char* help) {
    text_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }
  void Sample(const std::string& name, const std::string& labels, double value) {
    char number[64];
    std::snprintf(number, sizeof number, "%.17g", value);
    text_ += name;
    if (!labels.empty()) text_ += "{" + labels + "}";
    text_ += std::string(" ") + number + "\n";
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// Label values here are our own texts: no backslash, quote or line end to escape.
std::string Label(const char* name, const std::string& value) {
  return std::string(name) + "=\"" + value + "\"";
}

std::string Port(int port) {
  return Label("port", std::to_string(port));
}

}  // namespace

std::string MetricsText(const TCmux::TStatistics& s, const std::string& version) {
  Writer w;
  w.Family("quillon_build_info", "gauge", "The program's version.");
  w.Sample("quillon_build_info", Label("version", version), 1);

  w.Family("quillon_port_state", "gauge", "The virtual port's state, as its panel shows it.");
  for (int p = 0; p < TCmux::kPorts; ++p)
    if (const char* state = s.Ports[static_cast<std::size_t>(p)].State)
      w.Sample("quillon_port_state", Port(p) + "," + Label("state", state), 1);
  w.Family("quillon_port_to_module_bytes_total", "counter",
           "Octets the applications of the port sent to the module.");
  for (int p = 0; p < TCmux::kPorts; ++p)
    w.Sample("quillon_port_to_module_bytes_total", Port(p),
             static_cast<double>(s.Ports[static_cast<std::size_t>(p)].ToModule));
  w.Family("quillon_port_from_module_bytes_total", "counter",
           "Octets of the module given to the applications of the port.");
  for (int p = 0; p < TCmux::kPorts; ++p)
    w.Sample("quillon_port_from_module_bytes_total", Port(p),
             static_cast<double>(s.Ports[static_cast<std::size_t>(p)].FromModule));
  w.Family("quillon_port_opens_total", "counter", "The applications' opens of the port.");
  for (int p = 0; p < TCmux::kPorts; ++p)
    w.Sample("quillon_port_opens_total", Port(p),
             static_cast<double>(s.Ports[static_cast<std::size_t>(p)].Opens));

  w.Family("quillon_session_running", "gauge",
           "1 while a session runs and its engine has not ended.");
  w.Sample("quillon_session_running", "", s.Running ? 1 : 0);
  w.Family("quillon_module_lost", "gauge",
           "1 while the module is lost and waited for (from a session's end it caused until the "
           "next session).");
  w.Sample("quillon_module_lost", "", s.ModuleLost ? 1 : 0);
  w.Family("quillon_session_info", "gauge", "The module type of the last session started.");
  w.Sample("quillon_session_info", Label("modem_type", ModemTypeName(s.ModemType)), 1);
  w.Family("quillon_frame_size_bytes", "gauge", "The frame size of the last session started.");
  w.Sample("quillon_frame_size_bytes", "", s.FrameSize);
  w.Family("quillon_sessions_started_total", "counter", "Sessions started.");
  w.Sample("quillon_sessions_started_total", "", static_cast<double>(s.SessionsStarted));
  w.Family("quillon_sessions_ended_total", "counter",
           "Sessions ended, by the engine's exit code (-100: an orderly end).");
  for (const auto& [code, count] : s.SessionsEnded)
    w.Sample("quillon_sessions_ended_total", Label("exit_code", std::to_string(code)),
             static_cast<double>(count));

  // DLC 0 and the ports' DLCs always; any other that carried a frame.
  auto shown = [&s](std::size_t d) {
    return d <= static_cast<std::size_t>(TCmux::kPorts) || s.FramesIn[d] != 0 ||
           s.FramesOut[d] != 0;
  };
  w.Family("quillon_frames_received_total", "counter", "Good frames from the module, by DLC.");
  for (std::size_t d = 0; d < s.FramesIn.size(); ++d)
    if (shown(d))
      w.Sample("quillon_frames_received_total", Label("dlc", std::to_string(d)),
               static_cast<double>(s.FramesIn[d]));
  w.Family("quillon_frames_sent_total", "counter", "Frames to the module, by DLC.");
  for (std::size_t d = 0; d < s.FramesOut.size(); ++d)
    if (shown(d))
      w.Sample("quillon_frames_sent_total", Label("dlc", std::to_string(d)),
               static_cast<double>(s.FramesOut[d]));
  w.Family("quillon_fcs_errors_total", "counter", "Frames from the module with a bad FCS.");
  w.Sample("quillon_fcs_errors_total", "", static_cast<double>(s.FcsErrors));
  w.Family("quillon_framing_errors_total", "counter",
           "Frames from the module cut short, too long or without an end.");
  w.Sample("quillon_framing_errors_total", "", static_cast<double>(s.FramingErrors));
  if (s.KeepAliveRttUs >= 0) {
    w.Family("quillon_keepalive_rtt_seconds", "gauge", "The last keep-alive Test's round trip.");
    w.Sample("quillon_keepalive_rtt_seconds", "", static_cast<double>(s.KeepAliveRttUs) / 1e6);
  }
  if (s.SinceLastFrameMs >= 0) {
    w.Family("quillon_since_last_frame_seconds", "gauge",
             "Time since the last good frame from the module.");
    w.Sample("quillon_since_last_frame_seconds", "", static_cast<double>(s.SinceLastFrameMs) / 1e3);
  }
  w.Family("quillon_link_input_line", "gauge",
           "The module link's input lines that could be read, 1 for on; none without a link.");
  const std::pair<const char*, std::uint32_t> lines[] = {
      {"cts", LINE_CTS}, {"dsr", LINE_DSR}, {"dcd", LINE_DCD}, {"ri", LINE_RI}};
  for (const auto& [name, bit] : lines)
    if (s.LinkLinesKnown & bit)
      w.Sample("quillon_link_input_line", Label("line", name), (s.LinkLines & bit) ? 1 : 0);
  return w.Take();
}

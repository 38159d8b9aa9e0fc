#include "src/tmonitor.h"

#include "src/tchannel.h"
#include "src/tconfig.h"
#include "src/ttext.h"

namespace {

class TMonitor : public TLineSink {
 public:
  explicit TMonitor(std::unique_ptr<TChannel> channel) : channel_(std::move(channel)) {}

  // A dump of these bytes would be a log line of its own: verbose off asks for one at level 2,
  // which the default debug level of 1 leaves out.
  void Send(std::string_view line) override {
    channel_->Write(line.data(), static_cast<int>(line.size()), false);
  }

 private:
  std::unique_ptr<TChannel> channel_;
};

}  // namespace

std::unique_ptr<TLineSink> ConnectMonitor(const char* address, const char* port,
                                          const char* clientName, const char* clientPort) {
  TConfig config;
  config.ChnlType = CHNL_TCP;
  SetText(config.ChnlHost, address ? address : "");
  SetText(config.ChnlPort, port ? port : "");
  config.BindLocalEnd = 1;
  SetText(config.MonitorClientName, clientName ? clientName : "");
  SetText(config.MonitorClientPort, clientPort ? clientPort : "");
  config.ChnlServerMode = 0;
  auto channel = std::make_unique<TChannel>(config);
  if (!channel->IsInited() && !channel->IsOpen()) return nullptr;
  return std::make_unique<TMonitor>(std::move(channel));
}

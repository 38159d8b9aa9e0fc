// Starts the device kit with its log going to a file of a scratch folder, and reads it back.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "src/tconfig.h"
#include "src/treport.h"
#include "src/ttext.h"
#include "tests/support/tempdir.h"
#include "tests/support/wait.h"

namespace testing_support {

class KitLog {
 public:
  KitLog() { DevKitStart(dir_.File("log.txt").c_str(), 0); }
  ~KitLog() { DevKitStop(); }

  std::string Text() const { return dir_.Read("log.txt"); }
  bool Has(const std::string& text) const { return Text().find(text) != std::string::npos; }
  int Count(const std::string& text) const {
    const std::string all = Text();
    int n = 0;
    for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }
  void Clear() const { dir_.Write("log.txt", ""); }
  const TempDir& Dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A channel configuration filled by hand.
inline TConfig ChannelConfig(std::uint32_t type, const std::string& port, int debug = 1) {
  TConfig c;
  SetText(c.Name, "Test");
  c.ChnlType = type;
  SetText(c.ChnlPort, port);
  SetText(c.ChnlSpeed, "115200");
  SetText(c.ChnlFormat, "N81");
  SetText(c.ChnlFlow, "H");
  SetText(c.ATLNWriteTerminator, "\r");
  SetText(c.ATLNReadTerminator, "\r\n");
  c.Debug = debug;
  c.Verbose = 0;
  return c;
}

}  // namespace testing_support

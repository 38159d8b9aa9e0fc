// TConfigCheck: the whole of quillon.ini read once at start, and every problem in it said with
// the section, the key, the value and what the program does about it. Some problems leave nothing
// to run (no file, no module's port); a run without a window then ends instead of looking healthy
// while it does nothing. It also tells the start-up what it takes instead of a value it cannot use.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

// The keys of section System that the window reads, besides the monitor's.
inline constexpr const char* WindowKeyNames[] = {"Top",           "Left",         "DisableTrayIcon",
                                                 "EnableBitrate", "MailslotName", "MetricsPort",
                                                 "MetricsHost"};

class TConfigCheck {
 public:
  struct Problem {
    bool Fatal;  // no session can ever start on this configuration
    std::string Text;
  };

  // Ports named by a relative path are made in the file's folder.
  explicit TConfigCheck(const std::string& iniFileName);

  const std::vector<Problem>& Problems() const { return problems_; }
  // No fatal problem.
  bool Usable() const;
  // The virtual port of this index is not made: an earlier section names the same port.
  bool PortTaken(int index) const { return index >= 0 && index < 4 && taken_[index]; }

  // The frame size that a configured CmuxMaxFrameSize stands for: the default outside the range
  // the engine takes.
  static int FrameSize(int configured);
  // The channel types the program opens as the link to the module.
  static bool ModuleLinkType(std::uint32_t type);
  // The channel type a ChnlType value stands for: RS232 for a name that is none.
  static std::uint32_t ChannelType(const std::string& name);

 private:
  void Fail(std::string text) { problems_.push_back({true, std::move(text)}); }
  void Warn(std::string text) { problems_.push_back({false, std::move(text)}); }

  std::vector<Problem> problems_;
  std::array<bool, 4> taken_{};
};

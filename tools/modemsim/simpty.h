// The module's end of the cable: a pty master, its slave held open, and a symbolic link to the
// slave where the user asked for it.
#pragma once

#include <string>

class TSimPty {
 public:
  TSimPty() = default;
  ~TSimPty();
  TSimPty(const TSimPty&) = delete;
  TSimPty& operator=(const TSimPty&) = delete;

  // Opens the pair and makes the link; false with a message for the user otherwise.
  bool Open(const std::string& link, std::string& error);
  int Master() const { return master_; }
  const std::string& SlavePath() const { return slave_path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::string link_;
};

// The module's end of the cable: a pty master, its slave held open, and a symbolic link to the
// slave where the user asked for it.
#pragma once

#include <cstddef>
#include <cstdint>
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
  // Reads what the host wrote into buf, up to n - 1 octets (one goes to the packet header).
  // Returns the octets read, 0 when only a status came, -1 with errno set on failure;
  // flushed tells that the host flushed its input, as a program does when it opens the port.
  long Read(std::uint8_t* buf, std::size_t n, bool& flushed);
  // The speed the host set on its end, in bits per second; 0 when it cannot be read.
  long HostSpeed() const;
  const std::string& SlavePath() const { return slave_path_; }

 private:
  int master_ = -1;
  int slave_ = -1;
  std::string slave_path_;
  std::string link_;
};

#include "tools/modemsim/simevents.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "platform/clock.h"
#include "src/cmuxframe.h"

TSimEvents::TSimEvents() : start_ms_(platform::TickCount()) {}

TSimEvents::~TSimEvents() {
  if (file_) std::fclose(file_);
}

bool TSimEvents::Open(const std::string& path, std::string& error) {
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) {
    error = "cannot write the events file '" + path + "': " + std::strerror(errno);
    return false;
  }
  return true;
}

void TSimEvents::Add(const std::string& line) {
  if (!On()) return;
  const std::uint32_t ms = platform::TickCount() - start_ms_;
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%u.%03u ", ms / 1000, ms % 1000);
  if (collect_) lines_.push_back(line);
  if (file_) {
    std::fputs(stamp, file_);
    std::fputs(line.c_str(), file_);
    std::fputc('\n', file_);
    // Readers follow the file while the simulator runs.
    std::fflush(file_);
  }
}

void TSimEvents::Addf(const char* format, ...) {
  if (!On()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  Add(line);
}

std::string SimPrintable(const std::uint8_t* data, std::size_t n, std::size_t most) {
  std::string out;
  for (std::size_t i = 0; i < n && i < most; ++i) {
    const std::uint8_t c = data[i];
    if (c >= 0x20 && c < 0x7F && c != '<') {
      out += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "<%02X>", c);
      out += hex;
    }
  }
  if (n > most) out += "...";
  return out;
}

std::string SimPrintable(const std::string& text, std::size_t most) {
  return SimPrintable(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), most);
}

const char* SimMessageName(std::uint8_t type) {
  switch (type & 0xFC) {
    case MCC_NSC:
      return "NSC";
    case MCC_TEST:
      return "Test";
    case MCC_PSC:
      return "PSC";
    case MCC_FCOFF:
      return "FCoff";
    case MCC_FCON:
      return "FCon";
    case MCC_CLD:
      return "CLD";
    case MCC_MSC:
      return "MSC";
    default:
      return "unknown";
  }
}

std::string SimDescribeFrame(const std::uint8_t* frame) {
  const TFrameView v = CmuxViewFrame(frame);
  const int dlc = v.Address >> 2;
  const std::uint8_t type = static_cast<std::uint8_t>(v.Control & ~kPF);
  char head[96];
  std::snprintf(head, sizeof head, "%s dlc=%d cr=%d pf=%d len=%d", CmuxFrameTypeName(type), dlc,
                (v.Address >> 1) & 1, (v.Control & kPF) ? 1 : 0, v.InfoLength);
  std::string out = head;
  if (v.InfoLength == 0 || (type != FT_UIH && type != FT_UI)) return out;
  if (dlc != 0)
    return out + " \"" + SimPrintable(v.Info, static_cast<std::size_t>(v.InfoLength), 40) + "\"";
  // Control messages: name, command or response, and the value octets.
  int at = 0;
  while (at + 1 < v.InfoLength) {
    const std::uint8_t t = v.Info[at];
    const int len = v.Info[at + 1] >> 1;
    const char* name = SimMessageName(t);
    char part[64];
    if (std::string_view(name) != "unknown")
      std::snprintf(part, sizeof part, " %s %s", name, (t & 2) ? "cmd" : "rsp");
    else
      std::snprintf(part, sizeof part, " type=0x%02X %s", t, (t & 2) ? "cmd" : "rsp");
    out += part;
    const int end = at + 2 + len;
    if ((t & 0xFC) == MCC_MSC && len >= 2 && end <= v.InfoLength) {
      std::snprintf(part, sizeof part, " dlc=%d v24=0x%02X", v.Info[at + 2] >> 2, v.Info[at + 3]);
      out += part;
      if (len >= 3) {
        std::snprintf(part, sizeof part, " break=0x%02X", v.Info[at + 4]);
        out += part;
      }
    } else if (len > 0) {
      const int shown = end <= v.InfoLength ? len : v.InfoLength - at - 2;
      out += " [";
      for (int i = 0; i < shown; ++i) {
        std::snprintf(part, sizeof part, i ? " %02X" : "%02X", v.Info[at + 2 + i]);
        out += part;
      }
      out += "]";
    }
    if ((v.Info[at + 1] & 1) == 0 || end > v.InfoLength) break;
    at = end;
  }
  return out;
}

#include "platform/serialports.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <memory>

namespace platform {
namespace {

bool IsDigit(char c) {
  return c >= '0' && c <= '9';
}

std::vector<std::string> FixedList() {
  std::vector<std::string> names;
  for (int k = 0; k < 16; ++k) names.push_back("ttyS" + std::to_string(k));
  return names;
}

// The 8250 driver registers ttyS0..ttyS31 whether or not a UART answers; type 0 means none did.
bool IsPlaceholderUart(const std::string& entry, const std::string& name) {
  if (name.rfind("ttyS", 0) != 0) return false;
  std::ifstream in(entry + "/type");
  int type = -1;
  return in >> type && type == 0;
}

}  // namespace

bool NaturalLess(const std::string& a, const std::string& b) {
  std::size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      std::size_t ei = i, ej = j;
      while (ei < a.size() && IsDigit(a[ei])) ++ei;
      while (ej < b.size() && IsDigit(b[ej])) ++ej;
      // Compare digit runs by value without converting: strip leading zeros, then length, text.
      std::size_t zi = i, zj = j;
      while (zi + 1 < ei && a[zi] == '0') ++zi;
      while (zj + 1 < ej && b[zj] == '0') ++zj;
      if (ei - zi != ej - zj) return ei - zi < ej - zj;
      if (int c = a.compare(zi, ei - zi, b, zj, ej - zj); c != 0) return c < 0;
      i = ei;
      j = ej;
    } else {
      if (a[i] != b[j]) return a[i] < b[j];
      ++i;
      ++j;
    }
  }
  if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
  return a < b;
}

std::vector<std::string> ListSerialPorts(const std::string& ttyRoot) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(ttyRoot.c_str()), ::closedir);
  if (!dir) return FixedList();
  std::vector<std::string> names;
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string entry = ttyRoot + "/" + name;
    struct stat st {};
    // Virtual terminals and ptys have no device link.
    if (::lstat((entry + "/device").c_str(), &st) != 0) continue;
    if (IsPlaceholderUart(entry, name)) continue;
    names.push_back(name);
  }
  std::sort(names.begin(), names.end(), NaturalLess);
  return names;
}

}  // namespace platform

#include "platform/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace platform {
namespace {

std::string_view Trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The name of a section header line, or nothing when the line is not one.
std::optional<std::string_view> SectionName(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  line.remove_prefix(1);
  auto close = line.find(']');
  if (close != std::string_view::npos) line = line.substr(0, close);
  return Trim(line);
}

struct KeyLine {
  std::string_view key;
  std::string_view value;
};

std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  line = Trim(line);
  if (line.empty() || line.front() == ';' || line.front() == '[') return std::nullopt;
  auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  KeyLine kl{Trim(line.substr(0, eq)), Trim(line.substr(eq + 1))};
  if (kl.value.size() >= 2 && (kl.value.front() == '"' || kl.value.front() == '\'') &&
      kl.value.back() == kl.value.front()) {
    kl.value = kl.value.substr(1, kl.value.size() - 2);
  }
  return kl;
}

// The file a chain of symbolic links at path ends in (path itself when it is no link): a write
// lands there, so that a linked configuration stays linked.
std::string WriteTarget(const std::string& path) {
  namespace fs = std::filesystem;
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(p, ec)) break;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) break;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p.string();
}

bool WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool SameText(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<int> LeadingInt(std::string_view text) {
  text = Trim(text);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  long long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    v = v * 10 + (c - '0');
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (negative) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

ProfileFile ProfileFile::Load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return ProfileFile{};
  std::ostringstream ss;
  ss << in.rdbuf();
  return Parse(ss.str());
}

ProfileFile ProfileFile::Parse(std::string_view text) {
  ProfileFile f;
  // Some editors start a UTF-8 file with a byte-order mark; it is no part of the first line.
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  if (text.substr(0, kBom.size()) == kBom) {
    f.bom_ = true;
    text.remove_prefix(kBom.size());
  }
  if (text.find("\r\n") != std::string_view::npos) f.eol_ = "\r\n";
  f.final_eol_ = text.empty() || text.back() == '\n';
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    auto end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f.lines_.emplace_back(line);
    start = end + 1;
  }
  return f;
}

std::optional<std::string> ProfileFile::Get(std::string_view section, std::string_view key) const {
  bool inside = false;
  for (const auto& line : lines_) {
    if (auto name = SectionName(line)) {
      if (inside) break;  // only the first section of that name counts
      inside = SameText(*name, section);
      continue;
    }
    if (!inside) continue;
    if (auto kl = ParseKeyLine(line); kl && SameText(kl->key, key)) return std::string(kl->value);
  }
  return std::nullopt;
}

std::string ProfileFile::GetString(std::string_view section, std::string_view key,
                                   std::string_view fallback, std::size_t size) const {
  auto v = Get(section, key);
  std::string s = v ? *v : std::string(fallback);
  // A value is a zero-terminated text on the reading side.
  if (auto nul = s.find('\0'); nul != std::string::npos) s.resize(nul);
  if (size == 0) return {};
  if (s.size() > size - 1) s.resize(size - 1);
  return s;
}

int ProfileFile::GetInt(std::string_view section, std::string_view key, int fallback) const {
  auto v = Get(section, key);
  if (!v) return fallback;
  return LeadingInt(*v).value_or(fallback);
}

bool ProfileFile::HasSection(std::string_view section) const {
  for (const auto& line : lines_)
    if (auto name = SectionName(line); name && SameText(*name, section)) return true;
  return false;
}

std::vector<std::string> ProfileFile::Sections() const {
  std::vector<std::string> names;
  for (const auto& line : lines_)
    if (auto name = SectionName(line)) names.emplace_back(*name);
  return names;
}

std::vector<std::pair<std::string, std::string>> ProfileFile::Entries(
    std::string_view section) const {
  std::vector<std::pair<std::string, std::string>> entries;
  bool inside = false;
  for (const auto& line : lines_) {
    if (auto name = SectionName(line)) {
      if (inside) break;  // as Get: only the first section of that name counts
      inside = SameText(*name, section);
      continue;
    }
    if (!inside) continue;
    if (auto kl = ParseKeyLine(line)) entries.emplace_back(kl->key, kl->value);
  }
  return entries;
}

bool ProfileFile::Writable(std::string_view section, std::string_view key, std::string_view value) {
  for (std::string_view text : {section, key, value})
    if (text.find_first_of("\r\n") != std::string_view::npos) return false;
  return section.find(']') == std::string_view::npos && Trim(section) == section && !key.empty() &&
         Trim(key) == key && key.find('=') == std::string_view::npos && key.front() != ';' &&
         key.front() != '[';
}

bool ProfileFile::Set(std::string_view section, std::string_view key, std::string_view value) {
  if (!Writable(section, key, value)) return false;
  std::string newline = std::string(key) + "=" + std::string(value);
  std::size_t i = 0;
  // Find the first matching section; it runs until the next header.
  for (; i < lines_.size(); ++i) {
    auto name = SectionName(lines_[i]);
    if (name && SameText(*name, section)) break;
  }
  if (i == lines_.size()) {
    lines_.push_back("[" + std::string(section) + "]");
    lines_.push_back(newline);
    return true;
  }
  std::size_t insert_at = i + 1;
  for (std::size_t j = i + 1; j < lines_.size(); ++j) {
    if (SectionName(lines_[j])) break;
    if (auto kl = ParseKeyLine(lines_[j]); kl && SameText(kl->key, key)) {
      lines_[j] = newline;
      return true;
    }
    if (!Trim(lines_[j]).empty()) insert_at = j + 1;
  }
  lines_.insert(lines_.begin() + static_cast<std::ptrdiff_t>(insert_at), newline);
  return true;
}

std::string ProfileFile::Text() const {
  std::string out = bom_ ? "\xEF\xBB\xBF" : "";
  for (std::size_t i = 0; i < lines_.size(); ++i) {
    out += lines_[i];
    if (i + 1 < lines_.size() || final_eol_) out += eol_;
  }
  return out;
}

std::string ProfileReadString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view fallback, std::size_t size) {
  return ProfileFile::Load(path).GetString(section, key, fallback, size);
}

int ProfileReadInt(const std::string& path, std::string_view section, std::string_view key,
                   int fallback) {
  return ProfileFile::Load(path).GetInt(section, key, fallback);
}

bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value) {
  ProfileFile f = ProfileFile::Load(path);
  if (!f.Set(section, key, value)) return false;
  const std::string text = f.Text();

  // Write a sibling and rename it over the file, so a reader never sees half a file. The
  // sibling gets a fresh name that nobody can have planted a link at (mkstemp creates it with
  // O_EXCL).
  const std::string target = WriteTarget(path);
  struct stat st {};
  const bool existed = ::stat(target.c_str(), &st) == 0;
  const mode_t mode = existed ? st.st_mode & 07777 : 0644;
  std::string tmp = target + ".XXXXXX";
  const int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  // An administrator's root:quillon 0640 stays so. Only root may give a file away; anyone may
  // give it a group of their own, so the group is tried on its own as well.
  if (existed && ::fchown(fd, st.st_uid, st.st_gid) != 0) (void)::fchown(fd, -1, st.st_gid);
  // On the disk before it replaces the old file: a power cut after the rename must not leave an
  // empty file where the settings were.
  bool ok = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), target.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  // And the rename itself, which lives in the folder.
  const std::size_t slash = target.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return true;
}

}  // namespace platform

// Profile (INI) files with the semantics Windows programs expect: sections and keys match
// case-insensitively and the first match wins; values lose surrounding blanks and one pair of
// quotes; ';' starts a comment; a write replaces the key's line in place or appends it to its
// section, creating file and section as needed, and leaves every other line as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

class ProfileFile {
 public:
  // A missing or unreadable file reads as an empty one.
  static ProfileFile Load(const std::string& path);
  static ProfileFile Parse(std::string_view text);

  std::optional<std::string> Get(std::string_view section, std::string_view key) const;
  // Text of the value, or fallback; at most size - 1 characters, as with a fixed buffer.
  std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                        std::size_t size = 1024) const;
  // The leading decimal number (sign allowed) of the value, or fallback when there is none.
  int GetInt(std::string_view section, std::string_view key, int fallback) const;

  // Whether a section of that name is in the file.
  bool HasSection(std::string_view section) const;
  // The name of every section header in file order; a name written twice is listed twice (reading
  // sees only the first).
  std::vector<std::string> Sections() const;
  // The key lines of the section that reading sees (its first occurrence), in file order.
  std::vector<std::pair<std::string, std::string>> Entries(std::string_view section) const;

  // Whether the three can be written as the key's line in its section: no line end anywhere
  // (written, it would end the line and start another of the writer's choosing), and a section
  // and a key that read back as themselves: a section name without "]", a key that is no comment,
  // section header or other key, and neither with blanks around it.
  static bool Writable(std::string_view section, std::string_view key, std::string_view value);
  // False, and nothing changed, when the three are not Writable.
  [[nodiscard]] bool Set(std::string_view section, std::string_view key, std::string_view value);
  std::string Text() const;

 private:
  std::vector<std::string> lines_;
  std::string eol_ = "\n";
  bool final_eol_ = true;
  // A UTF-8 byte-order mark that an editor put at the start; kept for the writes.
  bool bom_ = false;
};

std::string ProfileReadString(const std::string& path, std::string_view section,
                              std::string_view key, std::string_view fallback,
                              std::size_t size = 1024);
int ProfileReadInt(const std::string& path, std::string_view section, std::string_view key,
                   int fallback);
// False when the file cannot be written, or the texts are not ProfileFile::Writable; the old file
// then stays as it was. The new file reaches the disk before it takes the old one's place, and
// keeps its mode, and its owner and group where the writer may give them.
bool ProfileWriteString(const std::string& path, std::string_view section, std::string_view key,
                        std::string_view value);

// Whether two section or key names are the same, as the file matches them: ASCII letters in any
// case.
bool SameText(std::string_view a, std::string_view b);

// Parses the leading decimal number of text (blanks and a sign allowed); clamps to the int range.
std::optional<int> LeadingInt(std::string_view text);

}  // namespace platform

// The module's answers in the AT dialogue, as anything on the link may give them: each reading
// gives a value in its range or none, never more than the answer says, and an answer written the
// way a module writes it, with numbers from the input, reads back as those numbers.
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "src/atanswer.h"
#include "src/cmuxframe.h"

namespace {

void Arbitrary(std::string_view text) {
  const int version = AtVersionNumber(text);
  if (version < -9 || version > 99) __builtin_trap();

  if (const auto size = AtCmuxFrameSize(text)) {
    if (*size < 7 || *size > 32768 + 7 || *size == 134) __builtin_trap();
    const int n1 = CmuxInfoLength(*size);
    if (text.find(std::to_string(n1)) == std::string_view::npos) __builtin_trap();
  }

  AtIprFault fault{};
  if (const auto value = AtIprValue(text, &fault)) {
    if (text.find("+IPR: " + *value + "\r\n\r\nOK") == std::string_view::npos) __builtin_trap();
  } else if (fault == AtIprFault::NoKey) {
    if (text.find("+IPR: ") != std::string_view::npos) __builtin_trap();
  } else if (fault != AtIprFault::NoEnd) {
    __builtin_trap();
  }

  int mode = 12345;
  const int r = AtCmuxModeValue(text, &mode);
  if (r != 0 && r != -1 && r != -2) __builtin_trap();
  if (r != 0 && mode != 12345) __builtin_trap();
  if (r == -1 && text.find(": ") != std::string_view::npos) __builtin_trap();
}

// Answers as a module writes them, with the input's numbers.
void WellFormed(const std::uint8_t* data) {
  std::int64_t wide = 0;
  std::memcpy(&wide, data, sizeof wide);
  const int number = static_cast<int>(wide);

  int mode = -1;
  if (AtCmuxModeValue("#CMUXMODE: " + std::to_string(number), &mode) != 0 || mode != number)
    __builtin_trap();
  // A number no int holds is held at the limit, not read into something else.
  if (AtCmuxModeValue("#CMUXMODE: " + std::to_string(wide), &mode) != 0) __builtin_trap();
  const long long held = wide > INT_MAX ? INT_MAX : wide < INT_MIN ? INT_MIN : wide;
  if (mode != held) __builtin_trap();

  const int n1 = 1 + static_cast<int>(static_cast<std::uint64_t>(wide) % 32768);
  const int size = CmuxFrameSize(n1);
  const std::string high = std::to_string(n1);
  for (const std::string& line :
       {"+CMUX: (0),(0),(1-6),(1-" + high + ")", "+CMUX: (0),(0),(1-6),(" + high + ")"})
    if (AtCmuxFrameSize(line) != size) __builtin_trap();

  AtIprFault fault{};
  const std::string ipr = std::to_string(number);
  if (AtIprValue("AT+IPR?\r\r\n+IPR: " + ipr + "\r\n\r\nOK\r\n", &fault) != ipr) __builtin_trap();

  const int two = static_cast<int>(static_cast<std::uint64_t>(wide) % 100);
  const std::string version = (two < 10 ? "0" : "") + std::to_string(two) + ".00.504";
  if (AtVersionNumber(version) != two) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Arbitrary({reinterpret_cast<const char*>(data), size});
  if (size >= sizeof(std::int64_t)) WellFormed(data);
  return 0;
}

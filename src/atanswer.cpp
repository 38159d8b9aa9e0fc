#include "src/atanswer.h"

#include "platform/profile.h"
#include "src/cmuxframe.h"

int AtVersionNumber(std::string_view version) {
  return platform::LeadingInt(version.substr(0, 2)).value_or(0);
}

std::optional<int> AtCmuxFrameSize(std::string_view line) {
  // The fourth parameter is the N1 range: after the third comma, inside its parentheses.
  std::size_t at = 0;
  for (int comma = 0; comma < 3; ++comma) {
    at = line.find(',', at);
    if (at == std::string_view::npos) return std::nullopt;
    ++at;
  }
  if (at >= line.size() || line[at] != '(') return std::nullopt;
  const std::size_t close = line.find(')', at);
  if (close == std::string_view::npos) return std::nullopt;
  const std::string_view range = line.substr(at + 1, close - at - 1);
  // A single value instead of a low-high range is the only size the module takes.
  const std::size_t dash = range.find('-');
  const std::string_view high = dash == std::string_view::npos ? range : range.substr(dash + 1);
  if (high.empty() || high.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const int n1 = platform::LeadingInt(high).value_or(0);
  if (n1 < 1 || n1 > 32768) return std::nullopt;
  return CmuxFrameSize(n1);
}

std::optional<std::string> AtIprValue(std::string_view answer, AtIprFault* fault) {
  const std::size_t key = answer.find("+IPR: ");
  if (key == std::string_view::npos) {
    *fault = AtIprFault::NoKey;
    return std::nullopt;
  }
  const std::size_t from = key + 6;
  const std::size_t end = answer.find("\r\n\r\nOK", from);
  if (end == std::string_view::npos) {
    *fault = AtIprFault::NoEnd;
    return std::nullopt;
  }
  return std::string(answer.substr(from, end - from));
}

int AtCmuxModeValue(std::string_view line, int* value) {
  const std::size_t colon = line.find(": ");
  if (colon == std::string_view::npos) return -1;
  // The line reader has already taken the carriage return away when it ends the line; the value
  // then runs to the end of the line.
  std::size_t end = line.find('\r', colon + 2);
  if (end == std::string_view::npos) end = line.size();
  const std::string_view text = line.substr(colon + 2, end - colon - 2);
  if (text.empty()) return -2;
  // Read as atoi would, but a number too large for an int stays at its limit instead of being
  // undefined.
  *value = platform::LeadingInt(text).value_or(0);
  return 0;
}

// The module's answers in the AT dialogue, read apart from the dialogue itself: whatever a module
// (or something that only plays one on the link) answers, each gives a value in its range or says
// that it holds none.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// The decimal value of the first two characters of the AT+CGMR answer ("07.02" is 7, "12" is 12,
// "V_" is 0): -9 to 99.
int AtVersionNumber(std::string_view version);

// The largest frame the module takes, from the N1 range of the AT+CMUX=? answer (the fourth
// parameter, "(1-N)" or "(N)"): N + 6 octets, N + 7 from 128 on; nothing when the line has no
// range, or N is not a number from 1 to 32768.
std::optional<int> AtCmuxFrameSize(std::string_view line);

// Why an AT+IPR? answer holds no value.
enum class AtIprFault { NoKey = -2, NoEnd = -3 };
// The value of the AT+IPR? answer: the text after "+IPR: " up to the blank line before OK.
std::optional<std::string> AtIprValue(std::string_view answer, AtIprFault* fault);

// The value of an "#CMUXMODE: N" line: its leading decimal number (0 when there is none, held to
// the range of int); -1 when the line has no ": ", -2 when nothing follows it.
int AtCmuxModeValue(std::string_view line, int* value);

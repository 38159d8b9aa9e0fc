// The program's own lines in the log, beside those of its channels and session: the start-up
// summary, the problems of the configuration, the end, and everything it says on standard error.
// They go through the kit's reporter, so they reach the log file and the monitor too.
#pragma once

#include <string_view>

namespace programlog {

// A line that is always written ("++").
void Info(std::string_view text);
void Warning(std::string_view text);
void Error(std::string_view text);
// A warning for the person who started the program: on standard error and in the log. Where
// standard error is the log's own output (a terminal, the journal), the log line says it once.
void Complain(std::string_view text);
// The same for what keeps the program from running: an error line.
void Fail(std::string_view text);
// Qt's own messages go to the log as information (filtered as level 4); only its critical ones
// reach standard error. A run without a display has nothing to fix in what the platform says.
void InstallQtMessages();

}  // namespace programlog

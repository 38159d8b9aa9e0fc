// Why a device file cannot be used, said for a person: the path, the system's reason and, where
// one helps, what to do about it. The kit's own texts carry only an error number.
#pragma once

#include <string>

namespace platform {

// After an open that failed with error: "cannot open P: No such file or directory",
// "P is in use by another program", "P is a directory", "cannot open P: Permission denied: add
// yourself to the group dialout" ...
std::string OpenFailureReason(const std::string& path, int error);

// After the settings of a serial port were refused with error: a file that is no tty is "not a
// serial port".
std::string SetupFailureReason(const std::string& path, const std::string& what, int error);

// After an open port stopped working: "P has gone away: Input/output error" (error 0: it hung up).
std::string GoneReason(const std::string& path, int error);

// What can be told of a serial port's device file without opening it (an open may already move
// its lines): empty when it is there and this process may read and write it, else the reason as
// OpenFailureReason gives it. Whether another program uses it only the open can tell.
std::string DeviceProblem(const std::string& path);

}  // namespace platform

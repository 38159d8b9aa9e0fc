// A mailslot on Linux: a Unix-domain datagram socket in a folder of the user's own, so message
// boundaries are kept and only the same user can send. The receiver reads one message at a time
// without ever waiting; any number of clients send.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// $XDG_RUNTIME_DIR/mailslot/NAME, or /tmp/mailslot-UID/NAME without that variable.
std::string MailslotPath(std::string_view name);

// Binds the receiving socket, creating the folder (0700) as needed; the socket file is 0600. A
// name held by a live receiver is not taken over, a stale socket file left by a killed receiver
// is replaced, and anything else at the path is left alone. A folder that is not the user's
// alone is refused. The descriptor, or -1 with errno set.
int CreateMailslot(std::string_view name);
// Closes the socket and removes its file.
void CloseMailslot(int fd, std::string_view name);

// One message, without waiting: its text up to the first NUL byte. The result is the text's
// length, 0 when no message waits (or the message is empty), -2 when the size of the next
// message cannot be learned and -3 when the message cannot be read.
int ReadMailslotMessage(int fd, std::string& text);

// Sends one message to the named mailslot without waiting; 0, or the errno of the failure
// (EAGAIN while the receiver's queue is full, EPERM when the folder is not the user's alone, and
// ENOENT when there is none).
int SendMailslotMessage(std::string_view name, std::string_view message);

}  // namespace platform

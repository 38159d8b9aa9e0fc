// mailslot-send: sends one message to a running program's mailslot, e.g.
//   mailslot-send quillon CFUN9
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/mailslot.h"

int main(int argc, char** argv) {
  const bool help =
      argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
  if (argc != 3) {
    std::fputs(
        "Usage: mailslot-send NAME MESSAGE\n"
        "Sends MESSAGE as one message to the mailslot NAME of a running program of this\n"
        "user: the socket $XDG_RUNTIME_DIR/mailslot/NAME, or /tmp/mailslot-UID/NAME without\n"
        "that variable. quillon takes the command CFUN9; its mailslot is named quillon\n"
        "unless MailslotName in section System of its quillon.ini names another.\n"
        "A mailslot carries messages one way: mailslot-send cannot know whether the\n"
        "program knows the command or can carry it out. quillon's log says so when it\n"
        "cannot (\"Bad command: TEXT\", \"CFUN9 ignored: no session running\").\n"
        "\n"
        "Exit status: 0 when the message was sent (whatever the program makes of it), 1\n"
        "when it could not be (the reason is printed), 2 for bad arguments.\n",
        help ? stdout : stderr);
    return help ? 0 : 2;
  }
  if (const int err = platform::SendMailslotMessage(argv[1], argv[2]); err != 0) {
    const char* why = err == ECONNREFUSED || err == ENOENT ? "no program receives on this mailslot"
                      : err == EAGAIN ? "the program has not read its earlier messages yet"
                      : err == EPERM  ? "its folder is not this user's alone, nothing was sent"
                                      : std::strerror(err);
    std::fprintf(stderr, "mailslot-send: %s: %s\n", platform::MailslotPath(argv[1]).c_str(), why);
    return 1;
  }
  return 0;
}

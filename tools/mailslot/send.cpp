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
    std::fprintf(help ? stdout : stderr,
                 "Usage: mailslot-send NAME MESSAGE\n"
                 "Sends MESSAGE as one message to the mailslot NAME of a running program of\n"
                 "this user (%s). The program named quillon takes the command CFUN9.\n",
                 platform::MailslotPath("NAME").c_str());
    return help ? 0 : 2;
  }
  if (const int err = platform::SendMailslotMessage(argv[1], argv[2]); err != 0) {
    const char* why = err == ECONNREFUSED || err == ENOENT ? "no program receives on this mailslot"
                      : err == EAGAIN ? "the program has not read its earlier messages yet"
                                      : std::strerror(err);
    std::fprintf(stderr, "mailslot-send: %s: %s\n", platform::MailslotPath(argv[1]).c_str(), why);
    return 1;
  }
  return 0;
}

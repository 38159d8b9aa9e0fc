// Holds one virtual port the way a program using the library does, until a signal stops it or,
// in the mode "exit", until the file given appears and it returns from main.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/library.h"
#include "platform/vspc/ftvspc.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: vspc_holder LIBRARY PORT signal|STOPFILE\n");
    return 2;
  }
  platform::Library lib;
  decltype(&FtVspcApiInitA) init = nullptr;
  decltype(&FtVspcCreatePortA) create = nullptr;
  if (!lib.Load(argv[1]) || !lib.Resolve("FtVspcApiInitA", init) ||
      !lib.Resolve("FtVspcCreatePortA", create) || !init(nullptr) || !create(argv[2])) {
    std::fprintf(stderr, "cannot create %s\n", argv[2]);
    return 2;
  }
  std::printf("ready %s\n", argv[2]);
  std::fflush(stdout);
  if (std::strcmp(argv[3], "signal") == 0) {
    for (;;) ::pause();
  }
  while (::access(argv[3], F_OK) != 0) ::usleep(10000);
  return 0;
}

// The links of the virtual ports that an instance killed before us (SIGKILL, the OOM killer, a
// power cut) could not remove: each names a pty that is free for anyone to open, and whoever opens
// one next would get what an application sends to the port, and answer it.
#pragma once

#include <string>

// Removes every link into /dev/pts at the path of a virtual port that the file configures. Only
// for the folder's one instance, before it makes any port: no link there is ours yet.
void RemoveStaleLinks(const std::string& iniFileName);

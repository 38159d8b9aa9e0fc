// Whether a display named in the environment has a server behind it. Qt ends the program when
// its platform cannot reach the display; a stale DISPLAY (an X server that has gone, a variable
// copied into a service) is better met with the offscreen platform.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// An X display as DISPLAY names it, "[host]:N[.S]": for a local one the server's socket
// socketDir/XN (or Linux's abstract socket of that name), for localhost TCP port 6000 + N. A
// display on another host is taken as reachable: only the connection itself can tell.
bool XServerReachable(std::string_view display, const std::string& socketDir = "/tmp/.X11-unix");

// A Wayland display as WAYLAND_DISPLAY names it: a socket path, relative ones in runtimeDir.
bool WaylandReachable(std::string_view display, const std::string& runtimeDir);

}  // namespace platform

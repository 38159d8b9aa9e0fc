// The monitor connection: a "TCP" client channel to a monitor program that receives every log
// line, its own end bound to a given name and port when both are set.
#pragma once

#include <memory>

#include "src/treport.h"

// Connects to the monitor; none when the channel could not be made (the channel has logged why).
std::unique_ptr<TLineSink> ConnectMonitor(const char* address, const char* port,
                                          const char* clientName, const char* clientPort);

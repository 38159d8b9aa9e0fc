// A UART's driver under the serial port device, on a pty. A pty's driver has no output queue:
// it takes whatever is written and TIOCOUTQ says 0, so the engine's release rule (a frame leaves
// only while the driver holds 16 octets or fewer) never bites over one. Linking simuart.cpp into
// a program puts a UART's transmit buffer between the serial port device and the one descriptor
// it is attached to: writes are taken only as far as the buffer has room, the buffer drains at
// the line's rate, and TIOCOUTQ reports what it still holds. Every other descriptor, and every
// other request, goes to the kernel unchanged.
#pragma once

#include <string>

namespace testing_support {

// The serial core's transmit buffer on Linux is one page.
inline constexpr long kSimUartBuffer = 4096;

// Puts the buffer under fd, empty; octetsPerSecond 0 holds it until SimUartDrain.
void SimUartAttach(int fd, double octetsPerSecond, long buffer = kSimUartBuffer);
void SimUartDetach();
// Octets still in the buffer.
long SimUartQueued();
// Sends what the buffer holds at once.
void SimUartDrain();

// The descriptor this process holds open on path (a symlink is followed), or -1.
int OpenDescriptorOf(const std::string& path);

}  // namespace testing_support

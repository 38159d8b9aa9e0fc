// The serial ports this machine really has, for choosing the module's port: the tty class
// entries of sysfs that belong to a device, without the 8250 placeholders that have no UART.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Port names such as "ttyS0", "ttyUSB0", "ttyACM0" in natural order (ttyS2 before ttyS10).
// When ttyRoot cannot be read: ttyS0 to ttyS15.
std::vector<std::string> ListSerialPorts(const std::string& ttyRoot = "/sys/class/tty");

// Ordering of names with numbers in them by the value of the numbers.
bool NaturalLess(const std::string& a, const std::string& b);

}  // namespace platform

#pragma once
// A line speed that termios has no constant for (14400, 56000 baud), set
// through the kernel's termios2 interface. Kept apart: its kernel header
// clashes with the C library's <termios.h>.

namespace orvalis {

// 0 on success, else -1 with errno set.
int set_custom_speed(int fd, unsigned baud);

}  // namespace orvalis

// A pseudo-terminal for the console tests, raw, so that any byte that a
// board program pushes into its input is there to read.
#ifndef TESTS_CONSOLE_RAW_TERMINAL_HPP
#define TESTS_CONSOLE_RAW_TERMINAL_HPP

#include <pty.h>
#include <termios.h>

#include <gtest/gtest.h>

inline void open_raw_terminal(int &master, int &slave) {
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  termios raw{};
  ASSERT_EQ(tcgetattr(slave, &raw), 0);
  cfmakeraw(&raw);
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
}

#endif

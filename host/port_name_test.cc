/*
 * Checks how COM names are parsed and how a port's device is chosen. The device test changes COM7
 * in the process environment and removes it again at the end.
 */
#include "host/port_name.h"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace host {
namespace {

TEST(PortName, ComNamesAreCheckedWithoutOverflow) {
  struct Case {
    const char* name;
    bool com;
    int number;
  };
  // Digits that name no port still give com true, while a bad prefix, no digits or a stray
  // character give false. Both leave number at -1.
  for (const Case& c :
       {Case{"COM1", true, 0}, Case{"COM2", true, 1}, Case{"COM99", true, 98},
        Case{"COM0", true, -1}, Case{"COM100", true, -1}, Case{"COM99999999999", true, -1},
        Case{"COM99999999999999999999999999", true, -1}, Case{"COM", false, -1},
        Case{"COM2x", false, -1}, Case{"com2", false, -1}, Case{"/dev/ttyUSB0", false, -1},
        Case{"COM-1", false, -1}}) {
    const PortName p = parse_port_name(c.name);
    EXPECT_EQ(p.com, c.com) << c.name;
    EXPECT_EQ(p.number, c.number) << c.name;
  }
}

TEST(PortName, TheDeviceIsTheVariableElseTheSerialPort) {
  ::unsetenv("COM7");
  EXPECT_EQ(port_variable(6), "COM7");
  EXPECT_EQ(port_device(6), "/dev/ttyS6");
  ::setenv("COM7", "/dev/ttyUSB3", 1);
  EXPECT_EQ(port_device(6), "/dev/ttyUSB3");
  ::setenv("COM7", "", 1);
  // A variable set to nothing counts as unset.
  EXPECT_EQ(port_device(6), "/dev/ttyS6");
  ::unsetenv("COM7");
}

}  // namespace
}  // namespace host

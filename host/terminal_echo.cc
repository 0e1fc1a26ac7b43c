/*
 * Clears ECHO on descriptor 0 and keeps the earlier mode for the destructor to put back.
 */
#include "host/terminal_echo.h"

#include <termios.h>
#include <unistd.h>

namespace host {

struct EchoOff::Saved {
  struct termios mode;
};

bool input_is_terminal() {
  return ::isatty(0) == 1;
}

EchoOff::EchoOff() {
  struct termios old;
  if (::tcgetattr(0, &old) != 0) return;
  struct termios quiet = old;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(0, TCSANOW, &quiet) != 0) return;
  // Set only once the change succeeded; null tells the destructor to restore nothing.
  saved_ = new Saved{old};
}

EchoOff::~EchoOff() {
  if (!saved_) return;
  ::tcsetattr(0, TCSANOW, &saved_->mode);
  delete saved_;
}

}  // namespace host

// The exit codes of every program, in one place: mervo and pelk (whose codes the modem link
// and the call flow raise), mervo-line (the service manager's codes, as sysexits.h gives them),
// mervo-box and mervo-init. Error numbers of the common failure path (host::DosError) share
// mervo's and pelk's range, so an exit code there can mean either.
#pragma once

namespace exitcodes {

// mervo and pelk.
constexpr int kNormal = 0;           // a normal end (mervo: the call ended; pelk: "e" after init)
constexpr int kEvaltsBadInput = 10;  // mervo: the key string was not exactly one character
constexpr int kNoReply = 50;         // no awaited modem reply in time; pelk: an unknown connect
constexpr int kFax = 51;             // pelk: the connect line holds " FAX"; mervo: the shipped
                                     // BASIC.ACT's code for the fax calling tone
constexpr int kLineGone = 53;        // the serial device went away (hang-up, I/O error)
constexpr int kLocalL = 99;          // the local key "l" during a wait for a modem reply
constexpr int kLocalE = 100;         // the local key "e" during a wait for a modem reply
constexpr int kBreak = 255;          // Ctrl-Break

// mervo: the code that the shipped action files give the busy tone (the caller hung up).
constexpr int kHungUp = 1;

// pelk: data connections, by the speed in the connect line.
constexpr int kConnect1200 = 102;
constexpr int kConnect2400 = 103;
constexpr int kConnect4800 = 104;
constexpr int kConnect7200 = 105;
constexpr int kConnect9600 = 106;
constexpr int kConnect12000 = 107;
constexpr int kConnect14400 = 108;
constexpr int kConnect16800 = 109;
constexpr int kConnect38400 = 110;

// mervo-line.
constexpr int kLineStopped = 0;    // a stop signal, or --calls reached
constexpr int kLineUsage = 64;     // a bad command line, or no device given
constexpr int kLineInternal = 70;  // a failure of mervo-line itself (out of memory, ...)
constexpr int kLineDevice = 74;    // the device cannot be opened, does not answer as a port,
                                   // or went away
constexpr int kLineLocked = 75;    // the device's lock is held by another process
constexpr int kLineSettings = 78;  // a settings file or the call log is wrong: no start
// What mervo-line logs as mervo's code when mervo could not be started (as the shell says).
constexpr int kNotStarted = 127;

// mervo-box and mervo-init.
constexpr int kToolOk = 0;
constexpr int kToolFailed = 1;  // no such mailbox or message, the store busy, a failed change
constexpr int kToolUsage = 2;   // a command line that the tool does not understand

}  // namespace exitcodes

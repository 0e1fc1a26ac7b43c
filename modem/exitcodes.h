// The exit codes of both programs, in one place. Error numbers of the common failure path
// (host::DosError) share the same range, so an exit code can mean either.
#pragma once

namespace exitcodes {

constexpr int kNormal = 0;           // a normal end (mervo: the call ended; pelk: "e" after init)
constexpr int kEvaltsBadInput = 10;  // mervo: the key string was not exactly one character
constexpr int kNoReply = 50;         // no awaited modem reply in time; pelk: an unknown connect
constexpr int kFax = 51;             // pelk: the connect line holds " FAX"
constexpr int kLineGone = 53;        // the serial device went away (hang-up, I/O error)
constexpr int kLocalL = 99;          // the local key "l" during a wait for a modem reply
constexpr int kLocalE = 100;         // the local key "e" during a wait for a modem reply
constexpr int kBreak = 255;          // Ctrl-Break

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

}  // namespace exitcodes

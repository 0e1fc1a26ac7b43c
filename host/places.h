// Where each failure is reported: the place SSSS:OOOO of a "Runtime error NNN at SSSS:OOOO."
// line, one table for all programs.
//
// A place names the file operation that failed, so that a line on a user's screen leads to one
// spot in the code. The segment tells the layer (0001 host, 0100 modem, 0200 voice, 0300 call
// flow, 0400 pelk's front end), the offset the operation. A place is never reused; a new
// operation takes a new offset. doc/design.md lists the table for readers, and a test keeps
// that list and this table the same.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/exit.h"

namespace host {

// Host (0001).
inline constexpr Place kSerialOpenPlace{0x0001, 0x0001};  // opening the serial device

// Modem (0100).
inline constexpr Place kDovuzPlace{0x0100, 0x0010};  // reading dovuz.ini

// Voice (0200).
inline constexpr Place kActionFilePlace{0x0200, 0x0001};      // reading an action file
inline constexpr Place kPlayOpenPlace{0x0200, 0x0010};        // opening a voice file to play
inline constexpr Place kPlayFirstReadPlace{0x0200, 0x0011};   // reading its header
inline constexpr Place kPlayFirstClosePlace{0x0200, 0x0012};  // closing it after the header
inline constexpr Place kPlayReopenPlace{0x0200, 0x0013};      // opening it again for the data
inline constexpr Place kPlayReadPlace{0x0200, 0x0014};        // reading its data
inline constexpr Place kPlayClosePlace{0x0200, 0x0015};       // closing it after playback
inline constexpr Place kRecordCreatePlace{0x0200, 0x0020};    // creating a recording
inline constexpr Place kRecordWritePlace{0x0200, 0x0021};     // writing a recording
inline constexpr Place kRecordSyncPlace{0x0200, 0x0022};      // flushing it to the disk
inline constexpr Place kRecordClosePlace{0x0200, 0x0023};     // closing it
inline constexpr Place kRecordSyncDirPlace{0x0200, 0x0024};   // flushing its directory

// Call flow (0300).
inline constexpr Place kRenameNews{0x0300, 0x0010};      // renaming NEWS.VOI to its number
inline constexpr Place kSyncMailboxDir{0x0300, 0x0011};  // flushing the mailbox directory
inline constexpr Place kKeepSilentNews{0x0300, 0x0012};  // a silent recording becoming NEWS.VOI
inline constexpr Place kCreateNextIdx{0x0300, 0x0020};   // creating next.idx
inline constexpr Place kWriteNextIdx{0x0300, 0x0021};    // writing next.idx
inline constexpr Place kSyncNextIdx{0x0300, 0x0022};     // flushing next.idx
inline constexpr Place kCloseNextIdx{0x0300, 0x0023};    // closing next.idx
inline constexpr Place kSyncNextIdxDir{0x0300, 0x0024};  // flushing next.idx's directory
inline constexpr Place kReadNextIdx{0x0300, 0x0030};     // reading next.idx
inline constexpr Place kRemoveNextIdx{0x0300, 0x0031};   // deleting next.idx

// Front end (0400).
inline constexpr Place kPelkIniPlace{0x0400, 0x0010};   // reading PELK3.INI
inline constexpr Place kCallbackPlace{0x0400, 0x0020};  // reading CALLBACK

// Every place above, for the test that compares them with doc/design.md.
inline constexpr Place kAllPlaces[] = {
    kSerialOpenPlace,    kDovuzPlace,          kActionFilePlace,  kPlayOpenPlace,
    kPlayFirstReadPlace, kPlayFirstClosePlace, kPlayReopenPlace,  kPlayReadPlace,
    kPlayClosePlace,     kRecordCreatePlace,   kRecordWritePlace, kRecordSyncPlace,
    kRecordClosePlace,   kRecordSyncDirPlace,  kRenameNews,       kSyncMailboxDir,
    kKeepSilentNews,     kCreateNextIdx,       kWriteNextIdx,     kSyncNextIdx,
    kCloseNextIdx,       kSyncNextIdxDir,      kReadNextIdx,      kRemoveNextIdx,
    kPelkIniPlace,       kCallbackPlace,
};

}  // namespace host

// Filing a recording as a mailbox's next message.
//
// A mailbox's messages are the run 0.voi, 1.voi, ... up to the first missing number: a gap ends
// the list and the next recording fills it. A recording is filed by renaming it to the first
// free number (never over another file) and creating next.idx when there is none, so that the
// owner's next listening starts at the first unheard message. Each attempt prints the line
// "MERVO: Sorting " + voicedir + box + "\" + n + ".VOI.". Failures end the program through
// run_error.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "host/host.h"

namespace store {

// The number of messages in the list: the first n from 0 whose file does not exist.
uint16_t count_messages(host::Host& h, std::string_view voicedir, std::string_view box);

// Renames the recording `news` to the message number n of the mailbox, or to the next free
// number when n is taken by then (another line filing into the same mailbox, or a file that
// is present but not writable): nothing is ever replaced. Prints the "Sorting" line for each
// number it tries and returns the number used. The rename is flushed to the disk.
uint16_t file_message(host::Host& h, std::string_view voicedir, std::string_view box,
                      std::string_view news, uint16_t n);

// sortnews for a recording under any name: files `source` (when it exists) under the mailbox's
// next free number, creating next.idx first when there is none. Returns the number it was filed
// as, nothing when there was no recording. A recording that holds no voice data (no more than
// the header) is no message: it is deleted, nothing is printed and nothing returned. Nothing is
// filed into a mailbox that a symbolic link stands for.
std::optional<uint16_t> file_recording(host::Host& h, std::string_view voicedir,
                                       std::string_view box, std::string_view source);

// A recording that ended on the modem's silence report holds no message: `written` becomes the
// mailbox's NEWS.VOI (over an older one), which an exit key later in the call files.
void keep_as_news(host::Host& h, std::string_view voicedir, std::string_view box,
                  std::string_view written);

// Files every recording that an earlier run left unfiled in `box` (a crash, a kill, an end
// through a modem time-out), oldest first, each with its own Sorting line. One that holds no
// voice data is deleted instead. `filed` hears of each one: the number it was filed as and the
// leftover's own file name.
using LeftoverFiled = std::function<void(uint16_t n, std::string_view leftover)>;
void file_leftovers(host::Host& h, std::string_view voicedir, std::string_view box,
                    const LeftoverFiled& filed);

}  // namespace store

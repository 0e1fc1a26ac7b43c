// The message store of a mailbox, as names under the voice directory.
//
// Each mailbox is a directory under voicedir named by its number. Its messages are the voice
// files 0.voi, 1.voi, ... : the list is the run of numbers from 0 up to the first file that is
// missing, so a gap ends the list and the next recording fills it. A fresh recording waits as
// NEWS.VOI until it is filed under the next free number. next.idx holds, as one line of text,
// the number of the first message the owner has not yet reached; it is absent when every
// message has been reached. Names are found without regard to case by the file system, so
// "0.voi" and "0.VOI" are one file. See doc/call-flow.md.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "host/host.h"

namespace callflow {

// voicedir + box + "\" + n + ".voi": stored message n of the mailbox.
std::string message_name(std::string_view voicedir, std::string_view box, uint16_t n);

// The message number that a file name in a mailbox directory stands for ("7.voi", "7.VOI"),
// or nothing for any other name ("07.voi", "NEWS.VOI", "70000.voi").
std::optional<uint16_t> message_number(std::string_view file_name);

// The number of messages in the list: the first n from 0 whose file does not exist.
uint16_t count_messages(host::Host& h, std::string_view voicedir, std::string_view box);

// The first number in the index file (0 for an empty one). A file that cannot be read ends
// the program through run_error, one whose first item is no number with error 106.
uint16_t read_next_idx(host::Host& h, std::string_view name);

// Writes the index file anew as the one line n CR LF, flushed to the disk together with its
// directory entry. A failure ends the program through run_error (101 for a short write).
void write_next_idx(host::Host& h, std::string_view name, uint16_t n);

// Creates the index file holding n where there is none. When another line created one
// meanwhile (after this one found none), it is left alone if it names an earlier message and
// written anew with n otherwise, so that it always names the first unheard one.
void create_next_idx(host::Host& h, std::string_view name, uint16_t n);

// Deletes the index file; a failure ends the program through run_error.
void remove_next_idx(host::Host& h, std::string_view name);

// Renames the recording `news` to the message number n of the mailbox, or to the next free
// number when n is taken by then (another line filing into the same mailbox, or a file that
// is present but not writable): nothing is ever replaced. Prints the "Sorting" line for each
// number it tries and returns the number used. The rename is flushed to the disk. A failure
// that is not a taken number ends the program through run_error.
uint16_t file_message(host::Host& h, std::string_view voicedir, std::string_view box,
                      std::string_view news, uint16_t n);

}  // namespace callflow

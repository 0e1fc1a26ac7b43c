// next.idx: the number of the first message that the owner has not yet reached, as one line of
// text; absent when every message has been reached. Written whole through a private file beside
// it ("next~1a2b3c4d.idx") and a rename, so that a kill or a full disk leaves either the old
// index or the new one, never an empty or a short one.
#pragma once

#include <cstdint>
#include <string_view>

#include "host/host.h"

namespace store {

// The first number in the index file (0 for an empty one). A file that cannot be read ends
// the program through run_error, one whose first item is no number with error 106.
uint16_t read_next_idx(host::Host& h, std::string_view name);

// Writes the index file anew as the one line n CR LF, flushed to the disk together with its
// directory entry; whatever stands under the name (a planted link included) is replaced, never
// written through. A failure ends the program through run_error (101 for a short write).
void write_next_idx(host::Host& h, std::string_view name, uint16_t n);

// Creates the index file holding n where there is none. When another line created one
// meanwhile (after this one found none), it is left alone if it names an earlier message and
// written anew with n otherwise, so that it always names the first unheard one.
void create_next_idx(host::Host& h, std::string_view name, uint16_t n);

// Deletes the index file; a failure ends the program through run_error.
void remove_next_idx(host::Host& h, std::string_view name);

// True when there is an index to read: a file that fileexists counts. A symbolic link planted
// under the name is none (it is replaced when the index is written, never followed).
bool has_next_idx(host::Host& h, std::string_view name);

// Deletes the index when there is one, or a link that stands in its place.
void drop_next_idx(host::Host& h, std::string_view name);

}  // namespace store

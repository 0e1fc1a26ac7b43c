// The names of a mailbox's files: its numbered messages, NEWS.VOI and next.idx.
//
// Message n is "n.voi": decimal, without sign, leading zeros or blanks, n from 0 to 65535. The
// file system in use ignores case, so "7.VOI" (a store carried over from DOS) is message 7 as
// well; "07.voi" and "70000.voi" are no message. A file that is renamed keeps the case style of
// its name, so that a DOS store stays in capitals.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace store {

// The recording of a call before it is filed, and the index of the first unheard message.
inline constexpr std::string_view kNewsName = "NEWS.VOI";
inline constexpr std::string_view kNextIdxName = "next.idx";

// voicedir + box + "\" + n + ".voi": stored message n of the mailbox.
std::string message_name(std::string_view voicedir, std::string_view box, uint16_t n);

// voicedir + box + "\" + name: any file of the mailbox.
std::string mailbox_file(std::string_view voicedir, std::string_view box, std::string_view name);

// The message number that a file name in a mailbox directory stands for ("7.voi", "7.VOI"),
// or nothing for any other name ("07.voi", "NEWS.VOI", "70000.voi").
std::optional<uint16_t> message_number(std::string_view file_name);

// The bare file name of message n in the case style of `like`: "n.VOI" when the extension of
// `like` is in capitals, "n.voi" otherwise.
std::string message_file_name(uint16_t n, std::string_view like = "");

// True when the extension of `name` (what follows its last dot) has no lower-case letter and at
// least one capital.
bool capital_style(std::string_view name);

}  // namespace store

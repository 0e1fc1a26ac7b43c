// DOS text files, read the way both programs read their configuration and action files.
//
// Lines end with CR, with one LF directly behind it taken as part of the line end; a lone LF
// ends nothing. A Ctrl-Z (1Ah) ends the file where it stands. Numbers are read after skipping
// every character up to 20h (line ends included), as the run of characters above 20h, a
// decimal integer with an optional sign; anything else is error 106. At the end of the file a
// number reads as 0 and a text as empty.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "host/exit.h"
#include "host/host.h"

namespace host {

class TextFile {
 public:
  // Opens and reads the whole file; a failure ends the program through run_error at `place`.
  TextFile(Host& h, std::string_view dos_name, Place place);
  // A reader over text already in memory (for tests and tools). A named function rather than
  // a second constructor: a constructor taking the text as a std::string would be chosen for a
  // file name held in a std::string, and read the name as the file's contents.
  static TextFile from_text(Host& h, std::string contents, Place place);

  bool eof() const;    // at the physical end or at a Ctrl-Z
  int16_t read_int();  // error 106 through run_error for a token that is no integer
  std::string read_line(size_t max_len);  // up to the line end, cut to max_len; skips the line end
  void skip_line();                       // past the next CR and one LF directly behind it
  char read_char();                       // the next character as it stands (0x1A at the end)

 private:
  struct InMemory {};
  TextFile(Host& h, InMemory, std::string contents, Place place);

  Host& host_;
  std::string text_;  // cut at the first Ctrl-Z
  size_t pos_ = 0;
  Place place_;
};

// True when the file can be opened for reading and writing (then closed at once); false for an
// absent or read-only file, a directory or a bad path. Reports nothing. Names over 80
// characters are cut to 80.
bool fileexists(Host& h, std::string_view name);

}  // namespace host

// The host: everything the programs need from the operating system, behind small interfaces.
//
// The programs were designed for a PC with a serial driver, a text console and a time-of-day
// clock. Here those are a serial device (termios), standard input and output, and the local
// time. Each program builds the real host (posix_host.h) in its main and hands it down; tests
// hand down a fake (fake_host.h) whose clock jumps straight to the next scripted event.
//
// Waiting: the programs' loops look at the port, the keyboard and the clock in passes. A pass
// that found nothing to do calls Host::idle, which blocks until one of the things the loop
// looks at can have changed, so that a loop behaves pass by pass as a busy loop would while
// using no CPU in between.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// The time of day as the old clock gave it.
struct TimeOfDay {
  int hours = 0, minutes = 0, seconds = 0, hundredths = 0;
  // Whole seconds since midnight: hours * 3600 + minutes * 60 + seconds.
  int32_t day_second() const { return hours * 3600 + minutes * 60 + seconds; }
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimeOfDay now() = 0;
  // Pauses for the given number of milliseconds (nothing else is looked at meanwhile).
  virtual void delay(int ms) = 0;
};

// One serial port, already open and in raw mode.
class SerialPort {
 public:
  virtual ~SerialPort() = default;
  // True when a received byte is waiting. Never blocks.
  virtual bool ready() = 0;
  // The next received byte. Callers call it only after ready() said true; otherwise it blocks
  // until a byte arrives.
  virtual uint8_t read() = 0;
  // Transmits one byte, waiting while the device cannot take it (for instance while the modem
  // holds our output with XOFF).
  virtual void write(uint8_t c) = 0;
  // Transmits n bytes in order, as n calls of write(c) would; a device may take them in one go.
  virtual void write(const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) write(data[i]);
  }
  // Hands the device as many of the n bytes as it takes now, in order, without waiting, and
  // returns how many that was (0 while its buffer is full or the modem holds our output). On a
  // device that has gone the bytes are dropped and count as taken. A device that cannot tell
  // takes them all, as write() does.
  virtual size_t write_some(const uint8_t* data, size_t n) {
    write(data, n);
    return n;
  }
  // Flow control by the old driver's mask: bit 0 XON/XOFF on transmit, bit 1 RTS/CTS,
  // bit 3 XON/XOFF on receive; a 0 bit turns that kind off.
  virtual void set_flow(uint8_t mask) = 0;
  // How many of the bytes written the device still holds unsent. A serial port tells (the
  // kernel's output queue); a device that cannot tell, such as a pseudo-terminal, says 0.
  virtual size_t unsent() { return 0; }

  // True once the device has gone away for good: it reported a hang-up or an I/O error (the
  // modem hung up the serial line, a USB modem was unplugged). Nothing more will come from it,
  // and what is written to it is dropped. Bytes read ahead before that are still there.
  virtual bool gone() const { return false; }
  // How long one write may be held off without progress (the modem's XOFF that no XON
  // follows, a device that takes nothing): it gives up once the clock shows a later second
  // than the second it began waiting plus `seconds`, as a time-out of waitfor counts.
  // kNoWriteLimit (the default): it waits for as long as it takes.
  static constexpr int kNoWriteLimit = -1;
  virtual void set_write_limit(int seconds) { (void)seconds; }
  // True when the last write gave up at the limit; the bytes it could not hand over were
  // dropped.
  virtual bool stalled() const { return false; }
};

// The local console: keys in, text out. Ctrl-Break is noticed at the next call of any of
// these: the console then shows "^C" and a line end, and the program ends with exit code 255.
class Console {
 public:
  virtual ~Console() = default;
  // True when a key is waiting. Never blocks.
  virtual bool key_pressed() = 0;
  // Reads one waiting key (call after key_pressed() said true).
  virtual uint8_t read_key() = 0;
  // Writes the text at once (nothing is held back).
  virtual void write(std::string_view text) = 0;
  void put(char c) { write(std::string_view(&c, 1)); }
  // The text and the programs' line end, CR LF.
  void write_line(std::string_view text) {
    write(text);
    write("\r\n");
  }
};

// DOS error numbers of failed file operations, as the programs report them.
enum DosError : int {
  kOk = 0,
  kFileNotFound = 2,
  kPathNotFound = 3,
  kTooManyOpenFiles = 4,
  kAccessDenied = 5,
  kDiskWrite = 101,  // a text file could not be written completely
  kBadNumber = 106,  // a number read from a text file is not a number
};

// An open file. Every call returns a DosError (0 on success).
class File {
 public:
  virtual ~File() = default;
  // Reads up to n bytes; *got is 0 at the end of the file.
  virtual int read(uint8_t* buf, size_t n, size_t* got) = 0;
  // Writes n bytes; *put may come out short on a full disk (that is not an error here).
  virtual int write(const uint8_t* buf, size_t n, size_t* put) = 0;
  // Flushes the file's data to the disk.
  virtual int sync() = 0;
  virtual int close() = 0;
};

enum class OpenMode {
  kRead,       // an existing file, read only
  kReadWrite,  // an existing file, read and write (fails on a read-only file or a directory)
  kCreate,     // create, or truncate an existing file; read and write. A symbolic link at the
               // name is never followed: kAccessDenied, and what it points to stays untouched.
};

// Files by DOS names: "\" separates components (a "/" is taken as well), and each component is
// found without regard to case by comparing names letter by letter, never as a pattern.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual int open(std::string_view dos_name, OpenMode mode, std::unique_ptr<File>* out) = 0;
  // Renames a file. The target must not exist: kAccessDenied when it does (nothing is replaced).
  virtual int rename(std::string_view from, std::string_view to) = 0;
  // Renames a file over the target: a file there (or a symbolic link itself, never what it
  // points to) is replaced in one step, so the name never stands empty. A directory or a
  // read-only file there is not replaced (kAccessDenied).
  virtual int replace(std::string_view from, std::string_view to) = 0;
  virtual int remove(std::string_view dos_name) = 0;
  // True when anything stands under the name: a file of any kind, a directory, or a symbolic
  // link (the link itself, also when it points nowhere). What a no-replace rename runs into.
  virtual bool occupied(std::string_view dos_name) = 0;
  // True when the name itself is a symbolic link (wherever it points, or nowhere).
  virtual bool is_link(std::string_view dos_name) = 0;
  // fileexists for a run of names in one directory, from one reading of it: how many of the
  // names name_at(0), name_at(1), ... (single names inside `dos_dir`, at most `limit`) exist as
  // fileexists sees them, up to the first that does not. name_at may be called from several
  // threads at once, and for numbers past the answer.
  virtual size_t count_existing(std::string_view dos_dir,
                                const std::function<std::string(size_t)>& name_at,
                                size_t limit) = 0;
  // Creates a new, empty file that no other file or process has: `prefix` (a directory and
  // the start of a name) + a token of its own + `suffix`, exclusively (never through a link,
  // never over another file), readable and writable by the owner only; *dos_name gets its
  // name. The file appears under that name already locked: until it is closed, lock() of it
  // fails for every other holder.
  virtual int create_private(std::string_view prefix, std::string_view suffix,
                             std::unique_ptr<File>* out, std::string* dos_name) = 0;
  // Takes the lock of an existing regular file for as long as *holder stays open; kAccessDenied
  // when another holder has it (a running process that created it with create_private).
  virtual int lock(std::string_view dos_name, std::unique_ptr<File>* holder) = 0;
  // The regular files in `dos_dir` whose names begin with `prefix` and end with `suffix`,
  // compared letter by letter without regard to case; oldest modification first.
  virtual int find(std::string_view dos_dir, std::string_view prefix, std::string_view suffix,
                   std::vector<std::string>* names) = 0;
  // Flushes the directory that holds the named file, so that a rename or a new file in it
  // survives a power cut.
  virtual int sync_dir(std::string_view dos_name) = 0;
  // The host path that the DOS name resolves to now (an absent last component keeps its
  // spelling); for messages and tools.
  virtual std::string host_path(std::string_view dos_name) = 0;
};

// A loop's time-out test: it comes out true once the clock's whole seconds since `start` (a
// second of the day, TimeOfDay::day_second) exceed `seconds`, counted on across midnight.
struct Timeout {
  int32_t start = 0;
  int32_t seconds = 0;
};

// What a waiting loop looks at. Nothing named: idle returns at once. Without `second` and
// `timeout`, the wait has no time in it at all: it blocks until the port, a key or `fd` has
// something, however long that takes, and does not wake in between.
struct Wake {
  SerialPort* port = nullptr;  // a received byte
  bool keys = false;           // a key at the console
  bool second = false;         // the next change of the clock's second
  int ms = -1;                 // this many milliseconds have passed (-1: no such limit)
  // The moment the loop's time-out test first comes out true: the wait sleeps until then
  // (rather than waking at every second), unless something named comes first.
  std::optional<Timeout> timeout = std::nullopt;
  // Bytes may be taken in batches: while they keep arriving, the wait sleeps up to this many
  // milliseconds instead of waking at each arrival, and they wait in the device meanwhile. A
  // port that has gone quiet wakes the wait at its first byte again. 0: wake at the first byte.
  int gather_ms = 0;
  // Another descriptor to wait for (readable, or hung up); -1: none.
  int fd = -1;
};

class Host {
 public:
  virtual ~Host() = default;
  virtual Console& console() = 0;
  virtual Clock& clock() = 0;
  virtual FileSystem& files() = 0;
  // The serial port with the given number (0 = COM1, 1 = COM2, ...), opened and put into raw
  // mode on first use. A port that cannot be opened writes one console line naming the device
  // and the reason, then ends the program through run_error (2 absent, 5 no permission).
  virtual SerialPort& serial(int16_t port) = 0;
  // Blocks until something that `w` names needs a look; returns at once when it already does.
  // With nothing named it returns at once; with only a time it sleeps that long. A named port that
  // has gone (SerialPort::gone) counts as nothing that can come: with nothing else named the wait
  // ends at the next second, so a loop that misses the end of the port neither hangs nor spins.
  virtual void idle(const Wake& w) = 0;
};

}  // namespace host

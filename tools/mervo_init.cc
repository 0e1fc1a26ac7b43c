/*
 * Builds a new installation in two stages, and the order is what keeps refusals harmless.
 * run_mervo_init first parses the arguments, checks the password, the source tree and the target,
 * and draws whatever the user did not give; up to there nothing on disk has changed. Only then
 * does it fill a staging directory through the copy and write helpers and rename the results into
 * the target. Those helpers report failure by throwing filesystem_error, which the single catch at
 * the end turns into a message and exit code 1.
 */
#include "tools/mervo_init.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <system_error>

#include "callflow/call_state.h"
#include "tools/web_passphrase.h"

namespace tools {

namespace fs = std::filesystem;

namespace {

// Taken from the call flow, so the password check and the mailbox directory laid out here follow
// the code and mailbox that a running call uses.
constexpr std::string_view kMessageCode = callflow::messagecode;
constexpr std::string_view kMailbox = callflow::defaultmailbox;
constexpr std::string_view kVersion = MERVO_VERSION;

// The help text, with the mailbox and the message code the call flow uses.
std::string usage() {
  // The substr calls spell out the refused beginnings: with the code 505 the text reads "not 5, 50
  // or 505". The wording has room for three of them, so a code of another length needs this
  // sentence rewritten.
  return "usage: mervo-init DIR [--password P] [--from SOURCE]\n"
         "\n"
         "Lays out a ready installation of mervo into DIR: voice\\ with the prompts, the spoken\n"
         "digits and mailbox " +
         std::string(kMailbox) +
         ", actions\\ with the four action files, and a dovuz.ini that\n"
         "points at them (run mervo from DIR). DIR may exist but must not hold an installation.\n"
         "\n"
         "  --password P   the owner's password of mailbox " +
         std::string(kMailbox) +
         ": 1 to 3 keys from 0-9 and #,\n"
         "                 not " +
         std::string(kMessageCode.substr(0, 1)) + ", " + std::string(kMessageCode.substr(0, 2)) +
         " or " + std::string(kMessageCode) + " (those begin the leave-a-message code " +
         std::string(kMessageCode) +
         ");\n"
         "                 without it a password of three digits is drawn at random\n"
         "  --from SOURCE  the shipped installation tree to copy (default: install/ of the\n"
         "                 source tree this program was built from)\n"
         "  --help         this text\n"
         "  --version      the version\n";
}

// The files an installation cannot do without, relative to the shipped tree.
const std::vector<std::string>& required_files() {
  // Built on the first call and kept for the life of the program, so the reference handed out
  // stays valid.
  static const std::vector<std::string> files = [] {
    // Fourteen names here and eleven from the loop below make 25. They are spelled as in the
    // shipped tree, and the check that uses them does not fold case.
    std::vector<std::string> f = {"owner.voi",
                                  "actions/BASIC.ACT",
                                  "actions/GIVEID.ACT",
                                  "actions/NONE.ACT",
                                  "actions/RETRIEVE.ACT",
                                  "voice/HELLO.VOI",
                                  "voice/INSTRUCT.VOI",
                                  "voice/GIVEID.VOI",
                                  "voice/GIVEPWD.VOI",
                                  "voice/BYE.VOI",
                                  "voice/NONEWS.VOI",
                                  "voice/SENDCOM.VOI",
                                  "voice/BYE2.VOI",
                                  "voice/" + std::string(kMailbox) + "/HELLO.VOI"};
    for (const char* d : {"0", "1", "2", "3", "4", "5", "6", "7", "8", "9", "#"}) {
      f.push_back("voice/numbers/" + std::string(d) + ".VOI");
    }
    return f;
  }();
  return files;
}

// dovuz.ini: the seven lines, with the directories relative to the installation.
constexpr std::string_view kDovuzIni =
    "1\r\n"
    "3\r\n"
    "5\r\n"
    "240\r\n"
    "AT+VSD=30,50|\r\n"
    ".\\voice\\\r\n"
    ".\\actions\\\r\n";

// The cast to unsigned char is needed because tolower is undefined for negative values, which a
// plain char gives for bytes above 127.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The entry of `dir` whose name equals one of `names` without regard to case, if any.
std::optional<std::string> existing_entry(const fs::path& dir,
                                          const std::vector<std::string_view>& names) {
  std::error_code ec;
  for (const fs::directory_entry& e : fs::directory_iterator(dir, ec)) {
    // Only the name on disk is folded, so `names` must be in lower case. DOVUZ.INI matches
    // "dovuz.ini", and the caller gets the spelling on disk for its message.
    std::string n = lower(e.path().filename().string());
    for (std::string_view want : names) {
      if (n == want) return e.path().filename().string();
    }
  }
  return std::nullopt;
}

// Compares the last four characters without regard to case: "999.PWD" is a password file, while a
// bare ".pwd" is not, since something must stand before the extension.
bool is_password_file(const fs::path& p) {
  std::string n = lower(p.filename().string());
  return n.size() > 4 && n.compare(n.size() - 4, 4, ".pwd") == 0;
}

// Copies one file, writable by its owner whatever the source was: mervo opens every voice file
// for reading and writing, and counts a read-only greeting or password file as absent.
// The installation is its owner's alone, whatever the umask: the password is a file name in
// it and the messages are callers' voices.
constexpr fs::perms kPrivateFile = fs::perms::owner_read | fs::perms::owner_write;
// A directory needs the execute bit to be entered, hence 0700 here against 0600 for files.
constexpr fs::perms kPrivateDir = fs::perms::owner_all;

// The mode is set in a second step because the umask cuts down the one that create_directories
// asks for. A directory that already exists is no error and gets the mode as well.
void make_private_dir(const fs::path& p) {
  fs::create_directories(p);
  fs::permissions(p, kPrivateDir);
}

// copy_file hands the source's mode on to the copy, so a 0444 source would give a 0444 copy
// without the second step. It throws when `to` already exists.
void copy_one_file(const fs::path& from, const fs::path& to) {
  fs::copy_file(from, to);
  fs::permissions(to, kPrivateFile);
}

// Copies the tree `from` into `to`, leaving out any password file (none may ship).
void copy_tree(const fs::path& from, const fs::path& to) {
  make_private_dir(to);
  // The iterator yields a directory before its contents, so each target directory exists by the
  // time its files are copied.
  for (const fs::directory_entry& e : fs::recursive_directory_iterator(from)) {
    fs::path rel = fs::relative(e.path(), from);
    if (e.is_directory()) {
      make_private_dir(to / rel);
    } else if (e.is_regular_file() && !is_password_file(e.path())) {
      copy_one_file(e.path(), to / rel);
    }
  }
}

void write_text(const fs::path& p, std::string_view text) {
  // Binary mode writes the \r\n line ends of dovuz.ini exactly as given.
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closed before the test, so that an error that shows only when the last bytes are flushed is
  // caught too. A failed open or write leaves the stream in the same failed state.
  out.close();
  if (!out)
    throw fs::filesystem_error("cannot write", p, std::make_error_code(std::errc::io_error));
}

}  // namespace

std::string check_password(std::string_view password) {
  if (password.empty() || password.size() > 3) return "a password is 1 to 3 keys long";
  for (char c : password) {
    if (c != '#' && (c < '0' || c > '9')) return "a password holds only the keys 0-9 and #";
  }
  // Refuses a password that equals the first keys of the message code. With 505, "50" is compared
  // with "50" and refused, while "5#" against "50" and "055" against "505" pass. The length test
  // above has to come first: an empty password would match the empty beginning.
  if (kMessageCode.substr(0, password.size()) == password) {
    return "keying the leave-a-message code " + std::string(kMessageCode) +
           " would reach the password " + std::string(password) +
           " first and open the mailbox instead";
  }
  return "";
}

// Draws until check_password accepts. The value is padded to three digits, so 7 becomes "007"; 505
// is the one three-digit value refused and costs another draw. A source that yields nothing but
// 505 would keep this looping.
std::string draw_password(const std::function<unsigned()>& draw) {
  for (;;) {
    char text[8];
    std::snprintf(text, sizeof text, "%03u", draw() % 1000);
    if (check_password(text).empty()) return text;
  }
}

int run_mervo_init(const std::vector<std::string>& args, const std::vector<std::string>& sources,
                   std::ostream& out, std::ostream& err) {
  // Absent and empty are kept apart: --password "" reaches check_password and is refused, while
  // leaving the option out leads to a drawn password.
  std::optional<std::string> dir, password, from;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // Arguments are handled from left to right, so --help answers only if no earlier argument was
    // already an error.
    if (a == "--help" || a == "-h") {
      out << usage();
      return 0;
    }
    if (a == "--version") {
      out << "mervo-init " << kVersion << "\n";
      return 0;
    }
    if (a == "--password" || a == "--from") {
      // The next argument is taken as the value whatever it looks like, even if it begins with
      // "-".
      if (i + 1 == args.size()) {
        err << "mervo-init: " << a << " needs a value\n" << usage();
        return 2;
      }
      (a == "--password" ? password : from) = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      err << "mervo-init: unknown option " << a << "\n" << usage();
      return 2;
    } else if (dir) {
      err << "mervo-init: one directory only\n" << usage();
      return 2;
    } else {
      dir = a;
    }
  }
  if (!dir) {
    err << "mervo-init: no directory given\n" << usage();
    return 2;
  }
  if (password) {
    std::string why = check_password(*password);
    if (!why.empty()) {
      err << "mervo-init: cannot use the password \"" << *password << "\": " << why << "\n";
      return 2;
    }
  }

  // The shipped tree.
  std::error_code ec;
  fs::path source;
  if (from) {
    source = *from;
  } else {
    // The first tree that holds BASIC.ACT is settled on. If it lacks another file, the check below
    // reports that and the later trees are not tried.
    for (const std::string& s : sources) {
      if (fs::is_regular_file(fs::path(s) / "actions" / "BASIC.ACT", ec)) {
        source = s;
        break;
      }
    }
    if (source.empty()) {
      err << "mervo-init: cannot find the shipped installation (install/ of the source tree); "
             "name it with --from\n";
      return 1;
    }
  }
  // Applies to a tree named by --from as well, and runs before the target is touched, so an
  // incomplete source creates nothing.
  for (const std::string& f : required_files()) {
    if (!fs::is_regular_file(source / f, ec)) {
      err << "mervo-init: the installation tree " << source.string() << " lacks " << f << "\n";
      return 1;
    }
  }

  // The target: absent, or a directory without an installation.
  fs::path target = *dir;
  if (fs::exists(target, ec) && !fs::is_directory(target, ec)) {
    err << "mervo-init: " << target.string() << " exists and is not a directory\n";
    return 1;
  }
  if (fs::is_directory(target, ec)) {
    // A directory holding other things is accepted; only these three names, in any case, mark an
    // installation.
    if (auto found = existing_entry(target, {"dovuz.ini", "voice", "actions"})) {
      err << "mervo-init: " << target.string() << " already holds an installation (" << *found
          << "); nothing was changed\n";
      return 1;
    }
  }

  // Noted before the password is filled in, because afterwards both ways look the same and the
  // closing message has to tell them apart.
  bool drawn = !password;
  if (drawn) {
    std::random_device device;
    std::uniform_int_distribution<unsigned> digits(0, 999);
    password = draw_password([&] { return digits(device); });
  }

  // The plain passphrase is needed until the closing message and goes to no file; the hash is what
  // gets stored. Both are made before the target is changed, so a failure here leaves nothing to
  // undo.
  const std::string web_passphrase = draw_web_passphrase();
  std::optional<std::string> web_hash = hash_web_passphrase(web_passphrase);
  if (web_passphrase.empty() || !web_hash) {
    err << "mervo-init: cannot make the web page's passphrase (libsodium)\n";
    return 1;
  }

  // Stays empty until the target directory is ready, which tells the handler below whether there
  // is anything to remove.
  fs::path staging;
  bool made_private = false;
  try {
    // The installation is private, the directory it is in as well: one that was there is made
    // 0700 too (the password is a file name in it, the messages are callers' voices).
    if (!fs::exists(target)) {
      make_private_dir(target);
    } else if ((fs::status(target).permissions() & fs::perms::all) != kPrivateDir) {
      // perms::all includes the set-id and sticky bits, so a directory with mode 02700 also counts
      // as different and is reset to 0700.
      fs::permissions(target, kPrivateDir);
      made_private = true;
    }
    // Placed inside the target so that the renames below stay within one file system, where they
    // move entries without copying data.
    staging = target / ".mervo-init.partial";
    // Clears what an interrupted run may have left, since copy_one_file throws on a file that
    // exists. An absent directory is no error.
    fs::remove_all(staging);
    make_private_dir(staging);
    copy_tree(source / "voice", staging / "voice");
    copy_tree(source / "actions", staging / "actions");
    // Has to follow the copy of voice, which creates the mailbox directory. The password 12 gives
    // voice/333/12.PWD.
    copy_one_file(source / "owner.voi",
                  staging / "voice" / std::string(kMailbox) / (*password + ".PWD"));
    // The new file has the mode the umask allows until the next line sets it; the 0700 staging
    // directory keeps other users out meanwhile.
    write_text(staging / "dovuz.ini", kDovuzIni);
    fs::permissions(staging / "dovuz.ini", kPrivateFile);
    write_text(staging / kWebPassphraseFile, *web_hash + "\n");
    fs::permissions(staging / kWebPassphraseFile, kPrivateFile);
    // Into place, dovuz.ini last: a directory holds an installation once it is there.
    fs::rename(staging / "voice", target / "voice");
    fs::rename(staging / "actions", target / "actions");
    fs::rename(staging / kWebPassphraseFile, target / kWebPassphraseFile);
    fs::rename(staging / "dovuz.ini", target / "dovuz.ini");
    // Removes only an empty directory. Anything newly added to staging must be renamed out above,
    // or this throws and the run ends as a failure.
    fs::remove(staging);
  } catch (const fs::filesystem_error& e) {
    err << "mervo-init: " << e.what() << "\n";
    // The overload with an error code does not throw, so trouble while cleaning up cannot replace
    // the message already printed or escape from the handler.
    if (!staging.empty()) fs::remove_all(staging, ec);
    return 1;
  }

  out << "mervo-init: installed into " << target.string() << "\n"
      << "The owner's password of mailbox " << kMailbox << " is " << *password
      << (drawn ? " (drawn at random; keep it)" : "") << ".\n"
      << "The passphrase of the web page (mervo-box serve) is " << web_passphrase
      << " (shown only now; kept as a hash; mervo-box web-password sets another).\n"
      << (made_private ? "The directory was made private to its owner (mode 0700).\n" : "")
      << "Run mervo from " << target.string() << ".\n";
  return 0;
}

}  // namespace tools

/*
 * Turns one command line into one action on an installation's mailboxes and one exit code. run_box
 * binds the options of the subcommands to shared local variables, parses, then runs the branch of
 * the subcommand that was given; the helpers before it do the longer jobs of listing, playing,
 * naming exported files and reading a passphrase. Results go to the caller's output stream, while
 * failures travel as exceptions to the handlers at the end of run_box, which print them and choose
 * the code. Export and web-password check their whole input before they write anything.
 */
#include "box/commands.h"

#include <CLI/CLI.hpp>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "box/admin.h"
#include "box/auth.h"
#include "box/call_log.h"
#include "box/format.h"
#include "box/settings.h"
#include "box/store.h"
#include "box/voice_file.h"
#include "box/web.h"
#include "codec/sound_file.h"
#include "config/settings_file.h"
#include "host/program_run.h"
#include "host/temp_file.h"
#include "host/terminal_echo.h"
#include "store/message_name.h"
#include "store/renumber.h"
#include "tools/mervo_init.h"

namespace box {

namespace {

// What one run works on: the directory and the three streams. The streams are references, so they
// must outlive the run, and a test can pass string streams in place of the process's own.
struct Context {
  std::string dir = ".";
  std::istream& in;
  std::ostream& out;
  std::ostream& err;
};

// Matches on whole seconds, since the call log's ring and end times are cut to seconds too. ""
// means that no call fits, which is not the same as the text "unknown" for a logged call without
// number or name.
std::string caller_of(const std::vector<Call>& calls, const std::string& box, const Message& m) {
  const Call* c = call_for(calls, box, m.mtime_ns / 1000000000);
  return c ? c->caller() : "";
}

// Each mailbox gets a summary line, then a line for each unusual state of its files, then the
// table of messages. The table heading is left out for an empty mailbox.
void list_text(Installation& inst, const std::vector<std::string>& names,
               const std::vector<Call>& calls, std::ostream& out) {
  for (const std::string& name : names) {
    Mailbox b = inst.mailbox(name);
    out << "mailbox " << b.name << ": "
        << (b.greeting ? "greeting present" : "NO greeting (callers cannot reach it)") << ", "
        << b.passwords << " password" << (b.passwords == 1 ? "" : "s") << ", " << b.messages.size()
        << " message" << (b.messages.size() == 1 ? "" : "s") << ", " << b.count_new() << " new\n";
    if (!b.next_idx_problem.empty())
      out << "  next.idx cannot be read (" << b.next_idx_problem << ")\n";
    if (b.journal)
      out << "  a renumbering was cut short; the next delete, tidy or mark-heard finishes it\n";
    if (b.recording) out << "  a recording is being made or waits for the next call to file it\n";
    if (b.news) out << "  NEWS.VOI: a recording that ended on silence; the next one replaces it\n";
    if (b.messages.empty()) continue;
    out << "     N  arrived               length  status  caller\n";
    for (const Message& m : b.messages) {
      // setw holds only for the next value written, so each padded column sets it again.
      out << std::setw(6) << m.number << "  " << local_time(m.mtime_ns / 1000000000) << "  ";
      if (m.readable) {
        // "heard " and "NEW   " are both six characters wide, which keeps the caller column in
        // line.
        out << std::setw(7) << length_text(m.seconds) << "  " << (m.heard ? "heard " : "NEW   ");
      } else {
        out << "unreadable (" << m.size << " bytes: " << m.problem << ")  "
            << (m.heard ? "heard " : "NEW   ");
      }
      std::string who = caller_of(calls, b.name, m);
      out << "  " << (who.empty() ? "-" : who);
      // A message behind a gap in the numbering is still listed, so the user sees a recording that
      // the telephone side passes over.
      if (!m.in_list) out << "  (after a gap: mervo does not offer it; delete or tidy renumbers)";
      out << "\n";
    }
  }
}

// The same data as list_text for scripts: what is unknown becomes null instead of a dash or a
// phrase. A braced list whose items are all pairs starting with a string becomes a JSON object, so
// an item of another shape would turn the whole into an array.
nlohmann::json list_json(Installation& inst, const std::vector<std::string>& names,
                         const std::vector<Call>& calls) {
  nlohmann::json boxes = nlohmann::json::array();
  for (const std::string& name : names) {
    Mailbox b = inst.mailbox(name);
    nlohmann::json msgs = nlohmann::json::array();
    for (const Message& m : b.messages) {
      std::string who = caller_of(calls, b.name, m);
      // The length is rounded to hundredths: 2.004 gives 200.4, then 200, then 2.0. Exactly one of
      // "seconds" and "problem" is null, depending on whether the message could be read.
      msgs.push_back({{"number", m.number},
                      {"file", m.file},
                      {"arrived", iso_time(m.mtime_ns / 1000000000)},
                      {"seconds", m.readable ? nlohmann::json(std::round(m.seconds * 100) / 100)
                                             : nlohmann::json(nullptr)},
                      {"size", m.size},
                      {"heard", m.heard},
                      {"readable", m.readable},
                      {"problem", m.readable ? nlohmann::json(nullptr) : nlohmann::json(m.problem)},
                      {"in_list", m.in_list},
                      {"caller", who.empty() ? nlohmann::json(nullptr) : nlohmann::json(who)}});
    }
    boxes.push_back(
        {{"mailbox", b.name},
         {"greeting", b.greeting},
         {"passwords", b.passwords},
         {"next_idx", b.next_idx ? nlohmann::json(*b.next_idx) : nlohmann::json(nullptr)},
         {"new", b.count_new()},
         {"renumbering_pending", b.journal},
         {"messages", msgs}});
  }
  return {{"installation", inst.root()}, {"mailboxes", boxes}};
}

// Decodes the message into a temporary WAV file, runs the first player found on it and turns the
// player's end into success or a BoxError. The player is looked for before the file is made, so a
// missing player leaves nothing behind.
int play(Installation& inst, const std::string& name, uint16_t n, Context& c) {
  Mailbox b = inst.mailbox(name);
  const Message* m = b.find(n);
  if (!m)
    throw BoxError("mailbox " + b.name + " has no message " + std::to_string(n),
                   BoxError::Kind::kNotFound);
  std::shared_ptr<codec::WavStream> wav = open_wav(m->path);
  std::string player = host::find_on_path({"aplay", "paplay", "pw-play"});
  if (player.empty())
    throw BoxError("no player found: install aplay (alsa-utils), paplay or pw-play");
  // The WAV goes to a private temporary file (mode 0600) that the player reads.
  std::string error;
  std::unique_ptr<host::TempFile> file = host::TempFile::create(".wav", &error);
  if (!file) throw BoxError(error);
  bool ok = true;
  std::vector<uint8_t> buf(65536);
  uint64_t at = 0;
  try {
    while (ok) {
      // This n is a count of bytes and hides the message number of the same name inside the loop
      // only; the text printed further down uses the message number again. The sound passes
      // through in pieces of at most 64 KiB, so a long message is never held whole in memory.
      size_t n = wav->read(at, buf);
      if (n == 0) break;
      ok = file->write(buf.data(), n);
      at += n;
    }
  } catch (const codec::SoundFileError&) {
    // A decoding error takes the same way out as a failed write: the player is not started on half
    // a message.
    ok = false;
  }
  // close() stands first so that it runs even when ok is already false; with the operands swapped,
  // the short circuit would skip it. Its own failure counts as well, since buffered bytes may fail
  // only then.
  ok = file->close() && ok;
  if (!ok) throw BoxError("cannot write the temporary sound file " + file->path());
  // Flushed before the player starts, so the line is on the screen while the sound plays.
  c.out << "playing message " << n << " of mailbox " << b.name << " (" << length_text(m->seconds)
        << ") with " << player << "\n"
        << std::flush;
  // `file` is still owned here and goes out of scope only when this function returns, so the
  // player has its file for the whole run.
  host::ProgramEnd end = host::run_program({player, file->path()}, &error);
  if (!end.started) throw BoxError(error);
  // A player ended by a signal is reported the way shells do it, as 128 plus the signal: signal 9
  // gives 137.
  if (end.signalled || end.code != 0)
    throw BoxError(player + " did not play the message (exit status " +
                   std::to_string(end.signalled ? 128 + end.code : end.code) + ")");
  return kExitOk;
}

// Number and time both go into the name, because numbers are given out anew after a delete and the
// number alone could name another message later. Spaces and colons are replaced, as colons are not
// allowed in file names on some systems: 14:40 becomes 14-40, and message 0 of mailbox 333 starts
// with "mailbox333-0-".
std::string export_name(const Mailbox& b, const Message& m, const std::string& format) {
  std::string t = local_time(m.mtime_ns / 1000000000);
  for (char& ch : t) {
    if (ch == ' ') ch = '_';
    if (ch == ':') ch = '-';
  }
  return "mailbox" + b.name + "-" + std::to_string(m.number) + "-" + t + "." + format;
}

// The passphrase: twice without echo at a terminal, else one line from `in`.
std::string read_passphrase(Context& c) {
  // The address is compared because only the real standard input can be the terminal: a caller's
  // string stream is read as plain text even when the process itself runs at a terminal.
  if (&c.in == &std::cin && host::input_is_terminal()) {
    std::string a, b;
    {
      // Echo is off just for this block. The user's Enter is not shown either, so the line breaks
      // have to be printed by the code.
      host::EchoOff quiet;
      c.out << "passphrase: " << std::flush;
      std::getline(std::cin, a);
      c.out << "\nagain: " << std::flush;
      std::getline(std::cin, b);
    }
    c.out << "\n";
    if (a != b) throw BoxError("the two passphrases differ; nothing was changed");
    return a;
  }
  std::string line;
  std::getline(c.in, line);
  // Input with CRLF line ends would otherwise leave a '\r' at the end of the passphrase, which
  // nobody could then type at the login. At the end of input the line stays empty and is left to
  // check_passphrase.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

int run_box(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
            std::ostream& err) {
  // c.dir is only a default until app.parse has run, because --dir writes straight into it;
  // nothing may use it earlier.
  Context c{".", in, out, err};
  CLI::App app{
      "mervo-box: the messages of a mervo installation on the PC: list, play, export, delete "
      "safely, and a private web page.",
      "mervo-box"};
  app.set_version_flag("--version", std::string("mervo-box ") + kVersion);
  app.add_option("--dir", c.dir, "the installation directory (default: the current one)");
  // Exactly one subcommand: none at all is a parse error and ends with the usage code.
  app.require_subcommand(1);

  // Several subcommands write into the same variables. That works because a single one is accepted
  // per run, so a value found here belongs to the branch that reads it.
  std::string mailbox, target, format = "wav", file, password, listen;
  std::vector<uint16_t> numbers;
  // play requires the number, while mark-heard may leave it empty, which stands for all messages.
  std::optional<uint16_t> number;
  bool json = false, login = false, no_login = false;
  // -1 means that --port was not given; 0 is a real choice (any free port), and the range check on
  // the option keeps -1 from being typed.
  int port = -1;
  std::optional<double> min_seconds;

  auto* list = app.add_subcommand("list", "the mailboxes and their messages");
  list->add_option("MAILBOX", mailbox, "only this mailbox");
  list->add_flag("--json", json, "as JSON, for scripts");
  auto* play_cmd =
      app.add_subcommand("play", "decode a message and play it (aplay, paplay or pw-play)");
  play_cmd->add_option("MAILBOX", mailbox)->required();
  play_cmd->add_option("N", number, "the message number")->required();
  auto* exp = app.add_subcommand("export", "write messages as sound files");
  exp->add_option("MAILBOX", mailbox)->required();
  exp->add_option("N", numbers, "message numbers (default: all)");
  exp->add_option("--to", target, "the directory to write to")->required();
  exp->add_option("--format", format, "wav, flac or ogg")
      ->check(CLI::IsMember({"wav", "flac", "ogg"}));
  auto* del = app.add_subcommand("delete", "delete messages; the rest are renumbered 0..n-1");
  del->add_option("MAILBOX", mailbox)->required();
  // Required, unlike for export: a delete without numbers is refused and does not mean all
  // messages.
  del->add_option("N", numbers, "message numbers")->required();
  auto* tidy_cmd = app.add_subcommand(
      "tidy", "delete recordings holding less voice than [line] min_message_seconds (2.0)");
  tidy_cmd->add_option("MAILBOX", mailbox)->required();
  tidy_cmd->add_option("--min-seconds", min_seconds, "instead of [line] min_message_seconds");
  auto* heard = app.add_subcommand("mark-heard", "mark messages heard (up to N, or all)");
  heard->add_option("MAILBOX", mailbox)->required();
  heard->add_option("N", number, "messages up to and including N");
  auto* greet = app.add_subcommand("greeting",
                                   "encode a sound file and install it as the mailbox's greeting");
  greet->add_option("MAILBOX", mailbox)->required();
  greet->add_option("FILE", file, "a sound file (WAV, FLAC, ...)")->required();
  auto* add = app.add_subcommand("add-mailbox", "make a new mailbox");
  add->add_option("NUMBER", mailbox, "1 to 3 keys from 0-9 and #")->required();
  add->add_option("--password", password, "the owner's password (default: drawn at random)");
  auto* pwd = app.add_subcommand("password", "set the owner's password of a mailbox");
  pwd->add_option("MAILBOX", mailbox)->required();
  pwd->add_option("NEW", password, "1 to 3 keys from 0-9 and #, not 5, 50 or 505")->required();
  auto* webpw = app.add_subcommand(
      "web-password",
      "set the passphrase of the web page's login (read from the terminal or standard input)");
  auto* serve_cmd =
      app.add_subcommand("serve", "serve the web page (127.0.0.1 unless told otherwise)");
  serve_cmd->add_option("--listen", listen,
                        "the address to listen on ([web] listen, default 127.0.0.1; unix:PATH: a "
                        "Unix socket)");
  serve_cmd->add_option("--port", port, "the port ([web] port, default 8025; 0: any free one)")
      ->check(CLI::Range(0, 65535));
  serve_cmd->add_flag("--login", login, "ask for the passphrase (the default)");
  serve_cmd->add_flag("--no-login", no_login,
                      "no passphrase: answer only the installation's owner, on 127.0.0.1 or ::1");

  // CLI11 takes a vector of arguments in reverse order, last one first and without the program
  // name.
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    app.parse(reversed);
  } catch (const CLI::CallForHelp& e) {
    // CLI11 reports help and version as exceptions derived from ParseError, so their handlers must
    // stand before that one; otherwise --help would print an error and return the usage code.
    // After a subcommand, help() gives the text of that subcommand.
    out << app.help();
    return kExitOk;
  } catch (const CLI::CallForAllHelp& e) {
    out << app.help("", CLI::AppFormatMode::All);
    return kExitOk;
  } catch (const CLI::CallForVersion& e) {
    out << app.version() << "\n";
    return kExitOk;
  } catch (const CLI::ParseError& e) {
    err << "mervo-box: " << e.what() << " (mervo-box --help shows the usage)\n";
    return kExitUsage;
  }

  try {
    if (*serve_cmd) {
      // Not used again in this branch, but an exception from its constructor stops the command
      // before the settings are read.
      Installation inst(c.dir);
      WebSettings ws = load_web_settings(c.dir);
      ServeOptions so;
      // A value from the command line goes before the one from the settings. The test for the port
      // is "below 0", so a given 0 is kept.
      so.listen = listen.empty() ? ws.listen : listen;
      so.port = port < 0 ? ws.port : port;
      // --login beats everything else: given together with --no-login, or with login switched off
      // in the settings, the page still asks. Without either flag the settings decide.
      so.no_login = !login && (no_login || !ws.login);
      so.limits.request_seconds = ws.request_seconds;
      so.limits.per_address = ws.connections_per_address;
      return serve(c.dir, so, out, err);
    }
    if (*webpw) {
      Installation inst(c.dir);
      std::string p = read_passphrase(c);
      std::string why = check_passphrase(p);
      // Thrown before hashing and storing, so a refused passphrase leaves the stored hash in
      // force.
      if (!why.empty()) throw BoxError(why + "; nothing was changed");
      store_passphrase_hash(c.dir, hash_passphrase(p));
      out << "mervo-box: the web passphrase is set (kept as a salted hash in " << c.dir << "/"
          << kPassphraseFile << ")\n";
      return kExitOk;
    }
    // From here on the commands also need the box settings; serve and web-password have returned
    // already and do not depend on them.
    Installation inst(c.dir);
    BoxSettings bs = load_box_settings(c.dir);
    if (*list) {
      std::vector<std::string> names = inst.mailbox_names();
      // Going through mailbox() makes an unknown number fail here, before anything is listed.
      if (!mailbox.empty()) names = {inst.mailbox(mailbox).name};
      // The whole log is read, without the filter on message times. With an empty path there are
      // no calls and each message is listed without a caller.
      std::vector<Call> calls = read_call_log(call_log_path(c.dir));
      if (json) {
        out << list_json(inst, names, calls).dump(2) << "\n";
      } else {
        if (names.empty()) out << "no mailboxes in " << inst.voicedir_path() << "\n";
        list_text(inst, names, calls, out);
      }
      return kExitOk;
    }
    if (*play_cmd) return play(inst, mailbox, *number, c);
    if (*exp) {
      Mailbox b = inst.mailbox(mailbox);
      // These point into b.messages, so b must stay alive and unchanged until the last file is
      // written.
      std::vector<const Message*> chosen;
      if (numbers.empty()) {
        for (const Message& m : b.messages) chosen.push_back(&m);
      }
      // All numbers are looked up before the directory is made: "export 333 0 9" without a message
      // 9 writes nothing, not even message 0.
      for (uint16_t n : numbers) {
        const Message* m = b.find(n);
        if (!m)
          throw BoxError("mailbox " + b.name + " has no message " + std::to_string(n) +
                             "; nothing was written",
                         BoxError::Kind::kNotFound);
        chosen.push_back(m);
      }
      std::filesystem::create_directories(target);
      for (const Message* m : chosen) {
        std::string to = target + "/" + export_name(b, *m, format);
        try {
          codec::write_sound(to, decode_voice(m->path));
        } catch (const codec::SoundFileError& e) {
          throw BoxError(e.what());
        }
        // Printed after the write has succeeded, so the output names only finished files. When a
        // later message fails, the earlier files stay.
        out << to << "\n";
      }
      return kExitOk;
    }
    if (*del || *tidy_cmd || *heard) {
      // One lock covers whichever of the three changes runs and is held to the end of the block,
      // so that renumbering and next.idx are not changed from two sides. The setting is in seconds
      // and the call takes milliseconds: 5 becomes 5000.
      auto lock = store::lock_store(inst.store(), bs.lock_wait_seconds * 1000);
      if (*del) {
        store::delete_messages(inst.store(), mailbox, numbers);
        out << "mervo-box: deleted " << numbers.size() << " message"
            << (numbers.size() == 1 ? "" : "s") << " from mailbox " << mailbox
            << "; the rest are numbered from 0 again\n";
      } else if (*tidy_cmd) {
        // An explicit --min-seconds 0 is kept as 0, since only a missing option falls back to the
        // setting.
        double limit = min_seconds.value_or(bs.min_seconds);
        std::vector<uint16_t> dropped = store::tidy(inst.store(), mailbox, limit);
        out << "mervo-box: " << dropped.size() << " message" << (dropped.size() == 1 ? "" : "s")
            << " shorter than " << length_text(limit) << " deleted from mailbox " << mailbox
            << "\n";
      } else {
        store::mark_heard(inst.store(), mailbox, number);
        out << "mervo-box: mailbox " << mailbox << ": "
            << (number ? "messages up to " + std::to_string(*number) : std::string("every message"))
            << " marked heard\n";
      }
      return kExitOk;
    }
    if (*greet) {
      out << "mervo-box: " << set_greeting(inst, mailbox, file) << "\n";
      return kExitOk;
    }
    if (*add) {
      // An empty --password counts as none given. Each draw is a number from 0 to 999 taken
      // directly from the random device, with no seeded generator in between.
      if (password.empty()) {
        std::random_device device;
        std::uniform_int_distribution<unsigned> digits(0, 999);
        password = tools::draw_password([&] { return digits(device); });
      }
      out << "mervo-box: " << add_mailbox(inst, mailbox, password) << "\n";
      return kExitOk;
    }
    if (*pwd) {
      out << "mervo-box: " << set_password(inst, mailbox, password) << "\n";
      return kExitOk;
    }
  } catch (const BoxError& e) {
    err << "mervo-box: " << e.what() << "\n";
    return kExitFailed;
  } catch (const config::SettingsError& e) {
    err << "mervo-box: " << e.what() << "\n";
    return kExitFailed;
  } catch (const std::exception& e) {
    // Catches what the libraries throw themselves, such as a filesystem error from
    // create_directories, so that this too ends as one line and not as an abort.
    err << "mervo-box: " << e.what() << "\n";
    return kExitFailed;
  }
  // Reached only when a subcommand has no branch above. A new one added without its branch would
  // end here with the usage code and no message.
  return kExitUsage;
}

}  // namespace box

// The message store: filing and retrieval in mailboxes of many messages.
//
// For mailboxes of 0, 1,000, 10,000 and 60,000 messages, named 0.voi, 1.voi, ... (as mervo
// files them) or 0.VOI, 1.VOI, ... (as a mailbox carried over from DOS is), prints in
// milliseconds, minimum / median / maximum over several runs:
//  - filing: sortnews of a waiting NEWS.VOI (count the list, rename, create next.idx), and the
//    same steps timed one by one (count, next.idx, rename and flush) to show where it goes;
//  - retrieval without next.idx: retrieve, which counts the list and stands on the last
//    message (the voice operations answer at once, so only the store's work is timed);
//  - retrieval with next.idx at the last message: one message played, next.idx removed;
// beside the ceiling of the same run: one plain reading of the mailbox directory
// (opendir/readdir), which any lookup that does not know the names must pay at least once.
// Target: filing at most 35 ms at 60,000 messages. With --delete, also mervo-box delete of
// message 0 (the mailbox listed, the journal, every later message renamed one down).
//
// A figure whose first run takes longer than --limit seconds (default 30) is shown from that
// one run only, so the bench also runs against a slow store.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "callflow/call.h"
#include "host/dos_files.h"
#include "host/exit.h"
#include "host/host.h"
#include "modem/settings.h"
#include "store/filing.h"
#include "store/message_name.h"
#include "store/next_idx.h"
#include "store/renumber.h"
#include "store/store_host.h"
#include "voice/voice_engine.h"

namespace {

namespace fs = std::filesystem;

// A host with real files under a directory and nothing else: the console swallows the trace.
class StoreHost : public host::Host {
 public:
  explicit StoreHost(const std::string& root) : files_(host::make_dos_files(root)) {}
  host::Console& console() override { return console_; }
  host::Clock& clock() override { return clock_; }
  host::FileSystem& files() override { return *files_; }
  host::SerialPort& serial(int16_t) override { std::abort(); }
  void idle(const host::Wake&) override {}

 private:
  struct Quiet : host::Console {
    bool key_pressed() override { return false; }
    uint8_t read_key() override { return 0; }
    void write(std::string_view) override {}
  } console_;
  struct Still : host::Clock {
    host::TimeOfDay now() override { return {}; }
    void delay(int) override {}
  } clock_;
  std::unique_ptr<host::FileSystem> files_;
};

// Every voice operation ends at once with "*": a message is played and retrieval stops.
class InstantEngine : public voice::VoiceEngine {
 public:
  void voicemodeon() override {}
  void voicemodeoff() override {}
  void beep() override {}
  void playvoice(std::string_view, std::string_view, std::string_view,
                 voice::KeyInput& keys) override {
    done(keys);
  }
  void recordvoice(std::string_view, std::string_view, voice::KeyInput& keys) override {
    done(keys);
  }
  void detecttones(std::string_view, int16_t, voice::KeyInput& keys) override { done(keys); }

 private:
  static void done(voice::KeyInput& keys) { keys.dtmfbuffer = "*"; }
};

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct Figures {
  std::vector<double> ms;
  std::string text() const {
    std::vector<double> s = ms;
    std::sort(s.begin(), s.end());
    char buf[96];
    if (s.size() == 1) {
      std::snprintf(buf, sizeof buf, "%10.2f (one run)", s[0]);
    } else {
      std::snprintf(buf, sizeof buf, "%10.2f %10.2f %10.2f", s.front(), s[s.size() / 2], s.back());
    }
    return buf;
  }
};

// Runs `prepare` (untimed) and `work` (timed) `runs` times, or once when the first run takes
// longer than `limit` seconds.
Figures measure(int runs, double limit, const std::function<void()>& prepare,
                const std::function<void()>& work) {
  Figures f;
  for (int i = 0; i < runs; ++i) {
    prepare();
    auto t0 = std::chrono::steady_clock::now();
    work();
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    f.ms.push_back(ms);
    if (ms > limit * 1000) break;
  }
  return f;
}

void read_directory(const fs::path& dir) {
  DIR* d = opendir(dir.c_str());
  size_t n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  if (n == 0) std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
  bool deletes = false;
  int delete_runs = 3;
  std::vector<std::string> deleted, steps;
  double limit = 30;
  std::vector<int> sizes = {0, 1000, 10000, 60000};
  std::vector<const char*> spellings = {".voi", ".VOI"};
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help") {
      std::printf(
          "usage: store_bench [--runs N] [--limit SECONDS] [--sizes A,B,...] [--names voi|VOI]\n"
          "                   [--delete]\n"
          "Filing and retrieval times of the message store in mailboxes of 0, 1000, 10000 and\n"
          "60000 messages, named N.voi and N.VOI, min/median/max of N runs (default 7); a\n"
          "figure whose first run exceeds the limit (default 30 s) is shown from that run.\n"
          "--delete adds mervo-box delete of message 0 (3 runs each).\n");
      return 0;
    } else if (a == "--runs" && i + 1 < argc) {
      runs = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--delete") {
      deletes = true;
    } else if (a == "--limit" && i + 1 < argc) {
      limit = std::atof(argv[++i]);
    } else if (a == "--names" && i + 1 < argc) {
      std::string which = argv[++i];
      spellings.clear();
      if (which != "VOI") spellings.push_back(".voi");
      if (which != "voi") spellings.push_back(".VOI");
    } else if (a == "--sizes" && i + 1 < argc) {
      sizes.clear();
      std::string list = argv[++i];
      for (size_t p = 0; p < list.size();) {
        size_t q = list.find(',', p);
        if (q == std::string::npos) q = list.size();
        sizes.push_back(std::atoi(list.substr(p, q - p).c_str()));
        p = q + 1;
      }
    } else {
      std::fprintf(stderr, "store_bench: unknown argument %s (see --help)\n", argv[i]);
      return 2;
    }
  }

  fs::path root = fs::temp_directory_path() / ("store_bench." + std::to_string(getpid()));
  fs::create_directories(root / "voice");
  StoreHost h(root.string());
  modem::Settings settings;
  settings.voicedir = "voice\\";
  settings.actiondir = "actions\\";
  InstantEngine engine;
  const std::string voice(32, 'V');  // a header and some voice: a file of no voice is not filed

  std::printf("store_bench: milliseconds, min / median / max of %d runs\n", runs);
  std::printf("%-8s %-6s %-34s %-34s %-34s %-34s\n", "messages", "names", "filing (sortnews)",
              "retrieval, no next.idx", "retrieval, next.idx at last", "ceiling: read the dir");
  int box_number = 100;
  for (int n : sizes) {
    for (const char* ext : spellings) {
      std::string box = std::to_string(box_number++);
      fs::path dir = root / "voice" / box;
      fs::create_directories(dir);
      for (int i = 0; i < n; ++i) write_file(dir / (std::to_string(i) + ext), voice);
      // A real mailbox's files reached the disk long ago: the first flush of a filing must not
      // pay for writing out the thousands of entries just made.
      ::sync();
      try {
        callflow::Call call(h, settings, engine);
        Figures filing = measure(
            runs, limit,
            [&] {
              fs::remove(dir / (std::to_string(n) + ".voi"));
              fs::remove(dir / "next.idx");
              write_file(dir / "NEWS.VOI", voice);
            },
            [&] { call.sortnews(box); });
        if (!fs::exists(dir / (std::to_string(n) + ".voi"))) {
          std::fprintf(stderr, "store_bench: the message was not filed as number %d\n", n);
          return 1;
        }
        // The steps of sortnews one by one, as file_recording takes them.
        Figures counting, indexing, renaming;
        for (int i = 0; i < runs; ++i) {
          fs::remove(dir / (std::to_string(n) + ".voi"));
          fs::remove(dir / "next.idx");
          write_file(dir / "NEWS.VOI", voice);
          auto t0 = std::chrono::steady_clock::now();
          uint16_t at = store::count_messages(h, "voice\\", box);
          auto t1 = std::chrono::steady_clock::now();
          std::string idx = store::mailbox_file("voice\\", box, store::kNextIdxName);
          if (!store::has_next_idx(h, idx)) store::create_next_idx(h, idx, at);
          auto t2 = std::chrono::steady_clock::now();
          store::file_message(h, "voice\\", box,
                              store::mailbox_file("voice\\", box, store::kNewsName), at);
          auto t3 = std::chrono::steady_clock::now();
          auto ms = [](auto a, auto b) {
            return std::chrono::duration<double, std::milli>(b - a).count();
          };
          counting.ms.push_back(ms(t0, t1));
          indexing.ms.push_back(ms(t1, t2));
          renaming.ms.push_back(ms(t2, t3));
        }
        steps.push_back(std::to_string(n) + " " + ext + " " + counting.text() + " " +
                        indexing.text() + " " + renaming.text());
        fs::remove(dir / (std::to_string(n) + ".voi"));
        fs::remove(dir / "next.idx");
        Figures plain = measure(
            runs, limit, [] {}, [&] { call.retrieve(box); });
        Figures indexed = measure(
            runs, limit,
            [&] { write_file(dir / "next.idx", std::to_string(n > 0 ? n - 1 : 0) + "\r\n"); },
            [&] { call.retrieve(box); });
        fs::remove(dir / "next.idx");
        Figures ceiling = measure(
            runs, limit, [] {}, [&] { read_directory(dir); });
        std::printf("%-8d %-6s %-34s %-34s %-34s %-34s\n", n, ext, filing.text().c_str(),
                    plain.text().c_str(), indexed.text().c_str(), ceiling.text().c_str());
        std::fflush(stdout);
        if (deletes) {
          // mervo-box delete of the first message: the mailbox listed with every header, the
          // journal, and every later message renamed one number down. Each run puts a newest
          // message back at the end, so the mailbox holds n messages again.
          store::StoreHost sh(root.string());
          store::Store st(sh, "voice\\", (root / "voice").string());
          Figures listing = measure(
              delete_runs, limit, [] {}, [&] { st.mailbox(box); });
          Figures del = measure(
              delete_runs, limit,
              [&] {
                if (!fs::exists(dir / (std::to_string(n - 1) + ext)))
                  write_file(dir / (std::to_string(n - 1) + ext), voice);
              },
              [&] {
                auto lock = store::lock_store(st, 1000);
                store::delete_messages(st, box, {0});
              });
          deleted.push_back(std::to_string(n) + " " + ext + " " + listing.text() + " " +
                            del.text() + " " + ceiling.text());
        }
      } catch (const host::ProgramExit& e) {
        std::fprintf(stderr, "store_bench: the store ended the program with %d\n", e.code);
        return 1;
      }
      fs::remove_all(dir);
    }
  }
  std::printf("\nfiling step by step, milliseconds, min / median / max of %d runs\n", runs);
  std::printf("%-8s %-6s %-34s %-34s %-34s\n", "messages", "names", "count the list", "next.idx",
              "rename and flush");
  for (const std::string& line : steps) {
    size_t a = line.find(' '), b = line.find(' ', a + 1);
    std::printf("%-8s %-6s %s\n", line.substr(0, a).c_str(), line.substr(a + 1, b - a - 1).c_str(),
                line.substr(b + 1).c_str());
  }
  if (!deleted.empty()) {
    std::printf("\nmervo-box delete of message 0, milliseconds, min / median / max of %d runs\n",
                delete_runs);
    std::printf("%-8s %-6s %-34s %-34s %-34s\n", "messages", "names", "list the mailbox",
                "delete 0, renumber the rest", "ceiling: read the dir");
    for (const std::string& line : deleted) {
      size_t a = line.find(' '), b = line.find(' ', a + 1);
      std::printf("%-8s %-6s %s\n", line.substr(0, a).c_str(),
                  line.substr(a + 1, b - a - 1).c_str(), line.substr(b + 1).c_str());
    }
  }
  fs::remove_all(root);
  return 0;
}

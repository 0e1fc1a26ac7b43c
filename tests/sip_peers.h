// What the SIP end-to-end tests share: programs run in the background (mervo-sip, mervo-line,
// and the SIP peers from Debian: baresip, sipp, kamailio), free UDP ports, waiting for what a
// test expects, and comparing sound: where a reference lies in a recording and how closely it
// matches there.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

namespace e2e {

// A program started in the background with its output in a file; ended (SIGTERM, then SIGKILL
// after two seconds) when the object goes, unless it has ended before.
class Background {
 public:
  Background(const std::vector<std::string>& argv, const std::string& output,
             const std::string& cwd = "");
  ~Background();
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  // Waits up to `ms` for the program to end; its exit code (128+N for signal N), or -1.
  int wait(int ms);
  // SIGTERM, then the wait.
  int stop(int ms = 5000);
  std::string output() const;

 private:
  int pid_ = -1;
  int status_ = -1;
  std::string output_;
};

// mervo-sip started with `argv` (its output in `output`), once its modem is up, else nullptr.
// A port picked by free_udp_port can be taken by another program before mervo-sip binds it:
// then `new_port` writes the settings with another and mervo-sip starts again.
std::unique_ptr<Background> start_mervo_sip(const std::vector<std::string>& argv,
                                            const std::string& output,
                                            const std::function<void()>& new_port);

// A file of tests/data/sip (the sipp scenarios, the registrar's configuration) with its
// @name@ placeholders filled in; one left unfilled fails the test.
std::string sip_test_data(const std::string& file,
                          const std::vector<std::pair<std::string, std::string>>& fill = {});

// kamailio (tests/data/sip/kamailio.cfg) as the registrar on 127.0.0.1:`port`, its files named
// `name` in `dir`; once it listens, else nullptr.
std::unique_ptr<Background> start_kamailio(const std::string& dir, int port,
                                           const std::string& name = "kamailio");
constexpr const char kKamailio[] = "/usr/sbin/kamailio";

// A UDP port nobody uses on 127.0.0.1 just now (nor for TCP); a TCP port.
int free_udp_port();
int free_tcp_port();

// baresip driven through its ctrl_tcp module: commands as netstrings of JSON ({"command",
// "params", "token"}), answered by a response with the token; the call's events come on the
// same connection. So a test keys digits (`sndcode`, sent as RFC 4733 telephone events) at the
// moment it chooses.
class BaresipControl {
 public:
  BaresipControl() = default;
  ~BaresipControl();
  BaresipControl(const BaresipControl&) = delete;
  BaresipControl& operator=(const BaresipControl&) = delete;

  // Connects to 127.0.0.1:`port`, trying again until baresip listens (up to `ms`).
  bool connect(int port, int ms = 15000);
  // Sends the command and waits (up to `ms`) for its response: true when it says ok.
  bool command(const std::string& name, const std::string& params = "", int ms = 5000);
  // Waits (up to `ms`) until an event of `type` has come (e.g. "CALL_CLOSED").
  bool event_seen(const std::string& type, int ms = 15000);
  // Every message baresip sent, in order (for failure messages).
  std::string transcript() const;

 private:
  // Reads what has come within `ms` into messages_.
  void pump(int ms);

  int fd_ = -1;
  int next_token_ = 0;
  std::string buf_;
  std::vector<nlohmann::json> messages_;
};

// Waits (up to `ms`) until `ok` holds; false when it never did.
bool eventually(const std::function<bool()>& ok, int ms = 15000);

// True when the program can be found (the peers are optional on a developer's machine).
bool have_program(const std::string& path);

// Where `ref` best lies in `heard` (a sample offset, searched on 10 ms envelopes and then
// sample by sample), and the match there: the signal-to-noise ratio in dB of `heard` against
// `ref` scaled by the best gain.
struct SoundMatch {
  long offset = 0;
  double gain = 0;
  double snr_db = -100;
};
SoundMatch locate(const std::vector<int16_t>& ref, const std::vector<int16_t>& heard);

// The same piece by piece: `ref` in windows of `window` samples, each located near the place
// of the whole (a gap or a slip in `heard` moves the later windows) and matched there.
std::vector<SoundMatch> locate_windows(const std::vector<int16_t>& ref,
                                       const std::vector<int16_t>& heard, size_t window = 4000);

// `ref` matched in `heard` half a second at a time (locate_windows): each window's SNR, sorted,
// and how many windows are clean (better than 30 dB at a gain within 5 % of 1). G.711 and two
// resamplings leave some 37 dB; a window with a dropout matches far worse.
struct WindowsHeard {
  std::vector<double> snr_db;  // ascending
  int clean = 0;
  long first_offset = 0, last_offset = 0;  // where the first and the last window lie in `heard`
  size_t windows() const { return snr_db.size(); }
  double median() const { return snr_db.empty() ? -100 : snr_db[snr_db.size() / 2]; }
};
WindowsHeard windows_heard(const std::vector<int16_t>& ref, const std::vector<int16_t>& heard);

// A voice file's samples decoded at 8000 Hz, the line's rate.
std::vector<int16_t> voice_file_samples(const std::string& file);

// What baresip heard on a call (its sndfile module's recording of the decoded voice in
// `snd_dir`), at 8000 Hz; nothing when it recorded none.
std::vector<int16_t> baresip_heard(const std::string& snd_dir);

// How far `ref`, starting at sample `start` of `heard` (8000 a second), is heard: the end in
// seconds of the last 0.1 s of it, taken every `step` samples, that matches `heard` there
// better than 15 dB; 0 when none does.
double heard_until(const std::vector<int16_t>& ref, const std::vector<int16_t>& heard, long start,
                   size_t step);

// The stretches of `s` louder than `threshold` (RMS of 20 ms at `rate`): their total length in
// seconds and their RMS.
struct Loudness {
  double seconds = 0;
  double rms = 0;
};
Loudness loud_part(const std::vector<int16_t>& s, int rate, double threshold = 300);

}  // namespace e2e

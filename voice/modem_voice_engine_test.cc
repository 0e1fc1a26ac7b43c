#include "voice/modem_voice_engine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "modem/modem_link.h"
#include "modem/settings.h"
#include "testkit/voice_fixture.h"
#include "voice/playback_lead.h"

namespace voice {
namespace {

using testkit::filler;
using testkit::header;
using testkit::kDle;
using testkit::kDleEtx;
using testkit::kEtx;
using testkit::LoggingFiles;
using testkit::ModemPeer;
using testkit::ScratchTest;

const std::string D(1, kDle);
const std::string kVcon = "\r\nVCON\r\n";

std::string play_prefix(const std::string& vsm) {
  return "AT+VSM=" + vsm + "\rAT+VSD=30,50\rAT+VLS=2\rAT+VTX\r";
}
const std::string kRecordPrefix = "AT+VSM=3\rAT+VSD=30,50\rAT+VLS=2\rAT+VRX\r";

// Playback writes the data in pieces of up to 360 line bytes, the lead's bound at 3600 bytes/s
// (a port that cannot tell its queue, as here, always has room for a whole one), a DLE pair
// never split. A key that the modem sends after line byte n is read at the look after the
// piece that holds byte n: the data stop at that piece's end, never later.
constexpr size_t kPiece = 360;
size_t piece_end(size_t n) {
  return (n + kPiece - 1) / kPiece * kPiece;
}

size_t count(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++n;
  }
  return n;
}

class Engine : public ScratchTest {
 protected:
  Engine() : link(*h, modem::Echo::kInWaitfor), engine(*h, link, s), peer(*h) {}

  testkit::FakeSerialPort& port() { return h->port(1); }
  // Installs the logging file system double and returns it.
  LoggingFiles& log_files() {
    auto fs = std::make_unique<LoggingFiles>(std::move(h->fs));
    LoggingFiles& ref = *fs;
    h->fs = std::move(fs);
    return ref;
  }
  void play(const std::string& file = "V.VOI", const std::string& act = "T.ACT") {
    engine.playvoice(file, act, "2", input);
  }
  std::string record(const std::string& stream) {
    peer.reset();
    peer.rx_stream = stream;
    engine.recordvoice("R.VOI", "T.ACT", input);
    return read(engine.recorded_file);
  }

  modem::Settings s;
  modem::ModemLink link;
  ModemVoiceEngine engine;
  ModemPeer peer;
  KeyInput input;  // the key state handed to every operation, as the call flow does
};

TEST_F(Engine, VoiceModeSequencesGoToTheModem) {
  engine.voicemodeon();
  engine.beep();
  engine.voicemodeoff();
  EXPECT_EQ(peer.commands,
            (std::vector<std::string>{"ATL7", "AT+FCLASS=8", "AT+VNH=2", "AT+VTS=[523,0,4]",
                                      "AT+VLS=0", "AT+FCLASS=0"}));
}

// ---- Playback

TEST_F(Engine, PlaybackSendsTheDataWithEveryDleDoubledAndNotTheHeader) {
  std::string hdr = header(2);
  hdr[12] = kDle;
  write("V.VOI", hdr + "ab" + D + "c" + D + D + "\x11\x13" + kDleEtx);
  write("T.ACT", "1\r\n");
  play();
  EXPECT_EQ(port().written, play_prefix("3") + "ab" + D + D + "c" + D + D + D + D + "\x11\x13" + D +
                                D + "\x03" + kDleEtx);
  EXPECT_EQ(port().flow_log, std::vector<int>{9});
  EXPECT_EQ(input.dtmfbuffer, "f");
  EXPECT_EQ(h->con.out.rfind("MERVO: Playing V.VOI.\r\n", 0), 0u) << h->con.out;
  EXPECT_NE(h->con.out.find(kDleEtx + "\r\nVCON\r\n"), std::string::npos);  // echo, then reply
}

TEST_F(Engine, PlaybackReadsEachBlockOnceAndStopsAtTheEnd) {
  // After the first read, one read per block: none behind the last block.
  for (size_t size : {0, 5, 16, 17, 1023, 1024, 1025, 2048, 3000}) {
    SCOPED_TRACE(size);
    std::string file = (header(2) + filler(size)).substr(0, size);
    write("V.VOI", file);
    port().written.clear();
    LoggingFiles& fs = log_files();
    play();
    std::string data = size > 16 ? file.substr(16) : "";
    EXPECT_EQ(port().written, play_prefix("3") + data + kDleEtx);
    std::vector<std::string> reads;
    for (auto& l : fs.log) {
      if (l.rfind("read ", 0) == 0) reads.push_back(l);
    }
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.size(), 1 + (size + 1023) / 1024);
  }
}

TEST_F(Engine, CompressionCodeComesFromOffsetTen) {
  struct {
    std::string file;
    std::string vsm;
  } cases[] = {{header(2), "3"},
               {header(0) + "x", "1"},
               {header(29), "30"},
               {header(255), "256"},
               {header(1).substr(0, 11), "2"},
               // Too short for the byte: the usual 3-bit code, not what the last file left.
               {"ZyXEL\x02", "3"},
               {"", "3"}};
  for (auto& c : cases) {
    write("V.VOI", c.file);
    peer.commands.clear();
    play();
    ASSERT_FALSE(peer.commands.empty());
    EXPECT_EQ(peer.commands.front(), "AT+VSM=" + c.vsm) << testkit::header(0);
  }
}

TEST_F(Engine, CompletingKeyStopsAtTheEndOfItsPiece) {
  write("V.VOI", header() + filler(3000));
  write("T.ACT", "1\r\n5t\r\n");
  // The first piece, a piece's last and first byte, pieces across the first block's end, the
  // short piece at the file's end.
  struct {
    size_t keyat, stop;
  } cases[] = {{1, 360},     {360, 360},   {361, 720},   {1000, 1080},
               {1009, 1080}, {2880, 2880}, {2881, 3000}, {3000, 3000}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.keyat);
    ASSERT_EQ(std::min<size_t>(piece_end(c.keyat), 3000), c.stop);
    port().written.clear();
    h->con.out.clear();
    peer.tx_bytes = 0;  // the peer counts from the start of each playback
    peer.send_at_byte = {{c.keyat, D + "5"}};
    peer.after_end = D + "7";  // read by waitfor, never a key
    play();
    // Everything up to the stop went out in order, nothing behind it, DLE ETX right after.
    EXPECT_EQ(port().written, play_prefix("3") + filler(c.stop) + kDleEtx);
    EXPECT_EQ(input.dtmfbuffer, "5");
    EXPECT_NE(h->con.out.find("MERVO: DTMF 5 detected.\r\n"), std::string::npos);
    EXPECT_EQ(h->con.out.find("DTMF 7"), std::string::npos);
  }
}

TEST_F(Engine, PiecesNeverSplitADlePair) {
  write("T.ACT", "1\r\n5t\r\n");
  // A data 16 whose pair would end one byte past the piece: the piece ends before it.
  write("V.VOI", header() + filler(359) + D + filler(100));
  peer.send_at_byte = {{359, D + "5"}};
  play();
  EXPECT_EQ(port().written, play_prefix("3") + filler(359) + kDleEtx);

  // 180 data bytes 16 are a whole piece of 360 on the line, all of them before the look.
  write("V.VOI", header() + std::string(200, kDle) + filler(100));
  port().written.clear();
  peer.tx_bytes = 0;
  peer.send_at_byte = {{1, D + "5"}};
  play();
  EXPECT_EQ(port().written, play_prefix("3") + std::string(360, kDle) + kDleEtx);
  EXPECT_EQ(input.dtmfbuffer, "5");
}

TEST_F(Engine, PlaybackKeysAcrossLooksAndBlocks) {
  write("V.VOI", header() + filler(3000));
  write("T.ACT", "2\r\n1a\r\n2a\r\n");
  peer.after_connect = D + "1";  // before the data: thrown away
  peer.send_at_byte[360] = D;    // the DLE and its key arrive at separate looks
  peer.send_at_byte[361] = "1";
  peer.send_at_byte[400] = "2";                // no DLE in front: voice noise, not a key
  peer.send_at_byte[500] = D + "A" + D + "d";  // not event keys
  peer.send_at_byte[1080] = D;  // the last byte of a piece that ends in the second block
  peer.send_at_byte[1081] = "2";
  play();
  EXPECT_EQ(port().written, play_prefix("3") + filler(1440) + kDleEtx);
  EXPECT_EQ(input.dtmfbuffer, "12");
  EXPECT_EQ(count(h->con.out, "detected."), 2u);
}

TEST_F(Engine, LocalKeyLowerCaseEStopsPlayback) {
  write("V.VOI", header() + filler(2000));
  write("T.ACT", "1\r\n");
  peer.keys_at_byte[100] = "e";
  play();
  EXPECT_EQ(port().written, play_prefix("3") + filler(piece_end(100)) + kDleEtx);
  EXPECT_EQ(input.dtmfbuffer, "f");

  port().written.clear();
  peer.keys_at_byte[100] = "Ex";  // other keys are read and discarded
  play();
  EXPECT_EQ(port().written, play_prefix("3") + filler(2000) + kDleEtx);
}

TEST_F(Engine, PlaybackWithoutActionFileOrTrace) {
  write("V.VOI", header() + "abc");
  input.hidetrace = true;
  input.action_table.digitcount = 3;  // kept: with 0 the first key would complete
  peer.send_at_byte[1] = D + "5";
  play("v.voi", "NO.ACT");
  EXPECT_EQ(port().written, play_prefix("3") + "abc" + kDleEtx);
  EXPECT_EQ(h->con.out.rfind("MERVO: Missing action file NO.ACT!\r\n", 0), 0u) << h->con.out;
  EXPECT_EQ(h->con.out.find("Playing"), std::string::npos);
}

TEST_F(Engine, VoiceFileThatCannotBeOpenedEndsTheProgram) {
  write("RO.VOI", header() + "abc");
  std::filesystem::permissions(path("RO.VOI"), std::filesystem::perms::owner_read);
  std::filesystem::create_directory(path("DIR.VOI"));
  struct {
    const char* name;
    int code;
  } cases[] = {{"ABSENT.VOI", 2}, {"NODIR\\X.VOI", 3}, {"RO.VOI", 5}, {"DIR.VOI", 5}};
  for (auto& c : cases) {
    h->con.out.clear();
    EXPECT_EQ(exit_code([&] { play(c.name, "NO.ACT"); }), c.code) << c.name;
    EXPECT_NE(h->con.out.find("Runtime error 00" + std::to_string(c.code) + " at 0200:0010.\r\n"),
              std::string::npos)
        << h->con.out;
  }
  EXPECT_EQ(port().written, "");
}

// ---- Playback on a serial port: a short lead over the modem

// A serial port whose queue drains at the modem's pace, at 2-, 3- and 4-bit voice.
struct LeadCase {
  uint8_t code;  // the header's compression byte
  int rate;      // voice bytes a second
};

class Lead : public Engine, public ::testing::WithParamInterface<LeadCase> {
 protected:
  Lead() { port().drain(GetParam().rate); }

  struct Played {
    testkit::Centis start = 0;     // when the first data byte began to play
    double end = 0;                // when the last data byte had played
    testkit::Centis end_sent = 0;  // when DLE ETX was written
  };
  // Plays `seconds` of voice; `keys_at` (seconds into the voice) schedule a key 5 each.
  Played play_for(double seconds, std::vector<double> keys_at = {}) {
    const int rate = GetParam().rate;
    const size_t bytes = static_cast<size_t>(seconds * rate);
    write("V.VOI", header(GetParam().code) + filler(bytes));
    const std::string prefix = play_prefix(std::to_string(GetParam().code + 1));
    const size_t base = port().written.size();
    // The commands go through the queue first: the voice starts behind them.
    const testkit::Centis start =
        h->clk.t + static_cast<testkit::Centis>(std::ceil(prefix.size() * 100.0 / rate));
    for (double k : keys_at) {
      port().feed_at(start + static_cast<testkit::Centis>(k * 100), D + "5");
    }
    play();
    const std::string& w = port().written;
    EXPECT_EQ(w.substr(base, prefix.size()), prefix);
    EXPECT_EQ(w.substr(w.size() - 2), kDleEtx);
    const size_t last = w.size() - 3;
    EXPECT_EQ(w.substr(base + prefix.size(), last + 1 - base - prefix.size()),
              filler(last + 1 - base - prefix.size()));
    return {start, port().played[last], port().write_times[w.size() - 2]};
  }
  // The lead in hundredths of a second, one run and the clock's rounding.
  double lead_centis() const {
    return PlaybackLead::kLeadMs / 10.0 + 64 * 100.0 / GetParam().rate + 1;
  }
};

TEST_P(Lead, OrdinaryPromptStaysAShortWayAheadAndEndsWhenItHasPlayed) {
  write("T.ACT", "1\r\n5t\r\n");
  Played p = play_for(10.0);
  EXPECT_EQ(input.dtmfbuffer, "f");
  // Never more than the lead's 350 ms of voice queued, against the device's 4 KB.
  const size_t lead = static_cast<size_t>(GetParam().rate) * PlaybackLead::kLeadMs / 1000;
  EXPECT_LE(port().most_unsent, lead);
  EXPECT_GE(port().most_unsent, lead * 3 / 4);
  // DLE ETX goes out when the voice has played, not a second before; VCON comes right after.
  EXPECT_GE(static_cast<double>(p.end_sent), p.end - 1);
  EXPECT_LE(static_cast<double>(p.end_sent), p.end + 2);
  EXPECT_LE(static_cast<double>(h->clk.t), p.end + 3);
  EXPECT_NEAR(p.end - static_cast<double>(p.start), 1000, 2);  // the voice never ran dry
  // It slept between large refills: about four looks a second at every rate, each one queue
  // query and one write (a round trip each through the simulator), where a look ten times a
  // second, or twenty as a queue running dry made it, cost three times as many.
  EXPECT_LE(h->idles, 10 * 5);
  EXPECT_LE(port().write_some_calls, 10 * 5);
  EXPECT_LE(port().unsent_calls, 10 * 5 + 5);
}

TEST_P(Lead, KeysUpToTheEndOfThePromptCountAndSilenceItWithinTheBound) {
  write("T.ACT", "1\r\n5t\r\n");
  for (double at : {0.3, 1.0, 1.5, 1.8, 1.9, 1.95, 1.99}) {
    SCOPED_TRACE(at);
    peer.reset();
    Played p = play_for(2.0, {at});
    EXPECT_EQ(input.dtmfbuffer, "5");
    // The caller hears at most the lead's worth of voice after the key.
    double key = static_cast<double>(p.start) + at * 100;
    EXPECT_LE(p.end - key, lead_centis());
    EXPECT_GE(static_cast<double>(p.end_sent), key);
  }
}

TEST_P(Lead, ThePortThatCannotTellItsQueueIsPacedWithoutSpinning) {
  // A pseudo-terminal says 0: written as fast as it takes, resting a bound's time at each
  // refusal, so that it neither spins at the device's edge nor leaves the voice to run dry.
  port().drain(GetParam().rate, 4096, false);
  write("T.ACT", "1\r\n");
  Played p = play_for(2.0);
  EXPECT_NEAR(p.end - static_cast<double>(p.start), 200, 2);  // the voice never ran dry
  EXPECT_LE(h->idles, 2 * 14);
}

INSTANTIATE_TEST_SUITE_P(Bits, Lead,
                         ::testing::Values(LeadCase{1, 2400}, LeadCase{2, 3600}, LeadCase{3, 4800}),
                         [](const auto& info) {
                           return std::to_string(info.param.code + 1) + "bit";
                         });

TEST_F(Engine, ADeviceThatTakesPartOfAPieceGetsTheRestLaterNeverHalfAPair) {
  // A small device queue that cannot tell its fill: most writes are taken in part, some of
  // them between the two bytes of a pair.
  port().drain(3600, 101, false);
  std::string data;
  for (int i = 0; i < 30; ++i) data += filler(99, i) + D;
  write("V.VOI", header() + data);
  write("T.ACT", "1\r\n5t\r\n");
  std::string doubled;
  for (char c : data) doubled += c == kDle ? D + D : std::string(1, c);
  play();
  EXPECT_EQ(port().written, play_prefix("3") + doubled + kDleEtx);
  EXPECT_LE(h->idles, 3 * 30 / 10 * 11);  // about a look per 101 bytes taken, never a spin

  // A key read while the device holds the first DLE of a pair: the second follows, then the end.
  for (size_t at : {101u, 202u, 303u, 1010u}) {
    SCOPED_TRACE(at);
    port().written.clear();
    peer.reset();
    peer.tx_bytes = 0;
    peer.send_at_byte = {{at, D + "5"}};
    play();
    const std::string w = port().written.substr(play_prefix("3").size());
    ASSERT_GE(w.size(), 2u);
    EXPECT_EQ(w.substr(w.size() - 2), kDleEtx);
    const std::string sent = w.substr(0, w.size() - 2);
    EXPECT_EQ(sent, doubled.substr(0, sent.size()));
    size_t pairs = 0;
    for (size_t i = 0; i < sent.size(); ++i) {
      if (sent[i] == kDle) {
        ASSERT_LT(i + 1, sent.size()) << "half a pair before the end";
        EXPECT_EQ(sent[++i], kDle);
        ++pairs;
      }
    }
    EXPECT_GT(pairs, 0u);
    EXPECT_LT(sent.size(), doubled.size());
    EXPECT_EQ(input.dtmfbuffer, "5");
  }
}

// A port whose queue a test sets by hand, and a clock a test moves by hand.
class QueuePort : public host::SerialPort {
 public:
  bool ready() override { return false; }
  uint8_t read() override { return 0; }
  void write(uint8_t) override {}
  void set_flow(uint8_t) override {}
  size_t unsent() override { return queued; }
  size_t queued = 0;
};

struct ManualClock : host::Clock {
  host::TimeOfDay now() override {
    const int64_t c = ms / 10;
    return {static_cast<int>(c / 360000), static_cast<int>(c / 6000 % 60),
            static_cast<int>(c / 100 % 60), static_cast<int>(c % 100)};
  }
  void delay(int d) override { ms += d; }
  int64_t ms = 12 * 3600 * 1000;
};

TEST(PlaybackLead, BoundsAndSleepsFollowTheFileRate) {
  QueuePort q;
  ManualClock clock;
  PlaybackLead lead(q, clock, 3600, 1000);
  EXPECT_EQ(lead.probe_bound(), 360u);
  EXPECT_EQ(lead.bound(), 1260u);
  // Before the device has shown its pace: the queue under 100 ms of voice, the sleep while
  // nine tenths of it drain.
  q.queued = 300;
  EXPECT_EQ(lead.room(), 60u);
  EXPECT_EQ(lead.ms_after_write(60, 0), 90);
  // Two looks in a row find the queue gone down at the voice rate: from then on what is ahead
  // is topped up to 350 ms, and the next look comes when 80 ms are left.
  for (int i = 0; i < 2; ++i) {
    EXPECT_FALSE(lead.paced());
    clock.ms += 50;
    q.queued = 180;
    const size_t room = lead.room();
    if (i == 0) {
      EXPECT_EQ(lead.ms_after_write(room, 0), 90);
    }
  }
  EXPECT_TRUE(lead.paced());
  EXPECT_EQ(lead.ahead(), 180u);
  EXPECT_EQ(lead.ms_after_write(1080, 0), 270);  // 1260 ahead, down to 288
  clock.ms += 270;
  q.queued = 288;
  EXPECT_EQ(lead.room(), 972u);
  EXPECT_EQ(lead.ms_after_write(972, 0), 270);
  // A modem that took the queue into its own buffer at once: what it holds still counts.
  clock.ms += 100;
  q.queued = 0;
  EXPECT_EQ(lead.room(), 360u);
  EXPECT_LT(360u, lead.least());  // a sliver: wait for a large piece
  EXPECT_EQ(lead.ms_for_room(), 170);
  clock.ms += 170;
  EXPECT_EQ(lead.room(), 972u);
  // Never more than a modem's buffer above the queue, however fast it took the bytes.
  EXPECT_EQ(lead.ms_after_write(972, 0), 270);
  EXPECT_EQ(lead.room(), 1260u - PlaybackLead::kModemBuffer);
  q.queued = 300;
  EXPECT_EQ(lead.ms_before_end(), 84);  // the end waits for the queue only
  q.queued = 0;
  EXPECT_EQ(lead.ms_before_end(), 0);
  // The least bound leaves room at slow rates; an unknown code counts as the fastest.
  EXPECT_EQ(PlaybackLead(q, clock, 1200, 1000).probe_bound(), PlaybackLead::kMinBound);
  EXPECT_EQ(PlaybackLead::rate_for_vsm(2), 2400);
  EXPECT_EQ(PlaybackLead::rate_for_vsm(3), 3600);
  EXPECT_EQ(PlaybackLead::rate_for_vsm(4), 4800);
  EXPECT_EQ(PlaybackLead::rate_for_vsm(256), 4800);
}

// A data byte 16 goes out as a pair of DLEs that the modem plays as one byte: what is ahead of
// the ear is counted in voice bytes, or a prompt rich in them would run the modem dry.
TEST(PlaybackLead, DlePairsCountAsTheOneByteTheModemPlays) {
  QueuePort q;
  ManualClock clock;
  PlaybackLead lead(q, clock, 3600, 1000);
  q.queued = 300;
  lead.room();
  lead.ms_after_write(60, 0);
  for (int i = 0; i < 2; ++i) {
    clock.ms += 50;
    q.queued = 180;
    const size_t room = lead.room();
    if (i == 0) lead.ms_after_write(room, 0);
  }
  ASSERT_TRUE(lead.paced());
  ASSERT_EQ(lead.ahead(), 180u);
  // 1080 bytes on the wire, 540 of them the second halves of pairs: 720 bytes of voice ahead,
  // 120 ms until only the low mark (288) is left.
  EXPECT_EQ(lead.ms_after_write(1080, 0, 540), 120);
  EXPECT_EQ(lead.ahead(), 720u);
}

TEST(PlaybackLead, ADeviceThatCannotTellIsWrittenAsFastAsItTakesAndRestsWhenItRefuses) {
  QueuePort q;  // says 0 even right after a write, as a pseudo-terminal does
  ManualClock clock;
  PlaybackLead lead(q, clock, 3600, 1000);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(lead.room(), 360u);
    EXPECT_EQ(lead.ms_after_write(360, 0), 0);
  }
  EXPECT_FALSE(lead.tells());
  ASSERT_EQ(lead.room(), 360u);
  EXPECT_EQ(lead.ms_after_write(100, 260), 150);  // full: a bound and a half to the next offer
  ASSERT_EQ(lead.room(), 1080u);
  // 720 drained in the rest of 150 ms, 4800 a second: the rest shortens to match.
  EXPECT_EQ(lead.ms_after_write(720, 360), 112);
  ASSERT_EQ(lead.room(), 1080u);
  EXPECT_EQ(lead.ms_after_write(1080, 0), 0);  // taken whole: a faster line, a larger offer
  EXPECT_EQ(lead.room(), 2160u);
  EXPECT_EQ(lead.ms_before_end(), 0);
}

TEST(PlaybackLead, AQueueThatRunsDryBeforeThePaceShowsShortensTheSleepsUntilTheModemHoldsIt) {
  // A device that tells its queue, drained between the looks (a line faster than the voice).
  struct DrainedPort : QueuePort {
    size_t unsent() override { return std::exchange(queued, 0); }
  } q;
  ManualClock clock;
  PlaybackLead lead(q, clock, 3600, 1000);
  std::vector<int> sleeps;
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(lead.room(), 360u);
    if (i == 0) q.queued = 360;  // right after the first write: it tells
    sleeps.push_back(lead.ms_after_write(360, 0));
    clock.ms += sleeps.back();
  }
  EXPECT_TRUE(lead.tells());
  EXPECT_FALSE(lead.paced());
  EXPECT_EQ(sleeps, (std::vector<int>{90, 63, 44, 30, 21, 20}));
  ASSERT_EQ(lead.room(), 360u);
  EXPECT_EQ(lead.ms_after_write(100, 260), 50);  // held with room: half a bound's time
  q.queued = 100;                                // still there at the look
  ASSERT_EQ(lead.room(), 260u);
  EXPECT_EQ(lead.ms_after_write(260, 0), 90);  // the modem's buffer is full: back to the pace
}

TEST(PlaybackLead, AQueueOrADeviceThatDoesNotMoveIsWaitedForOnlyUntilTheStallTime) {
  QueuePort q;
  ManualClock clock;
  PlaybackLead lead(q, clock, 3600, 100);
  q.queued = 360;
  int slept = 0;
  for (int ms; lead.room() == 0 && (ms = lead.ms_for_room()) > 0;) slept += ms;
  EXPECT_GE(slept, 100);
  EXPECT_LT(slept, 200);
  EXPECT_EQ(lead.room(), 0u);
  EXPECT_EQ(lead.ms_for_room(), 0);  // held: the write waits in the device
  q.queued = 359;                    // it moves again: the lead holds back once more
  EXPECT_EQ(lead.room(), 1u);
  EXPECT_GT(lead.ms_for_room(), 0);
  q.queued = 4000;  // the same at the end of the data
  for (int ms; (ms = lead.ms_before_end()) > 0;) slept += ms;
  EXPECT_EQ(lead.ms_before_end(), 0);

  // A device that takes nothing at all.
  QueuePort p;
  PlaybackLead refused(p, clock, 3600, 250);
  int waited = 0;
  for (int ms; (refused.room(), (ms = refused.ms_after_write(0, 360))) > 0;) waited += ms;
  EXPECT_EQ(waited, 250);  // half a bound at a time, up to the stall time
  refused.room();
  EXPECT_GT(refused.ms_after_write(1, 359), 0);  // it took a byte: waited for again
  EXPECT_FALSE(refused.held());
}

// A modem behind the port, in 1 ms steps of the clock: the queue goes out at the line's speed
// into the modem's buffer, which plays at `play` bytes a second and holds the line with XOFF
// from `high` bytes until it is down to `low`, as the simulator's modem does.
class ModemBehindThePort : public QueuePort {
 public:
  ModemBehindThePort(ManualClock& c, int play, int line, double high, double low)
      : clock_(c), play_(play), line_(line), high_(high), low_(low), at_(c.ms) {}
  size_t unsent() override {
    advance();
    ++queries;
    return static_cast<size_t>(std::ceil(queue_ - 1e-9));
  }
  size_t write_some(const uint8_t*, size_t n) override {
    advance();
    ++writes;
    n = std::min(n, 4096 - static_cast<size_t>(std::ceil(queue_ - 1e-9)));
    queue_ += static_cast<double>(n);
    return n;
  }
  // Milliseconds the buffer stood empty once the voice had begun, and the most ahead of the
  // ear (queue and buffer) in milliseconds of voice.
  int gap_ms = 0;
  double most_ahead_ms = 0;
  int queries = 0, writes = 0;
  bool ended = false;  // the data are all written: an empty buffer is the end, not a gap

 private:
  void advance() {
    for (; at_ < clock_.ms; ++at_) {
      if (!xoff_) {
        const double moved = std::min(queue_, line_ / 1000.0);
        queue_ -= moved;
        buffer_ += moved;
      }
      if (buffer_ >= high_) xoff_ = true;
      const double before = buffer_;
      buffer_ = std::max(0.0, buffer_ - play_ / 1000.0);
      if (buffer_ <= low_) xoff_ = false;
      if (started_ && before <= 0 && queue_ <= 0 && !ended) ++gap_ms;
      started_ = started_ || before > 0;
      most_ahead_ms = std::max(most_ahead_ms, (queue_ + buffer_) * 1000 / play_);
    }
  }
  ManualClock& clock_;
  int play_, line_;
  double high_, low_;
  int64_t at_;
  double queue_ = 0, buffer_ = 0;
  bool xoff_ = false, started_ = false;
};

struct WireCase {
  const char* name;
  int rate;        // the file's voice bytes a second
  int play, line;  // the modem plays, the line carries, bytes a second
  double high, low;
};

void PrintTo(const WireCase& c, std::ostream* os) {
  *os << c.name;
}

class Wire : public ::testing::TestWithParam<WireCase> {};

// The engine's loop over 20 s of voice: looks, writes and queue queries a second, the gaps
// the caller hears, and how far the voice ran ahead of the ear.
TEST_P(Wire, FewLooksNoGapsAndAShortLead) {
  const WireCase& c = GetParam();
  ManualClock clock;
  ModemBehindThePort port(clock, c.play, c.line, c.high, c.low);
  PlaybackLead lead(port, clock, c.rate, 1000);
  const size_t total = static_cast<size_t>(c.rate) * 20;
  const int64_t start = clock.ms;
  size_t sent = 0;
  int looks = 0;
  while (sent < total) {
    ++looks;
    size_t room = lead.room();
    if (room < lead.least() && total - sent > room) room = 0;
    int ms;
    if (room == 0) {
      ms = lead.ms_for_room();
      ASSERT_FALSE(lead.held());
    } else {
      const size_t offer = std::min(room, total - sent);
      const size_t taken = port.write_some(nullptr, offer);
      sent += taken;
      ms = lead.ms_after_write(taken, offer - taken);
      ASSERT_FALSE(lead.held());
    }
    clock.ms += ms;
  }
  port.ended = true;
  const double seconds = static_cast<double>(clock.ms - start) / 1000;
  if (c.play > c.rate) {
    // A modem faster than the voice is kept busy at the line's pace, never waited for at the
    // voice rate.
    EXPECT_LT(seconds, 20 * 0.5);
    return;
  }
  EXPECT_EQ(port.gap_ms, 0);
  EXPECT_GT(seconds, 19.5);
  EXPECT_TRUE(lead.paced());
  EXPECT_LE(looks / seconds, 5.0);
  EXPECT_LE(port.writes / seconds, 5.0);
  EXPECT_LE(port.queries / seconds, 5.0);
  // Ahead of the ear: the lead, or before the pace showed, the queue's bound over a modem
  // buffer filled to its XOFF.
  const double probing = PlaybackLead::kProbeMs + c.high * 1000 / c.rate;
  EXPECT_LE(port.most_ahead_ms, std::max<double>(PlaybackLead::kLeadMs, probing) + 15);
}

INSTANTIATE_TEST_SUITE_P(
    Modems, Wire,
    ::testing::Values(
        // The simulator's modem: 115200 bit/s, a 1 KB buffer, XOFF at 768, XON at 256.
        WireCase{"Buffered2bit", 2400, 2400, 11520, 768, 256},
        WireCase{"Buffered3bit", 3600, 3600, 11520, 768, 256},
        WireCase{"Buffered4bit", 4800, 4800, 11520, 768, 256},
        // A UART at the modem's pace, no buffer behind it.
        WireCase{"Uart3bit", 3600, 3600, 3600, 1e9, 0},
        // A test modem far faster than the voice, behind a 200 kbit/s line.
        WireCase{"Fast3bit", 3600, 100000, 20000, 768, 256}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Recording

struct RecordCase {
  const char* name;
  std::string stream;  // the modem's data after CONNECT, up to its DLE ETX
  std::string data;    // what the file holds behind the header
  std::string keys;    // the keys reported on the console
};

void PrintTo(const RecordCase& c, std::ostream* os) {
  *os << c.name;
}

class Recording : public Engine, public ::testing::WithParamInterface<RecordCase> {};

TEST_P(Recording, StoresTheStream) {
  const RecordCase& c = GetParam();
  write("T.ACT", "1\r\n");
  std::string file = record(c.stream + kVcon);
  EXPECT_EQ(file.size(), 16 + c.data.size());
  EXPECT_TRUE(file == header(2) + c.data) << "file differs";
  std::string keys;
  for (size_t at = h->con.out.find("DTMF "); at != std::string::npos;
       at = h->con.out.find("DTMF ", at + 1)) {
    keys.push_back(h->con.out[at + 5]);
  }
  EXPECT_EQ(keys, c.keys);
  EXPECT_EQ(port().written, kRecordPrefix);  // nothing asked the modem to stop
  EXPECT_EQ(port().flow_log, std::vector<int>{8});
  EXPECT_EQ(input.dtmfbuffer, "f");
}

// The modem streams right behind its CONNECT: the receive mask must already be in force then,
// or XON/XOFF bytes of the first data would be taken as flow control.
TEST_F(Engine, ReceiveMaskIsSetBeforeTheModemStartsStreaming) {
  write("T.ACT", "1\r\n");
  write("V.VOI", header(2) + filler(10));
  std::vector<int> flow_at_vrx;
  auto peer_hook = port().on_write;
  port().on_write = [&](uint8_t c) {
    if (c == '\r' && port().written.size() >= 7 &&
        port().written.compare(port().written.size() - 7, 7, "AT+VRX\r") == 0) {
      flow_at_vrx.push_back(port().flow);
    }
    if (peer_hook) peer_hook(c);
  };
  play();  // leaves the playback's mask 9 behind
  record(filler(5) + kDleEtx + kVcon);
  peer.reset();
  peer.rx_stream = kDleEtx + kVcon;
  engine.detecttones("T.ACT", 30, input);
  EXPECT_EQ(flow_at_vrx, (std::vector<int>{8, 8}));
}

// Positions count from 1 in each block of 1024 file bytes; the first block has 16 header bytes
// and 1008 data bytes, so data byte n (from 1) lies at position 16 + n.
INSTANTIATE_TEST_SUITE_P(
    Streams, Recording,
    ::testing::Values(
        RecordCase{"ImmediateEnd", kDleEtx, "", ""},
        RecordCase{"ClosingDleAt1024EtxAt1", filler(1007) + kDleEtx, filler(1007), ""},
        RecordCase{"ClosingPairAt1023And1024", filler(1006) + kDleEtx, filler(1006), ""},
        RecordCase{"ClosingPairAt1And2", filler(1008) + kDleEtx, filler(1008), ""},
        RecordCase{"ClosingPairLaterBlock", filler(2032) + kDleEtx, filler(2032), ""},
        RecordCase{"DleDleAcrossBoundary", filler(1007) + D + D + "xy" + kDleEtx,
                   filler(1007) + D + "xy", ""},
        RecordCase{"DleDleAt1024And1ThenClose", filler(1007) + D + D + kDleEtx, filler(1007) + D,
                   ""},
        RecordCase{"DleDleThenClosingDleAt1024", filler(1006) + D + D + kDleEtx, filler(1006) + D,
                   ""},
        RecordCase{"DleDleDleEtx", D + D + kDleEtx, D, ""},
        RecordCase{"DleDleFiveIsData", D + D + "5" + kDleEtx, D + "5", ""},
        RecordCase{"DleFiveIsDataAndKey", D + "5" + kDleEtx, D + "5", "5"},
        RecordCase{"KeyAcrossBoundary", filler(1007) + D + "#" + "z" + kDleEtx,
                   filler(1007) + D + "#z", "#"},
        RecordCase{"OtherEventsStayAsData", D + "A" + D + "d" + "\x03" + kDleEtx,
                   D + "A" + D + "d\x03", ""},
        RecordCase{"XonXoffAreData", "\x11\x13\x11" + kDleEtx, "\x11\x13\x11", ""}),
    [](const ::testing::TestParamInfo<RecordCase>& info) { return info.param.name; });

TEST_F(Engine, RecordingStoresLongStreamsAcrossBlocks) {
  // Random shielded streams of lengths around block ends: data bytes (16 as DLE DLE), events
  // and the closing DLE ETX. The file must hold exactly the unshielded bytes.
  std::mt19937 rng(7);
  write("T.ACT", "1\r\n");
  for (size_t target : {1000, 1020, 1030, 2040, 2050, 3070, 3080}) {
    for (int round = 0; round < 6; ++round) {
      std::string stream, data;
      while (data.size() < target) {
        unsigned r = rng() % 16;
        if (r < 3) {
          stream += D + D;
          data += D;
        } else if (r == 3) {
          stream += D + "q";
          data += D + "q";
        } else {
          char c = static_cast<char>(rng() % 256);
          if (c == kDle) c = 'x';
          stream += c;
          data += c;
        }
      }
      port().written.clear();
      h->con.out.clear();
      std::string file = record(stream + kDleEtx + kVcon);
      ASSERT_TRUE(file == header(2) + data) << "target " << target << " round " << round;
    }
  }
}

TEST_F(Engine, CompletingKeysAskToStopEachTime) {
  write("T.ACT", "1\r\n5a\r\n6a\r\n");
  peer.on_stop = "";  // this modem closes when it pleases
  std::string stream = filler(10) + D + "5" + filler(10) + D + "6" + filler(5) + kDleEtx + kVcon;
  std::string file = record(stream);
  EXPECT_EQ(file, header(2) + filler(10) + D + "5" + filler(10) + D + "6" + filler(5));
  EXPECT_EQ(port().written, kRecordPrefix + "AT\rAT\r");
  EXPECT_EQ(input.dtmfbuffer, "5");
}

TEST_F(Engine, ModemSendsTheRestAfterTheStopRequest) {
  write("T.ACT", "1\r\n5t\r\n");
  peer.on_stop = "tail" + kDleEtx + kVcon;
  std::string file = record(filler(20) + D + "5" + filler(20));
  EXPECT_EQ(file, header(2) + filler(20) + D + "5" + filler(20) + "tail");
  EXPECT_EQ(port().written, kRecordPrefix + "AT\r");
  EXPECT_EQ(input.dtmfbuffer, "5");
}

TEST_F(Engine, MaxRecBlocksAsksOnceWhenTheLimitIsReached) {
  write("T.ACT", "1\r\n");
  s.maxrecblocks = 1;
  std::string file = record(filler(3000));  // only the stop request ends this stream
  EXPECT_EQ(file, header(2) + filler(3000));
  EXPECT_EQ(port().written, kRecordPrefix + "AT\r");

  s.maxrecblocks = 2;
  port().written.clear();
  file = record(filler(2000) + kDleEtx + kVcon);  // closes before the second block is full
  EXPECT_EQ(port().written, kRecordPrefix);
  EXPECT_EQ(file, header(2) + filler(2000));
}

TEST_F(Engine, MaxRecBlocksZeroSetsNoLimit) {
  write("T.ACT", "1\r\n");
  s.maxrecblocks = 0;
  std::string file = record(filler(5000) + kDleEtx + kVcon);
  EXPECT_EQ(file.size(), 5016u);
  EXPECT_EQ(port().written, kRecordPrefix);
}

TEST_F(Engine, RecordingLooksAtTheConsoleOnlyWhenAByteCame) {
  write("T.ACT", "1\r\n");
  h->con.press_at(testkit::at(12, 0, 1), "E");
  h->con.press_at(testkit::at(12, 0, 3), "e");
  port().feed_at(testkit::at(12, 0, 2), "xy");
  port().feed_at(testkit::at(12, 0, 4), "z");
  std::string file = record(filler(10));
  EXPECT_EQ(peer.stops, std::vector<testkit::Centis>{testkit::at(12, 0, 4)});
  EXPECT_EQ(file, header(2) + filler(10) + "xyz");
  EXPECT_GT(h->idles, 0);
}

TEST_F(Engine, RecordingHeaderCarriesVsmcodeMinusOne) {
  write("T.ACT", "1\r\n");
  struct {
    std::string vsmcode;
    uint8_t code;
  } cases[] = {{"3", 2},   {"2", 1},   {"1", 0},   {"0", 255}, {"", 255},
               {"x", 255}, {"30", 29}, {"257", 0}, {"+4", 3},  {"-1", 254}};
  for (auto& c : cases) {
    s.vsmcode = c.vsmcode;
    peer.commands.clear();
    std::string file = record(kDleEtx + kVcon);
    ASSERT_EQ(file.size(), 16u);
    EXPECT_EQ(static_cast<uint8_t>(file[10]), c.code) << c.vsmcode;
    EXPECT_EQ(peer.commands.front(), "AT+VSM=" + c.vsmcode);
  }
  // A recording made under AT+VSM=2 plays under AT+VSM=2 again.
  s.vsmcode = "2";
  record("abc" + kDleEtx + kVcon);
  peer.commands.clear();
  play(engine.recorded_file);
  EXPECT_EQ(peer.commands.front(), "AT+VSM=2");
}

TEST_F(Engine, RecordingFlushesTheFileBeforeClosing) {
  write("T.ACT", "1\r\n");
  LoggingFiles& fs = log_files();
  record(filler(2100) + kDleEtx + kVcon);
  std::vector<std::string> tail(fs.log.end() - 6, fs.log.end());
  std::vector<std::string> expected = {
      "write 1024", "write 1024", "write 68", "sync", "close", "sync_dir " + engine.recorded_file};
  EXPECT_EQ(tail, expected);
}

TEST_F(Engine, RecordingFileErrors) {
  write("T.ACT", "1\r\n");
  // The file cannot be created: nothing goes to the modem.
  EXPECT_EQ(exit_code([&] { engine.recordvoice("NODIR\\R.VOI", "T.ACT", input); }), 3);
  EXPECT_NE(h->con.out.find("Runtime error 003 at 0200:0020.\r\n"), std::string::npos);
  EXPECT_EQ(port().written, "");

  // A failing write ends the program.
  LoggingFiles& fs = log_files();
  fs.fail_write = 5;
  h->con.out.clear();
  EXPECT_EQ(exit_code([&] { record(filler(2000) + kDleEtx + kVcon); }), 5);
  EXPECT_NE(h->con.out.find("Runtime error 005 at 0200:0021.\r\n"), std::string::npos);

  // A short write (a full disk) is no error: the recording runs to its normal end.
  fs.fail_write = 0;
  fs.short_write = 100;
  std::string file = record(filler(2000) + kDleEtx + kVcon);
  EXPECT_EQ(file, (header(2) + filler(1008)).substr(0, 100) + filler(2000).substr(1008, 100));
  EXPECT_EQ(input.dtmfbuffer, "f");
}

// ---- The line going away, and a stop request that the modem holds off

TEST_F(Engine, RecordingCutOffByTheLineKeepsEveryByteAndEnds53) {
  write("T.ACT", "1\r\n5t\r\n");
  peer.on_stop = "";  // the modem does not answer the key's stop request: it is gone
  // Across a block boundary, a DLE pair, a key, and an unpaired DLE as the very last byte: no
  // closing pair to leave out, so every byte received goes to the file.
  const std::string tail = D + D + "x" + D + "5" + "yz" + D;
  peer.reset();
  peer.rx_stream = filler(1500) + tail;
  port().hangup_at = testkit::at(12, 0, 1);
  EXPECT_EQ(testkit::line_failure([&] { engine.recordvoice("R.VOI", "T.ACT", input); }),
            "MERVO: The line went away: COM2 hung up.");
  EXPECT_EQ(read(engine.recorded_file), header(2) + filler(1500) + D + "x" + D + "5yz" + D);
  EXPECT_EQ(h->clk.t, testkit::at(12, 0, 1));  // ended at the hang-up, not at a time-out
}

TEST_F(Engine, RecordingWhoseStopRequestIsHeldOffEnds50WithEveryByte) {
  write("T.ACT", "1\r\n5t\r\n");
  link.write_limit = 2;  // as mervo sets it from the reply time-out
  // Once the stream runs, the modem takes nothing more from us (an XOFF that no XON follows).
  auto peer_side = port().on_write;
  port().on_write = [&, peer_side](uint8_t c) {
    peer_side(c);
    if (peer.mode == testkit::ModemPeer::Mode::kReceive) port().held = true;
  };
  peer.reset();
  peer.rx_stream = "abc" + D + "5" + "def";
  int code = 0;
  try {
    engine.recordvoice("R.VOI", "T.ACT", input);
  } catch (const host::LineFailure& e) {
    code = e.code;
    EXPECT_EQ(e.line, "MERVO: The modem has held off our data on COM2 for more than 2 s.");
  }
  EXPECT_EQ(code, 50);
  EXPECT_EQ(read(engine.recorded_file), header(2) + "abc" + D + "5");  // all before the stop
  EXPECT_EQ(h->clk.t, testkit::at(12, 0, 3));
}

TEST_F(Engine, DetectionSleepsToItsDeadlineAndEndsAtAHangUp) {
  write("T.ACT", "1\r\n");
  // Nothing from the modem for 30 s: one sleep to the deadline, not one a second.
  engine.detecttones("T.ACT", 30, input);
  EXPECT_EQ(peer.stops, std::vector<testkit::Centis>{testkit::at(12, 0, 31)});
  EXPECT_LE(h->idles, 3);

  peer.reset();
  port().hangup_at = testkit::at(12, 0, 40);
  EXPECT_EQ(exit_code([&] { engine.detecttones("T.ACT", 30, input); }), 53);
  EXPECT_EQ(h->clk.t, testkit::at(12, 0, 40));
}

// ---- Tone detection

TEST_F(Engine, DetectionTimesOutAfterTheGivenSeconds) {
  write("T.ACT", "1\r\n");
  struct {
    testkit::Centis start;
    int16_t seconds;
    testkit::Centis stop;
  } cases[] = {{testkit::at(23, 59, 50), 30, testkit::at(24, 0, 21)},
               {testkit::at(12, 0, 0, 99), 1, testkit::at(12, 0, 2)},
               {testkit::at(12, 0, 0, 50), 0, testkit::at(12, 0, 1)},
               {testkit::at(12, 0, 0, 50), -5, testkit::at(12, 0, 0, 50)}};
  for (auto& c : cases) {
    h->clk.t = c.start;
    peer.stops.clear();
    h->con.out.clear();
    engine.detecttones("T.ACT", c.seconds, input);
    EXPECT_EQ(peer.stops, std::vector<testkit::Centis>{c.stop}) << c.start << " + " << c.seconds;
    EXPECT_EQ(input.dtmfbuffer, "f");
    EXPECT_EQ(h->con.out.rfind("MERVO: Detecting tones.\r\n", 0), 0u);
  }
  EXPECT_EQ(port().flow_log, (std::vector<int>(4, 8)));
}

TEST_F(Engine, DetectionAsksAgainInEveryPassAfterTheDeadline) {
  write("T.ACT", "1\r\n");
  peer.on_stop = "";  // ignores the requests, closes later on its own
  port().feed_at(testkit::at(12, 0, 34, 50), kDleEtx + kVcon);
  engine.detecttones("T.ACT", 30, input);
  // One pass a second while nothing comes, then one for the DLE and one for the ETX.
  EXPECT_EQ(peer.stops,
            (std::vector<testkit::Centis>{testkit::at(12, 0, 31), testkit::at(12, 0, 32),
                                          testkit::at(12, 0, 33), testkit::at(12, 0, 34),
                                          testkit::at(12, 0, 34, 50), testkit::at(12, 0, 34, 50)}));
}

TEST_F(Engine, DetectionCollectsKeysAndThrowsTheDataAway) {
  write("T.ACT", "2\r\n1a\r\n2a\r\n");
  peer.rx_stream = filler(100) + D + D + "1";  // data, not a key
  port().feed_at(testkit::at(12, 0, 3), D + "1" + filler(10));
  port().feed_at(testkit::at(12, 0, 5), D + "2" + filler(10));
  engine.detecttones("T.ACT", 30, input);
  EXPECT_EQ(peer.stops, std::vector<testkit::Centis>{testkit::at(12, 0, 5)});
  EXPECT_EQ(input.dtmfbuffer, "12");
  EXPECT_FALSE(exists("R.VOI"));
}

TEST_F(Engine, DetectionLooksAtTheConsoleOnlyWhenAByteCame) {
  write("T.ACT", "1\r\n");
  h->con.press_at(testkit::at(12, 0, 1), "e");
  port().feed_at(testkit::at(12, 0, 2), "x");
  engine.detecttones("T.ACT", 30, input);
  EXPECT_EQ(peer.stops, std::vector<testkit::Centis>{testkit::at(12, 0, 2)});
  EXPECT_EQ(input.dtmfbuffer, "f");
}

}  // namespace
}  // namespace voice

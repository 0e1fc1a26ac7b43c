/*
 * Checks how an action file fills the key table and how keys then work on the buffer under such a
 * table. The loading tests write small files, run loadactions on the fixture's host and compare
 * letters, digit count, exit codes and console text. The dtmfevent tests set the table by hand
 * instead, so they do not depend on the file parser. Tables of cases cover runs that start fresh,
 * and separate tests cover state that outlives a load, the limits and the messages.
 */
#include "voice/action_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/voice_fixture.h"
#include "voice/voice_file.h"

namespace voice {
namespace {

using testkit::ScratchTest;

struct ActionCase {
  const char* name;
  std::string contents;
  int digitcount;                           // expected
  std::string letters;                      // expected "KL" pairs for keys that are not 'i'
  std::vector<std::pair<char, int>> codes;  // expected exit codes
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in
// failures instead of the struct's raw bytes.
void PrintTo(const ActionCase& c, std::ostream* os) {
  *os << c.name;
}

// ScratchTest already brings the test base class, so only the parameter interface is added;
// TestWithParam would bring a second one.
class LoadActions : public ScratchTest, public ::testing::WithParamInterface<ActionCase> {};

TEST_P(LoadActions, FillsTheTable) {
  const ActionCase& c = GetParam();
  write("T.ACT", c.contents);
  KeyInput in;
  // A value no case expects, so a load that never sets the digit count fails.
  in.action_table.digitcount = -7;
  in.loadactions(*h, "T.ACT");
  EXPECT_EQ(in.action_table.digitcount, c.digitcount);
  // Collected in rising key code, not in file order: "Example" names '#' last, but 35 comes before
  // '1' (49), so it expects "#t1a2a".
  std::string letters;  // every key whose letter is not 'i', as key and letter
  for (int k = ActionTable::kFirst; k <= ActionTable::kLast; ++k) {
    char l = in.action_table.action(static_cast<uint8_t>(k));
    if (l != 'i') letters += std::string{static_cast<char>(k), l};
  }
  EXPECT_EQ(letters, c.letters);
  for (auto [key, code] : c.codes) {
    EXPECT_EQ(in.action_table.exit_code(static_cast<uint8_t>(key)), code) << "key " << key;
  }
  // Skipped lines and odd letters must pass without a message at load time.
  EXPECT_EQ(h->con.out, "");
}

// The letter is the character right behind the key, so "5 a" stores a blank. The number after 'e'
// is looked for past blanks and line ends: in ExitCodeOnNextLine 12 comes from the following line,
// whose rest is dropped, and "6t" is read as usual. LaterLineWins keeps 12 because an 'a' line
// leaves the exit code alone. The literal in CtrlZEndsTheFile is split because a hex escape would
// take the '2' as another digit. In KeysOutsideTheTable, '"' (34) and 't' (116) lie one step
// outside the range, and 's' (115) is the last key inside.
INSTANTIATE_TEST_SUITE_P(
    Files, LoadActions,
    ::testing::Values(
        ActionCase{"Example", "3\r\n1a\r\n2a\r\n#t\r\n", 3, "#t1a2a", {}},
        ActionCase{"ExitCodeJoined", "1\r\n5e12\r\n", 1, "5e", {{'5', 12}}},
        ActionCase{"ExitCodeAfterBlank", "1\r\n5e 12\r\n", 1, "5e", {{'5', 12}}},
        ActionCase{"ExitCodeOnNextLine", "1\r\n5e\r\n\t 12 rest\r\n6t\r\n", 1, "5e6t", {{'5', 12}}},
        ActionCase{"SpaceAsLetter", "1\r\n5 a\r\n", 1, "5 ", {}},
        ActionCase{"ExitCodeAtEndOfFile", "1\r\n5e", 1, "5e", {{'5', 0}}},
        ActionCase{"NegativeExitCode", "2\r\nbe-3\r\n", 2, "be", {{'b', -3}}},
        ActionCase{"LaterLineWins", "1\r\n5e12\r\n5a\r\n", 1, "5a", {{'5', 12}}},
        ActionCase{"LastLineWithoutLineEnd", "4\r\n1a", 4, "1a", {}},
        ActionCase{"OnlyDigitCount", "4\r\n", 4, "", {}},
        ActionCase{"RestOfFirstLineIgnored", "  \r\n 2 x y\r\n1a\r\n", 2, "1a", {}},
        ActionCase{"CtrlZEndsTheFile",
                   "2\r\n1a\r\n\x1a"
                   "2t\r\n",
                   2,
                   "1a",
                   {}},
        // Lone LFs end no line: the digit count, then nothing but one long first line.
        ActionCase{"LfOnlyLines", "3\n1a\n2a\n#t\n", 3, "", {}},
        // The CR and LF of an empty line are key and letter; the line behind it goes with them.
        ActionCase{"EmptyLineSkipsTheNext", "1\r\n\r\n5a\r\n6a\r\n", 1, "6a", {}},
        // Keys outside '#'..'s' have no entry, 'e' lines included.
        ActionCase{
            "KeysOutsideTheTable", "1\r\n te9\r\nte9\r\n\"a\r\n\xb5t\r\nsa\r\n", 1, "sa", {}},
        // A key with no letter behind it gets the end-of-file character.
        ActionCase{"KeyAtEndOfFile", "1\r\n1a\r\n5", 1, "1a5\x1a", {}}),
    [](const ::testing::TestParamInfo<ActionCase>& info) { return info.param.name; });

TEST_F(ScratchTest, LoadActionsResetsEveryLetterFirst) {
  write("A.ACT", "2\r\n1a\r\n5e7\r\n");
  write("B.ACT", "3\r\n2t\r\n");
  KeyInput in;
  in.loadactions(*h, "A.ACT");
  in.loadactions(*h, "B.ACT");
  EXPECT_EQ(in.action_table.action('1'), 'i');
  EXPECT_EQ(in.action_table.action('5'), 'i');
  EXPECT_EQ(in.action_table.action('2'), 't');
  EXPECT_EQ(in.action_table.digitcount, 3);
  EXPECT_EQ(in.action_table.exit_code('5'), 7);  // old exit codes stay; never read without 'e'
}

// The letters go back to 'i' even though nothing can be read, so no key of the earlier file stays
// active, while its digit count of 2 still applies.
TEST_F(ScratchTest, MissingActionFileKeepsDigitCountAndExitCodes) {
  write("A.ACT", "2\r\n1a\r\n5e7\r\n");
  KeyInput in;
  in.loadactions(*h, "A.ACT");
  in.loadactions(*h, "actions\\NONE.ACT");
  EXPECT_EQ(h->con.out, "MERVO: Missing action file actions\\NONE.ACT!\r\n");
  EXPECT_EQ(in.action_table.digitcount, 2);
  EXPECT_EQ(in.action_table.action('1'), 'i');
  EXPECT_EQ(in.action_table.action('5'), 'i');
  EXPECT_EQ(in.action_table.exit_code('5'), 7);
}

TEST_F(ScratchTest, ActionFileNamesAreFoundInAnyCase) {
  write("basic.act", "5\r\n");
  KeyInput in;
  in.loadactions(*h, "BASIC.ACT");
  EXPECT_EQ(in.action_table.digitcount, 5);
}

TEST_F(ScratchTest, ReadOnlyActionFileCountsAsMissing) {
  write("RO.ACT", "5\r\n1t\r\n");
  std::filesystem::permissions(path("RO.ACT"), std::filesystem::perms::owner_read);
  KeyInput in;
  in.loadactions(*h, "RO.ACT");
  EXPECT_EQ(h->con.out, "MERVO: Missing action file RO.ACT!\r\n");
  // The file would have given 't', so 'i' shows that none of it was read.
  EXPECT_EQ(in.action_table.action('1'), 'i');
}

// In turn: no digit count, a number taken from the next line as "6a", a letter stuck to the
// digits, and 40000, which is above the int16_t limit of 32767.
TEST_F(ScratchTest, BadNumbersEndTheProgramWith106) {
  struct {
    const char* contents;
  } cases[] = {{"x\r\n1a\r\n"}, {"1\r\n5e\r\n6a\r\n"}, {"1\r\n5e 1x\r\n"}, {"1\r\n5e40000\r\n"}};
  for (auto& c : cases) {
    write("BAD.ACT", c.contents);
    // The output is compared whole, so the message of the previous case must go first.
    h->con.out.clear();
    KeyInput in;
    EXPECT_EQ(exit_code([&] { in.loadactions(*h, "BAD.ACT"); }), 106) << c.contents;
    EXPECT_EQ(h->con.out, "Runtime error 106 at 0200:0001.\r\n") << c.contents;
  }
}

// dtmfevent: keys applied in turn to an empty buffer under one table.
struct KeyCase {
  const char* name;
  int digitcount;
  std::string letters;   // key, letter pairs
  std::string keys;      // pressed in turn
  // Must be as long as `keys`, since each key adds one letter.
  std::string complete;  // per key: 'T' complete, 'F' not
  std::string buffer;    // afterwards
};

void PrintTo(const KeyCase& c, std::ostream* os) {
  *os << c.name;
}

class DtmfEvent : public ::testing::TestWithParam<KeyCase> {};

TEST_P(DtmfEvent, AppliesTheKeys) {
  const KeyCase& c = GetParam();
  testkit::FakeHost h;
  KeyInput in;
  in.action_table.digitcount = static_cast<int16_t>(c.digitcount);
  for (size_t i = 0; i + 1 < c.letters.size(); i += 2) {
    // Indexed directly, without the range check of action(): '1' (49) lands at 14, and a case with
    // a key outside '#' to 's' would write outside the array.
    in.action_table.actions[static_cast<uint8_t>(c.letters[i]) - ActionTable::kFirst] =
        c.letters[i + 1];
  }
  std::string complete, trace;
  for (char k : c.keys) {
    complete += in.dtmfevent(h.con, static_cast<uint8_t>(k)) ? 'T' : 'F';
    // Each key is reported once, ignored keys and keys that find the buffer full included.
    trace += std::string("MERVO: DTMF ") + k + " detected.\r\n";
  }
  EXPECT_EQ(complete, c.complete);
  EXPECT_EQ(in.dtmfbuffer, c.buffer);
  EXPECT_EQ(h.con.out, trace);
}

// The length is compared with the digit count before the letter is applied, and again after it.
// With a count of 3, "1234" completes at '3', and '4' completes again without being stored. A
// count of 0 matches the empty buffer, so even a 't' key is not taken. The match is for equality,
// so -1 is never met.
INSTANTIATE_TEST_SUITE_P(
    Keys, DtmfEvent,
    ::testing::Values(KeyCase{"AppendToDigitCount", 3, "1a2a3a", "1234", "FFTT", "123"},
                      KeyCase{"TakeReplacesAndCompletes", 4, "1a2a#t", "12#", "FFT", "#"},
                      KeyCase{"ExitLetterReplacesAndCompletes", 4, "1a5e", "15", "FT", "5"},
                      KeyCase{"IgnoredKeysChangeNothing", 2, "1a", "191", "FFT", "11"},
                      KeyCase{"DigitCountZeroCompletesAtOnce", 0, "1a2t", "12", "TT", ""},
                      KeyCase{"NegativeDigitCountNeverReached", -1, "1a", "111", "FFF", "111"},
                      KeyCase{"FullBufferCompletesBeforeTheLetter", 2, "1a2a#t", "12#", "FTT",
                              "12"},
                      KeyCase{"EventLettersAsKeys", 1, "qtsa", "sq", "TT", "s"}),
    [](const ::testing::TestParamInfo<KeyCase>& info) { return info.param.name; });

TEST(DtmfEventLimits, BufferHoldsAtMost80Keys) {
  // The length stops at 80, so it can never equal 81 or 200.
  for (int digitcount : {80, 81, 200}) {
    testkit::FakeHost h;
    KeyInput in;
    in.action_table.digitcount = static_cast<int16_t>(digitcount);
    in.action_table.actions['7' - ActionTable::kFirst] = 'a';
    int completions = 0;
    for (int i = 0; i < 81; ++i) completions += in.dtmfevent(h.con, '7');
    EXPECT_EQ(in.dtmfbuffer, std::string(80, '7')) << digitcount;
    // 80: the 80th key completes, the 81st finds the buffer full; above 80 nothing completes.
    EXPECT_EQ(completions, digitcount == 80 ? 2 : 0) << digitcount;
  }
}

TEST(DtmfEventLimits, IllegalLetterIsReportedWhenItsKeyComes) {
  testkit::FakeHost h;
  KeyInput in;
  in.action_table.digitcount = 2;
  // The loader stores this same blank for a line such as "5 a" and says nothing then.
  in.action_table.actions['5' - ActionTable::kFirst] = ' ';
  EXPECT_FALSE(in.dtmfevent(h.con, '5'));
  EXPECT_EQ(in.dtmfbuffer, "");
  EXPECT_EQ(h.con.out,
            "MERVO: DTMF 5 detected.\r\nMERVO: Illegal entry in action file for DTMF!\r\n");
}

TEST(DtmfEventLimits, HidetraceKeepsOnlyTheKeyLineOff) {
  testkit::FakeHost h;
  KeyInput in;
  in.hidetrace = true;
  in.action_table.digitcount = 4;
  in.action_table.actions['1' - ActionTable::kFirst] = 'a';
  // No valid letter, so its message must appear although the key line is hidden.
  in.action_table.actions['2' - ActionTable::kFirst] = 'x';
  in.dtmfevent(h.con, '1');
  in.dtmfevent(h.con, '2');
  EXPECT_EQ(in.dtmfbuffer, "1");
  EXPECT_EQ(h.con.out, "MERVO: Illegal entry in action file for DTMF!\r\n");
}

TEST(EventKeys, AreExactlyTheSixteen) {
  std::string keys;
  // An int counter, because a uint8_t would wrap from 255 to 0 and the loop would not end.
  for (int c = 0; c < 256; ++c) {
    if (event_key(static_cast<uint8_t>(c))) keys.push_back(static_cast<char>(c));
  }
  EXPECT_EQ(keys, "#*0123456789bcqs");
}

TEST(PutHeader, WritesTheConstantHeader) {
  uint8_t buf[kBlockSize];
  // The fill makes a write past the 16 header bytes visible: byte 17 must still be 0xEE.
  std::fill(std::begin(buf), std::end(buf), 0xEE);
  putheader(buf);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 17), testkit::header(0) + "\xEE");
}

}  // namespace
}  // namespace voice

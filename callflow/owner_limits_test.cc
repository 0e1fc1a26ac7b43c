// The limits on the owner's password: keys per entry, refused entries per call, the lock-out
// that the line supervisor asks for, the events of refused entries, and a patient caller who
// keys a de Bruijn sequence through one long call.

#include "callflow/owner_limits.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "testkit/call_fixture.h"

namespace callflow::testing {
using namespace testkit;  // the call fixture and its helpers
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class OwnerLimitsTest : public CallTest {
 protected:
  OwnerLimitsTest() { write_file(voice / "333" / "742.PWD", voice_bytes("owner")); }
  void with_limits(OwnerLimits limits) {
    call = std::make_unique<callflow::Call>(*host, settings, *engine, limits);
  }
  // The checkowner state of mailbox 333: its greeting, then the password keys.
  void owner(const std::vector<std::string>& keys) {
    call->set_events(&events);
    engine->script(std::vector<std::string>{""} + entry(keys));
    hook().mailbox() = "333";
    hook().state() = checkowner;
    call->action();
  }
  std::string told_text() const {
    std::string all;
    for (const std::string& l : told) all += l + "\n";
    return all;
  }
  std::vector<std::string> told;
  CallEvents events{[this](const std::string& line) { told.push_back(line); }};
  size_t detections() const {
    size_t n = 0;
    for (const std::string& line : engine->log) n += line.rfind("detect", 0) == 0;
    return n;
  }
};

TEST_F(OwnerLimitsTest, AnEntryEndsAfterItsKeyLimitAsIfNoDigitCame) {
  owner({"1", "2", "3", "4", "5", "6", "8", "9", "0", "7", "4", "2"});
  EXPECT_EQ(detections(), 9u);  // the tenth key is never asked for
  EXPECT_EQ(hook().password(), "90f");
  EXPECT_EQ(hook().state(), goodbye);
  EXPECT_THAT(told_text(), HasSubstr("\"event\":\"password_refused\""));
  EXPECT_THAT(console(), Not(HasSubstr("User identified")));
}

TEST_F(OwnerLimitsTest, AnOwnerWhoMistypesStillGetsInWithinTheLimit) {
  owner({"9", "9", "1", "7", "4", "2"});
  EXPECT_THAT(console(), HasSubstr("MERVO: User identified."));
  EXPECT_THAT(told_text(), Not(HasSubstr("password_refused")));
  EXPECT_THAT(console(), Not(HasSubstr("Password refused")));
  EXPECT_EQ(hook().state(), endcall);
}

TEST_F(OwnerLimitsTest, TheKeyLimitIsASetting) {
  with_limits({.password_key_limit = 3});
  owner({"1", "7", "4", "2"});
  EXPECT_EQ(detections(), 3u);
  EXPECT_EQ(hook().password(), "74f");
  EXPECT_THAT(console(), Not(HasSubstr("User identified")));
}

TEST_F(OwnerLimitsTest, AfterTheRefusalsOfACallNoPasswordOpensAMailbox) {
  for (int i = 0; i < 3; ++i) owner({"1", "1", "*"});
  host->con.out.clear();
  engine->log.clear();
  owner({"7", "4", "2", "*"});
  // The right password neither opens the mailbox nor ends the entry at its last key, which
  // would tell the caller it was right.
  EXPECT_EQ(detections(), 4u);
  EXPECT_THAT(console(), Not(HasSubstr("User identified")));
  EXPECT_THAT(told_text(), HasSubstr("\"event\":\"password_refused\""));
  EXPECT_EQ(hook().state(), goodbye);
}

TEST_F(OwnerLimitsTest, TheRefusalsPerCallAreASetting) {
  with_limits({.password_failures_per_call = 1});
  owner({"*"});
  owner({"7", "4", "2"});
  EXPECT_THAT(console(), Not(HasSubstr("User identified")));
  EXPECT_EQ(count_of(told_text(), "\"password_refused\""), 2u);
}

TEST_F(OwnerLimitsTest, ALockedOutCallOpensNoMailbox) {
  with_limits({.locked = true});
  owner({"7", "4", "2", ""});
  EXPECT_EQ(detections(), 4u);
  EXPECT_THAT(console(), Not(HasSubstr("User identified")));
  EXPECT_THAT(told_text(), HasSubstr("\"event\":\"password_refused\""));
}

TEST_F(OwnerLimitsTest, TheMessageCodeIsNoRefusal) {
  for (int i = 0; i < 4; ++i) owner({"5", "0", "5"});
  EXPECT_EQ(hook().state(), takemessage);
  EXPECT_THAT(told_text(), Not(HasSubstr("password_refused")));
  EXPECT_THAT(console(), Not(HasSubstr("Password refused")));
  owner({"7", "4", "2"});  // none of those counted against the owner
  EXPECT_THAT(console(), HasSubstr("MERVO: User identified."));
}

// A caller who keys every three-digit window of a de Bruijn sequence, coming back to the
// password prompt through the goodbye and the mailbox entry as often as it takes.
class PatientCaller : public voice::VoiceEngine {
 public:
  PatientCaller(host::Host& h, std::string keys) : host_(h), keys_(std::move(keys)) {}
  void voicemodeon() override {}
  void voicemodeoff() override {}
  void beep() override {}
  void playvoice(std::string_view file, std::string_view act, std::string_view,
                 voice::KeyInput& keys) override {
    keys.loadactions(host_, act);
    std::string f(file);
    std::string answer = "f";
    if (f == ".\\voice\\HELLO.VOI" || f == ".\\voice\\BYE.VOI") {
      answer = next_ < keys_.size() ? "#" : "*";  // to the mailbox entry, or hang up
    } else if (f.ends_with("GIVEID.VOI")) {
      mailbox_ = "333";
      password_ = false;
    } else if (f.ends_with("GIVEPWD.VOI")) {
      password_ = true;
    } else if (f.ends_with(".pwd")) {
      opened = true;
      answer = "*";
    }
    keys.dtmfbuffer = answer;
  }
  void recordvoice(std::string_view, std::string_view act, voice::KeyInput& keys) override {
    keys.loadactions(host_, act);
    keys.dtmfbuffer = "q";
  }
  void detecttones(std::string_view act, int16_t, voice::KeyInput& keys) override {
    keys.loadactions(host_, act);
    if (!password_) {
      keys.dtmfbuffer = mailbox_.empty() ? "*" : mailbox_.substr(0, 1);
      if (!mailbox_.empty()) mailbox_.erase(0, 1);
    } else if (next_ < keys_.size()) {
      keys.dtmfbuffer = std::string(1, keys_[next_++]);
    } else {
      keys.dtmfbuffer = "*";
    }
  }
  size_t keyed() const { return next_; }
  bool opened = false;

 private:
  host::Host& host_;
  std::string keys_;
  size_t next_ = 0;
  std::string mailbox_;
  bool password_ = false;
};

// Every window of three digits once: the sequence of the Lyndon words of length 1 and 3 over
// the ten digits, in order, with its first two digits again at the end (1,002 keys).
std::string de_bruijn() {
  std::string out;
  std::vector<int> a(4, 0);
  std::function<void(int, int)> db = [&](int t, int p) {
    if (t > 3) {
      if (3 % p == 0) {
        for (int j = 1; j <= p; ++j) out += static_cast<char>('0' + a[j]);
      }
      return;
    }
    a[t] = a[t - p];
    db(t + 1, p);
    for (int j = a[t - p] + 1; j < 10; ++j) {
      a[t] = j;
      db(t + 1, t);
    }
  };
  db(1, 1);
  return out + out.substr(0, 2);
}

TEST_F(OwnerLimitsTest, ADeBruijnSequenceInOneCallDoesNotOpenTheMailbox) {
  const std::string keys = de_bruijn();
  ASSERT_EQ(keys.size(), 1002u);
  for (int w = 0; w < 1000; ++w) {  // every password of three digits lies in it
    char text[4];
    std::snprintf(text, sizeof text, "%03d", w);
    ASSERT_NE(keys.find(text), std::string::npos) << text;
  }
  PatientCaller caller(*host, keys);
  callflow::Call patient(*host, settings, caller);
  patient.set_events(&events);
  EXPECT_EQ(exit_code([&] { patient.run(); }), std::nullopt);
  EXPECT_EQ(caller.keyed(), keys.size());  // the caller got to key all of it
  EXPECT_FALSE(caller.opened);
  EXPECT_THAT(console(), Not(HasSubstr("User identified")));
  EXPECT_GE(count_of(told_text(), "\"password_refused\""), 3u);

  // Without the limits the same caller gets in: the test shows the attack.
  PatientCaller unlimited(*host, keys);
  callflow::Call open_call(*host, settings, unlimited,
                           {.password_key_limit = 5000, .password_failures_per_call = 5000});
  EXPECT_EQ(exit_code([&] { open_call.run(); }), std::nullopt);
  EXPECT_TRUE(unlimited.opened);
}

// ---- mervo.toml and the environment

class OwnerSettingsTest : public CallTest {
 protected:
  ~OwnerSettingsTest() override { ::unsetenv(kOwnerLockedVariable); }
};

TEST_F(OwnerSettingsTest, ReadFromMervoTomlWithDefaults) {
  OwnerLimits none = read_owner_limits(*host);
  EXPECT_EQ(none.password_key_limit, 9);
  EXPECT_EQ(none.password_failures_per_call, 3);
  EXPECT_FALSE(none.locked);

  write_file(root / "mervo.toml", "[line]\nrings = 2\n[call]\npassword_key_limit = 12\n");
  OwnerLimits some = read_owner_limits(*host);
  EXPECT_EQ(some.password_key_limit, 12);
  EXPECT_EQ(some.password_failures_per_call, 3);

  ::setenv(kOwnerLockedVariable, "1", 1);
  EXPECT_TRUE(read_owner_limits(*host).locked);
  ::setenv(kOwnerLockedVariable, "0", 1);
  EXPECT_FALSE(read_owner_limits(*host).locked);
}

TEST_F(OwnerSettingsTest, AWrongSettingEndsTheProgramWithOneLine) {
  for (const char* text : {"[call]\npassword_key_limit = 0\n", "[call]\npasword_key_limit = 9\n",
                           "[call]\npassword_failures_per_call = \"3\"\n", "[call\n"}) {
    SCOPED_TRACE(text);
    write_file(root / "mervo.toml", text);
    host->con.out.clear();
    EXPECT_EQ(exit_code([&] { read_owner_limits(*host); }), 106);
    EXPECT_THAT(console(), HasSubstr("MERVO: "));
    EXPECT_THAT(console(), HasSubstr("mervo.toml"));
    EXPECT_EQ(count_of(console(), "\r\n"), 1u);
  }
}

}  // namespace
}  // namespace callflow::testing

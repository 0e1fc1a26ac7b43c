/*
 * Moves a call between libre's thread and the model's thread. Inner runs the agent and turns its
 * callbacks into Event records in a queue; deliver() takes the whole queue and replays it into the
 * SipLine in order. Answer and hang-up go the other way as message ids through the mqueue, and
 * voice samples wait in a second queue under the same mutex. start() has to succeed before
 * answer() or hang_up(), because run() creates the mqueue they push to.
 */
#include "sip/sip_bridge_posix.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cstdio>
#include <future>

#include "sip/libre_posix.h"
#include "sip/sip_agent_posix.h"

namespace sip {

namespace {

enum : uint32_t { kAnswer = 1, kHangUp, kStop };
// 5 * 160 = 800 samples, which is 100 ms at 8000 a second.
constexpr size_t kFill = 5 * kFrameSamples;  // 100 ms before a playback's voice goes out
constexpr size_t kMaxQueued = 30 * 8000;     // 30 s: never more than that waits

// One record serves all kinds: caller goes with kOffered, text with kMissed, kEnded and kLog, key
// with kKey, pcm with kHeard.
struct Event {
  enum Kind { kOffered, kMissed, kEnded, kKey, kHeard, kLog } kind;
  CallerIdentity caller;
  std::string text;
  char key = 0;
  std::vector<int16_t> pcm;
};

}  // namespace

// The agent and mq are created and released on libre's thread, inside run(). `lock` guards both
// queues, the two voice flags and `dry`, which both threads touch.
struct SipBridge::Inner : AgentEvents {
  Inner(SipBridge& b, const SipSettings& s, std::string pw)
      : bridge(b), settings(s), password(std::move(pw)) {}

  SipBridge& bridge;
  const SipSettings settings;
  std::string password;
  re::mqueue* mq = nullptr;
  std::unique_ptr<SipAgent> agent;

  std::mutex lock;
  std::deque<Event> events;
  std::deque<int16_t> voice;
  // voice_last: the newest send_voice() closed its playback. voice_going: the fill is reached and
  // ticks are taking samples.
  bool voice_last = false, voice_going = false;
  int dry = 0;  // times the caller's voice ran dry mid-playback

  void post(Event e) {
    {
      std::lock_guard<std::mutex> g(lock);
      events.push_back(std::move(e));
    }
    // The event is queued before this write, so a reader that wakes finds it. Several posts may
    // add up to one wakeup; deliver() empties the whole queue anyway.
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(bridge.event_fd_, &one, sizeof one);
  }

  // libre's thread.
  void run(std::promise<std::string>& started) {
    if (re::libre_init() != 0) {
      started.set_value("libre cannot start");
      return;
    }
    std::string error;
    if (re::mqueue_alloc(&mq, &Inner::on_message, this) != 0) error = "no message queue";
    if (error.empty()) {
      agent = std::make_unique<SipAgent>(settings, password, *this);
      // A failed start leaves `error` set, so the main loop is skipped and the cleanup below still
      // runs.
      if (!agent->start(&error)) agent.reset();
    }
    // On success start() returns and its local promise goes away, so `started` must not be used
    // after this.
    started.set_value(error);
    if (error.empty()) re::re_main(nullptr);
    // The agent has to go before its message queue and before libre closes.
    agent.reset();
    mq = static_cast<re::mqueue*>(re::mem_deref(mq));
    re::libre_close();
  }

  static void on_message(int id, void*, void* arg) {
    auto* self = static_cast<Inner*>(arg);
    if (id == kAnswer && self->agent) self->agent->answer();
    if (id == kHangUp && self->agent) self->agent->hang_up();
    // Makes re_main() return, so run() goes on to its cleanup.
    if (id == kStop) re::re_cancel();
  }

  // AgentEvents, on libre's thread.
  bool line_free() override { return bridge.line_free_; }
  void call_offered(const CallerIdentity& caller) override {
    post({Event::kOffered, caller, "", 0, {}});
  }
  void call_missed(const std::string& why) override { post({Event::kMissed, {}, why, 0, {}}); }
  void call_ended(const std::string& why) override { post({Event::kEnded, {}, why, 0, {}}); }
  void key_heard(char key) override { post({Event::kKey, {}, "", key, {}}); }
  void frame_heard(std::span<const int16_t> pcm) override {
    post({Event::kHeard, {}, "", 0, std::vector<int16_t>(pcm.begin(), pcm.end())});
  }
  void log(const std::string& text) override {
    std::fprintf(stderr, "mervo-sip: %s\n", text.c_str());
    post({Event::kLog, {}, text, 0, {}});
  }
  bool frame_to_send(int16_t out[kFrameSamples]) override {
    std::lock_guard<std::mutex> g(lock);
    // A playback shorter than the fill starts once its end is known: 500 samples marked last do
    // not wait for 800.
    if (!voice_going && (voice.size() >= kFill || (voice_last && !voice.empty())))
      voice_going = true;
    if (!voice_going) {
      std::fill(out, out + kFrameSamples, 0);
      return false;
    }
    const size_t had = voice.size();
    for (int i = 0; i < kFrameSamples; ++i) {
      out[i] = voice.empty() ? 0 : voice.front();
      if (!voice.empty()) voice.pop_front();
    }
    // `had` is the count before this frame: 100 samples go out with 60 zeros and count as dry.
    // Exactly 160 do not; the next tick, finding none, does.
    if (had < static_cast<size_t>(kFrameSamples) && !voice_last) {
      voice_going = false;  // fell short: fill again before going on
      ++dry;
    } else if (voice.empty() && voice_last) {
      voice_going = false;
    }
    return true;
  }
};

SipBridge::SipBridge(const SipSettings& settings, std::string password)
    : inner_(std::make_unique<Inner>(*this, settings, std::move(password))),
      event_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

SipBridge::~SipBridge() {
  if (thread_.joinable()) {
    if (inner_->mq) re::mqueue_push(inner_->mq, kStop, nullptr);
    // The thread must end before the eventfd closes, since post() writes to it.
    thread_.join();
  }
  if (event_fd_ >= 0) ::close(event_fd_);
}

bool SipBridge::start(std::string* error) {
  if (event_fd_ < 0) {
    *error = "no eventfd";
    return false;
  }
  std::promise<std::string> started;
  std::future<std::string> result = started.get_future();
  // Capturing the local promise by reference works because start() waits for its result before
  // returning.
  thread_ = std::thread([this, &started] { inner_->run(started); });
  *error = result.get();
  if (!error->empty()) {
    thread_.join();
    return false;
  }
  return true;
}

void SipBridge::deliver(SipLine& line) {
  uint64_t n;
  // One read takes the whole count and the next fails on the non-blocking descriptor, ending the
  // loop. Draining before the swap matters: an event posted in between leaves the descriptor
  // readable for another deliver().
  while (::read(event_fd_, &n, sizeof n) > 0) {
  }
  std::deque<Event> events;
  {
    std::lock_guard<std::mutex> g(inner_->lock);
    // Swapped out so that the lock is free while the line handles events: ended(), for one, calls
    // back into drop_voice(), which takes the same mutex.
    events.swap(inner_->events);
  }
  for (Event& e : events) {
    switch (e.kind) {
      case Event::kOffered:
        line.offered(e.caller);
        break;
      case Event::kMissed:
        line.missed(e.text);
        break;
      case Event::kEnded:
        line.ended(e.text);
        break;
      case Event::kKey:
        line.key(e.key);
        break;
      case Event::kHeard:
        line.heard(e.pcm);
        break;
      case Event::kLog:
        line.note(e.text);
        break;
    }
  }
}

void SipBridge::answer() {
  re::mqueue_push(inner_->mq, kAnswer, nullptr);
}

void SipBridge::hang_up() {
  {
    std::lock_guard<std::mutex> g(inner_->lock);
    if (inner_->dry > 1)  // once is the start of a playback that came after a pause
      std::fprintf(stderr, "mervo-sip: the voice for the caller fell short %d times\n",
                   inner_->dry);
    inner_->dry = 0;
  }
  drop_voice();
  re::mqueue_push(inner_->mq, kHangUp, nullptr);
}

void SipBridge::send_voice(std::span<const int16_t> pcm, bool last) {
  std::lock_guard<std::mutex> g(inner_->lock);
  // An empty `pcm` with `last` set still counts: it lets a rest below the fill go out. Past 240000
  // samples the oldest are dropped first.
  inner_->voice.insert(inner_->voice.end(), pcm.begin(), pcm.end());
  while (inner_->voice.size() > kMaxQueued) inner_->voice.pop_front();
  inner_->voice_last = last;
}

void SipBridge::drop_voice() {
  std::lock_guard<std::mutex> g(inner_->lock);
  inner_->voice.clear();
  // The next playback has to reach the fill again.
  inner_->voice_going = false;
  inner_->voice_last = false;
}

}  // namespace sip

// Between the two threads of mervo-sip: libre's main loop with the SIP agent in a thread of its
// own, and the pty runner's loop with the modem model and its SipLine.
//
// What the agent reports is queued here and announced on an eventfd, which the runner's loop
// waits for (a Watch); deliver() then hands it to the line on the model's thread. What the
// line does to the call (answer, hang up) goes to libre's thread through its mqueue. The voice
// for the caller waits in a queue that the agent's 20 ms tick takes from, after a fill of 100 ms
// so that the two clocks' jitter does not cut gaps into it.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "sip/sip_line.h"
#include "sip/sip_settings.h"

namespace sip {

class SipBridge : public CallControl {
 public:
  SipBridge(const SipSettings& settings, std::string password);
  ~SipBridge();
  SipBridge(const SipBridge&) = delete;
  SipBridge& operator=(const SipBridge&) = delete;

  // Starts libre's thread and the agent in it; false with `error` when the agent cannot start.
  bool start(std::string* error);
  // Readable while events wait for deliver().
  int event_fd() const { return event_fd_; }
  // On the model's thread: hands the events that came to the line.
  void deliver(SipLine& line);
  // CallControl, on the model's thread.
  void answer() override;
  void hang_up() override;
  void send_voice(std::span<const int16_t> pcm, bool last) override;
  void drop_voice() override;
  void line_free(bool free) override { line_free_ = free; }

  struct Inner;

 private:
  std::unique_ptr<Inner> inner_;
  int event_fd_ = -1;
  std::atomic<bool> line_free_{true};
  std::thread thread_;
};

}  // namespace sip

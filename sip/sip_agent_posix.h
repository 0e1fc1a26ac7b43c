// The SIP side of mervo-sip, on libre (the SIP stack under baresip): a user agent that listens
// for calls, registers an account with digest authentication, takes one call at a time and
// carries its voice as G.711 over RTP.
//
// libre runs everything in one thread on its own main loop (re_main), and so does this agent:
// its handlers and the 20 ms media tick of a call in progress call the AgentEvents in that
// thread. Between calls nothing wakes but libre's registration refresh.
//
// Who may call: a request from the registrar's address (once an account is configured) or
// from an address of `allow_from`; any other gets 403 Forbidden and never rings the line.
// While a call rings or is up, another INVITE gets 486 Busy Here. Only the call's negotiated
// peer address may send it voice; other packets are dropped.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "sip/caller_identity.h"
#include "sip/sip_settings.h"

namespace sip {

class AgentEvents {
 public:
  // Whether the line can take a call now (it is on-hook, no call rings): else 486 Busy Here.
  virtual bool line_free() = 0;
  // An allowed INVITE with a voice coding in common: the line rings.
  virtual void call_offered(const CallerIdentity& caller) = 0;
  // The ringing call went away before it was answered (CANCEL, or a failure).
  virtual void call_missed(const std::string& why) = 0;
  // The answered call was ended by the far end (BYE) or failed.
  virtual void call_ended(const std::string& why) = 0;
  // Every 20 ms of an answered call: the frame to send (return false for silence), and the
  // caller's frame of the same 20 ms out of the jitter buffer (silence for a lost one).
  virtual bool frame_to_send(int16_t out[160]) = 0;
  virtual void frame_heard(std::span<const int16_t> pcm) = 0;
  // A key the caller sent as an RFC 4733 telephone event.
  virtual void key_heard(char key) = 0;
  // A line for the log (never holds the password).
  virtual void log(const std::string& text) = 0;

 protected:
  ~AgentEvents() = default;
};

class SipAgent {
 public:
  // libre must be initialised (libre_init) before and closed after.
  SipAgent(const SipSettings& settings, std::string password, AgentEvents& events);
  ~SipAgent();
  SipAgent(const SipAgent&) = delete;
  SipAgent& operator=(const SipAgent&) = delete;

  // Opens the SIP socket and starts the registration; false with `error` set when it cannot.
  bool start(std::string* error);
  // The modem took the line: the ringing call is answered (200 OK). False when none rings.
  bool answer();
  // The modem put the line back: BYE for an answered call, a refusal for a ringing one.
  void hang_up();
  bool ringing() const;
  bool answered() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// For the fuzz target: one datagram as the SIP socket would receive it, through libre's parser
// and every check of this agent's own (the caller's identity, the SDP offer); and one RTP
// packet through the media input. Nothing is sent.
void inspect_sip_datagram(std::span<const uint8_t> bytes);
void inspect_rtp_packet(std::span<const uint8_t> bytes);

}  // namespace sip

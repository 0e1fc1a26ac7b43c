#include "sip/sip_agent_posix.h"

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "sip/libre_posix.h"
#include "sip/rtp_input.h"
#include "sip/voice_path.h"

namespace sip {

using namespace re;

namespace {

constexpr size_t kMaxRequestBytes = 6000;  // a larger datagram is no call of ours
// Only inspect_rtp_packet uses this number; a call goes by event_pt, the number in the peer's
// description.
constexpr int kTelephoneEventPt = 101;
// One tick sends one frame: at 8000 samples a second, 20 ms are 160 samples.
constexpr uint32_t kTickMs = 20;

// A pl is a pointer and a length without a closing zero, so the length has to go along; a null
// pointer gives an empty string.
std::string pl_text(const pl& p) {
  return p.p ? std::string(p.p, p.l) : std::string();
}

std::string sa_text(const sa& a) {
  char buf[64] = "";
  sa_ntop(&a, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(sa_port(&a));
}

// The caller's identity: P-Asserted-Identity where the request has it, else From.
CallerIdentity caller_of(const sip_msg* msg) {
  sip_addr pai;
  const sip_hdr* h = sip_msg_hdr(msg, SIP_HDR_P_ASSERTED_IDENTITY);
  const sip_hdr* priv = sip_msg_hdr(msg, SIP_HDR_PRIVACY);
  const std::string privacy = priv ? pl_text(priv->val) : "";
  // A P-Asserted-Identity that cannot be decoded falls through to From, just like a missing one.
  if (h && sip_addr_decode(&pai, &h->val) == 0) {
    return identify_caller(pl_text(pai.dname), pl_text(pai.uri.user), pl_text(pai.uri.host),
                           privacy);
  }
  return identify_caller(pl_text(msg->from.dname), pl_text(msg->from.uri.user),
                         pl_text(msg->from.uri.host), privacy);
}

// Resolves a host (a numeric address or a name) to its first address.
bool resolve(const std::string& host, uint16_t port, sa* out) {
  // A numeric address needs no lookup, and getaddrinfo may block.
  if (sa_set_str(out, host.c_str(), port) == 0) return true;
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
  const int err = sa_set_sa(out, res->ai_addr);
  freeaddrinfo(res);
  if (err) return false;
  // getaddrinfo was given no service, so the address it returns carries no port until this sets
  // it.
  sa_set_port(out, port);
  return true;
}

}  // namespace

struct SipAgent::Impl {
  Impl(const SipSettings& s, std::string pw, AgentEvents& e)
      : settings(s), password(std::move(pw)), events(e) {}
  ~Impl() { close_all(); }

  const SipSettings settings;
  const std::string password;
  AgentEvents& events;

  re::sip* sip = nullptr;
  re::dnsc* dnsc = nullptr;
  sipsess_sock* sock = nullptr;
  sip_lsnr* guard = nullptr;
  sipreg* reg = nullptr;
  sa laddr{};
  std::vector<sa> allowed;
  sa registrar_addr{};
  bool have_registrar = false;
  bool registered = false;
  std::string last_register;  // the REGISTER last sent, to tell a retransmission

  // The call, ringing or answered.
  sipsess* sess = nullptr;
  bool is_answered = false, is_established = false;
  sdp_session* sdp = nullptr;
  sdp_media* sdpm = nullptr;
  struct rtp_sock* rtp = nullptr;
  int send_pt = -1, recv_pt = -1, event_pt = -1;
  sa peer{};
  bool peer_listens = false;  // else on hold: nothing is sent
  uint32_t ts = 0;
  bool marker = true;
  tmr tick{};
  // When the next tick is due, on the clock of tmr_jiffies (milliseconds).
  uint64_t next_tick = 0;
  // With the default sizes it plays after 3 frames (60 ms) and holds at most 50 (one second).
  JitterBuffer jitter;
  TelephoneEvents telephone;
  // Members rather than locals, so that their memory is reused from tick to tick.
  std::vector<int16_t> pcm;
  std::vector<uint8_t> g711;
  // Counted here and logged once by end_call, instead of a log line per packet.
  uint64_t dropped_media = 0;

  bool start(std::string* error);
  void close_all();
  bool allowed_source(const sa& src) const;
  static bool on_request(const sip_msg* msg, void* arg);
  static void on_connect(const sip_msg* msg, void* arg);
  static int on_offer(mbuf** descp, const sip_msg* msg, void* arg);
  static int on_answer(const sip_msg* msg, void* arg);
  static void on_established(const sip_msg* msg, void* arg);
  static void on_close(int err, const sip_msg* msg, void* arg);
  static int on_auth(char** user, char** pass, const char* realm, void* arg);
  static void on_register(int err, const sip_msg* msg, void* arg);
  static void on_trace(bool tx, sip_transp tp, const sa* src, const sa* dst, const uint8_t* pkt,
                       size_t len, void* arg);
  static void on_rtp(const sa* src, const rtp_header* hdr, mbuf* mb, void* arg);
  static void on_tick(void* arg);
  bool media_from(const std::string& why);
  void end_call(const std::string& why, bool by_far_end);
  void accept_rtp(const sa* src, const rtp_header* hdr, std::span<const uint8_t> payload);
};

bool SipAgent::Impl::start(std::string* error) {
  if (sa_set_str(&laddr, settings.listen.host.c_str(), settings.listen.port) != 0) {
    *error = "listen: " + settings.listen.text() + " is no numeric address";
    return false;
  }
  for (const std::string& a : settings.allow_from) {
    sa s;
    if (sa_set_str(&s, a.c_str(), 0) == 0) allowed.push_back(s);
  }
  sa nsv[4];
  uint32_t nsn = 4;
  char domain[64] = "";
  if (dns_srv_get(domain, sizeof domain, nsv, &nsn) == 0 && nsn > 0)
    dnsc_alloc(&dnsc, nullptr, nsv, nsn);
  int err = sip_alloc(&sip, dnsc, 32, 32, 32, "mervo-sip " MERVO_VERSION, nullptr, this);
  if (!err) err = sip_transp_add(sip, SIP_TRANSP_UDP, &laddr);
  if (err) {
    *error = "cannot listen on " + settings.listen.text() + ": " + std::strerror(err);
    return false;
  }
  // Our own look at every request first: too large, or from nobody we take calls from.
  sip_listen(&guard, sip, true, &Impl::on_request, this);
  err = sipsess_listen(&sock, sip, 32, &Impl::on_connect, this);
  if (err) {
    *error = std::string("cannot start the SIP sessions: ") + std::strerror(err);
    return false;
  }
  if (!settings.registrar.empty()) {
    HostPort hp;
    parse_host_port(settings.registrar.substr(4), &hp);
    if (!resolve(hp.host, static_cast<uint16_t>(hp.port), &registrar_addr)) {
      *error = "registrar: " + hp.host + " has no address";
      return false;
    }
    have_registrar = true;
    sip_set_trace_handler(sip, &Impl::on_trace);
    const std::string aor = "sip:" + settings.user + "@" + hp.host;
    events.log("registering " + aor + " at " + settings.registrar);
    err = sipreg_register(&reg, sip, settings.registrar.c_str(), aor.c_str(), nullptr, aor.c_str(),
                          static_cast<uint32_t>(settings.register_expires_s), settings.user.c_str(),
                          nullptr, 0, 0, &Impl::on_auth, this, false, &Impl::on_register, this,
                          nullptr, "");
    if (err) {
      *error = std::string("cannot register: ") + std::strerror(err);
      return false;
    }
  }
  events.log("listening on " + settings.listen.text());
  return true;
}

// Sessions and registration go before the SIP stack, which they still need to send their last
// messages, and the DNS client goes after the stack that uses it. The timer is stopped first, as
// on_tick uses the RTP socket.
void SipAgent::Impl::close_all() {
  tmr_cancel(&tick);
  sess = static_cast<sipsess*>(mem_deref(sess));
  rtp = static_cast<struct rtp_sock*>(mem_deref(rtp));
  sdpm = nullptr;
  sdp = static_cast<sdp_session*>(mem_deref(sdp));
  reg = static_cast<sipreg*>(mem_deref(reg));
  sock = static_cast<sipsess_sock*>(mem_deref(sock));
  guard = static_cast<sip_lsnr*>(mem_deref(guard));
  if (sip) sip_close(sip, true);
  sip = static_cast<re::sip*>(mem_deref(sip));
  dnsc = static_cast<re::dnsc*>(mem_deref(dnsc));
}

bool SipAgent::Impl::allowed_source(const sa& src) const {
  // SA_ADDR leaves the port out of the comparison, so a peer may send from any port.
  if (have_registrar && sa_cmp(&src, &registrar_addr, SA_ADDR)) return true;
  return std::any_of(allowed.begin(), allowed.end(),
                     [&](const sa& a) { return sa_cmp(&src, &a, SA_ADDR); });
}

// Returning true means the request is dealt with here; false lets libre pass it on to the session
// listener. Size is checked before the source, and both before OPTIONS gets its answer.
bool SipAgent::Impl::on_request(const sip_msg* msg, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  if (msg->mb && msg->mb->end > kMaxRequestBytes) {
    self->events.log("a request of " + std::to_string(msg->mb->end) + " bytes from " +
                     sa_text(msg->src) + ": refused");
    // SIP has no response to an ACK, so that one is dropped without a reply.
    if (pl_strcmp(&msg->met, "ACK") != 0)
      sip_reply(self->sip, msg, 413, "Request Entity Too Large");
    return true;
  }
  if (!self->allowed_source(msg->src)) {
    if (pl_strcmp(&msg->met, "ACK") != 0) sip_reply(self->sip, msg, 403, "Forbidden");
    self->events.log(pl_text(msg->met) + " from " + sa_text(msg->src) +
                     " refused (403): not an address calls are taken from");
    return true;
  }
  if (pl_strcmp(&msg->met, "OPTIONS") == 0) {
    sip_reply(self->sip, msg, 200, "OK");
    return true;
  }
  return false;  // on to the sessions
}

void SipAgent::Impl::on_connect(const sip_msg* msg, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  // `sess` covers a call that is ringing or answered here; line_free() lets the other side of the
  // events refuse too.
  if (self->sess || !self->events.line_free()) {
    sip_treply(nullptr, self->sip, msg, 486, "Busy Here");
    self->events.log("a second call from " + sa_text(msg->src) + " while one is up: 486");
    return;
  }
  // The voice: an RTP socket on the listening address, the codings we take.
  sa media = self->laddr;
  // Port 0 because rtp_listen picks one from the range below; the SDP media line then takes the
  // port really bound.
  sa_set_port(&media, 0);
  int err = rtp_listen(&self->rtp, IPPROTO_UDP, &media, 16384, 32767, false, &Impl::on_rtp, nullptr,
                       self);
  if (!err) err = sdp_session_alloc(&self->sdp, &media);
  if (!err)
    err = sdp_media_add(&self->sdpm, self->sdp, "audio", sa_port(rtp_local(self->rtp)), "RTP/AVP");
  // PCMU and PCMA go by their fixed payload numbers 0 and 8.
  for (const std::string& c : self->settings.codecs) {
    if (err) break;
    err = sdp_format_add(nullptr, self->sdpm, false, c == "PCMA" ? "8" : "0", c.c_str(), 8000, 1,
                         nullptr, nullptr, nullptr, false, nullptr);
  }
  if (!err)
    err = sdp_format_add(nullptr, self->sdpm, false, "101", "telephone-event", 8000, 1, nullptr,
                         nullptr, nullptr, false, "0-15");
  if (err) {
    sip_treply(nullptr, self->sip, msg, 500, "Server Internal Error");
    self->end_call("no media socket: " + std::string(std::strerror(err)), false);
    return;
  }
  // An INVITE without a body leaves send_pt at -1; our 200 then carries the offer and the answer
  // comes in the ACK, through on_answer.
  const bool offer = mbuf_get_left(msg->mb) > 0;
  if (offer) {
    if (sdp_decode(self->sdp, msg->mb, true) != 0 || !self->media_from("offer")) {
      sip_treply(nullptr, self->sip, msg, 488, "Not Acceptable Here");
      self->events.log("an INVITE from " + sa_text(msg->src) + " without a coding in common: 488");
      // Frees the socket and the SDP session made above. With by_far_end false the events hear
      // nothing of a call they were never offered.
      self->end_call("", false);
      return;
    }
  }
  // Sends 180 Ringing and sets `sess`; the call then waits for answer(), hang_up() or on_close.
  err = sipsess_accept(&self->sess, self->sock, msg, 180, "Ringing",
                       self->settings.user.empty() ? "mervo" : self->settings.user.c_str(),
                       "application/sdp", nullptr, &Impl::on_auth, self, false, &Impl::on_offer,
                       &Impl::on_answer, &Impl::on_established, nullptr, nullptr, &Impl::on_close,
                       self, "");
  if (err) {
    sip_treply(nullptr, self->sip, msg, 500, "Server Internal Error");
    self->end_call("the call could not be taken: " + std::string(std::strerror(err)), false);
    return;
  }
  self->is_answered = self->is_established = false;
  const CallerIdentity caller = caller_of(msg);
  self->events.log("INVITE from " + sa_text(msg->src) + ", caller \"" + caller.number + "\" \"" +
                   caller.name + "\"");
  // Comes last, when `sess` and the flags are set, so that the handler may already call answer()
  // or hang_up().
  self->events.call_offered(caller);
}

// The negotiated coding and the peer's media address, from the remote description; false
// (and the call's media as it was) when it has no coding of ours or no address at all. An
// address of 0.0.0.0, or a peer that only sends (a=sendonly, a=inactive), puts the call on
// hold: nothing is sent, and only that peer may still send.
bool SipAgent::Impl::media_from(const std::string& why) {
  int send = -1, recv = -1, event = -1;
  const list* rl = sdp_media_format_lst(sdpm, false);
  le* e;
  LIST_FOREACH(rl, e) {
    const auto* f = static_cast<const sdp_format*>(e->data);
    if (!f->name) continue;
    if (send < 0 && f->srate == 8000 &&
        ((str_casecmp(f->name, "PCMU") == 0 &&
          std::count(settings.codecs.begin(), settings.codecs.end(), "PCMU")) ||
         (str_casecmp(f->name, "PCMA") == 0 &&
          std::count(settings.codecs.begin(), settings.codecs.end(), "PCMA")))) {
      send = f->pt;
      recv = str_casecmp(f->name, "PCMA") == 0 ? kPcma : kPcmu;
    } else if (event < 0 && str_casecmp(f->name, "telephone-event") == 0) {
      event = f->pt;
    }
  }
  const sa* raddr = sdp_media_raddr(sdpm);
  if (send < 0 || !raddr || sa_port(raddr) == 0) return false;
  if (!sa_cmp(&peer, raddr, SA_ALL) || recv != recv_pt) {
    // Another source, or another coding: what is buffered is not its voice.
    jitter.clear();
    telephone = TelephoneEvents();
  }
  send_pt = send;
  recv_pt = recv;
  event_pt = event;
  peer = *raddr;
  peer_listens = sa_isset(&peer, SA_ADDR) && (sdp_media_dir(sdpm) & SDP_SENDONLY);
  events.log("media (" + why + "): " + (recv_pt == kPcma ? "PCMA" : "PCMU") + " with " +
             sa_text(peer) +
             (event_pt >= 0 ? ", telephone-event " + std::to_string(event_pt) : "") +
             (peer_listens ? "" : ", on hold"));
  return true;
}

int SipAgent::Impl::on_offer(mbuf** descp, const sip_msg* msg, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  // A re-INVITE without a description asks for our offer; the media stay as they are.
  if (mbuf_get_left(msg->mb) == 0) return sdp_encode(descp, self->sdp, true);
  // A re-INVITE: the far end moves its media, changes the coding or holds the call. One we
  // cannot take is refused (488) and the call goes on as before.
  int err = sdp_decode(self->sdp, msg->mb, true);
  if (err || !self->media_from("re-INVITE")) {
    self->events.log("a re-INVITE without a coding in common or an address: 488");
    return err ? err : EPROTO;
  }
  return sdp_encode(descp, self->sdp, false);
}

int SipAgent::Impl::on_answer(const sip_msg* msg, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  // The answer to our offer (an INVITE without one): in the ACK.
  int err = sdp_decode(self->sdp, msg->mb, false);
  if (err || !self->media_from("answer")) return err ? err : EPROTO;
  return 0;
}

void SipAgent::Impl::on_established(const sip_msg*, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  self->is_established = true;
  self->events.log("call established");
}

void SipAgent::Impl::on_close(int err, const sip_msg* msg, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  // A request gives its method, such as "BYE", a response its code and reason, such as "486 Busy
  // Here"; without a message the error text is used.
  std::string why = msg && msg->req ? pl_text(msg->met)
                    : msg           ? std::to_string(msg->scode) + " " + pl_text(msg->reason)
                    : err           ? std::string(std::strerror(err))
                                    : "closed";
  self->end_call(why, true);
}

void SipAgent::Impl::end_call(const std::string& why, bool by_far_end) {
  const bool was_answered = is_answered, had_call = sess != nullptr;
  tmr_cancel(&tick);
  sess = static_cast<sipsess*>(mem_deref(sess));
  rtp = static_cast<struct rtp_sock*>(mem_deref(rtp));
  sdpm = nullptr;
  sdp = static_cast<sdp_session*>(mem_deref(sdp));
  is_answered = is_established = false;
  jitter.clear();
  telephone = TelephoneEvents();
  send_pt = recv_pt = event_pt = -1;
  peer_listens = false;
  if (dropped_media) {
    events.log(std::to_string(dropped_media) + " media packets from other addresses dropped");
    dropped_media = 0;
  }
  if (!by_far_end || !had_call) return;
  if (was_answered) {
    events.call_ended(why);
  } else {
    events.call_missed(why);
  }
}

int SipAgent::Impl::on_auth(char** user, char** pass, const char*, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  // Without both a user and a password there is nothing to answer a challenge with.
  if (self->settings.user.empty() || self->password.empty()) return EAUTH;
  int err = str_dup(user, self->settings.user.c_str());
  if (!err) err = str_dup(pass, self->password.c_str());
  return err;
}

void SipAgent::Impl::on_register(int err, const sip_msg* msg, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  const bool ok = !err && msg && msg->scode >= 200 && msg->scode < 300;
  if (ok) {
    self->events.log("registered at " + self->settings.registrar + " for " +
                     std::to_string(sipreg_proxy_expires(self->reg)) + " s");
  } else {
    self->events.log(
        "registration failed (" +
        (err ? std::string(std::strerror(err))
             : std::to_string(msg ? msg->scode : 0) + " " + (msg ? pl_text(msg->reason) : "")) +
        "); trying again later");
  }
  self->registered = ok;
}

// libre refreshes and retries the registration on its own timers; the log shows each new
// REGISTER (not its retransmissions), so that the pauses can be read from it.
void SipAgent::Impl::on_trace(bool tx, sip_transp, const sa*, const sa*, const uint8_t* pkt,
                              size_t len, void* arg) {
  static constexpr char kRegister[] = "REGISTER ";
  if (!tx || len < sizeof kRegister - 1 || std::memcmp(pkt, kRegister, sizeof kRegister - 1) != 0)
    return;
  auto* self = static_cast<Impl*>(arg);
  const std::string_view sent(reinterpret_cast<const char*>(pkt), len);
  if (sent == self->last_register) return;
  self->last_register.assign(sent);
  self->events.log(
      "REGISTER sent to " + self->settings.registrar +
      (sent.find("\r\nAuthorization:") != std::string_view::npos ? " with credentials" : ""));
}

void SipAgent::Impl::on_rtp(const sa* src, const rtp_header* hdr, mbuf* mb, void* arg) {
  auto* self = static_cast<Impl*>(arg);
  self->accept_rtp(src, hdr, std::span<const uint8_t>(mbuf_buf(mb), mbuf_get_left(mb)));
}

void SipAgent::Impl::accept_rtp(const sa* src, const rtp_header* hdr,
                                std::span<const uint8_t> payload) {
  if (!sdpm || !sa_cmp(src, &peer, SA_ALL)) {
    ++dropped_media;
    return;
  }
  if (!is_answered) return;
  if (event_pt >= 0 && hdr->pt == event_pt) {
    if (char key = telephone.take(hdr->ts, hdr->m, payload)) events.key_heard(key);
    return;
  }
  if (hdr->pt == send_pt) jitter.put(hdr->seq, payload);
}

void SipAgent::Impl::on_tick(void* arg) {
  auto* self = static_cast<Impl*>(arg);
  if (!self->is_answered || !self->rtp) return;
  self->next_tick += kTickMs;
  const uint64_t now = tmr_jiffies();
  if (self->next_tick + 10 * kTickMs < now) self->next_tick = now;  // woke far too late
  tmr_start(&self->tick, self->next_tick > now ? self->next_tick - now : 0, &Impl::on_tick, self);

  int16_t frame[kFrameSamples];
  const bool voice = self->events.frame_to_send(frame);
  self->g711.clear();
  g711_encode(self->recv_pt, std::span<const int16_t>(frame, kFrameSamples), self->g711);
  mbuf* mb = mbuf_alloc(RTP_HEADER_SIZE + self->g711.size());
  if (mb) {
    mb->pos = mb->end = RTP_HEADER_SIZE;
    mbuf_write_mem(mb, self->g711.data(), self->g711.size());
    mb->pos = RTP_HEADER_SIZE;
    if (self->peer_listens)
      rtp_send(self->rtp, &self->peer, false, self->marker, static_cast<uint8_t>(self->send_pt),
               self->ts, mb);
    mem_deref(mb);
  }
  self->marker = false;
  (void)voice;
  self->ts += kFrameSamples;

  self->pcm.clear();
  if (auto f = self->jitter.get()) {
    g711_decode(self->recv_pt, *f, self->pcm);
    self->pcm.resize(kFrameSamples, 0);
  } else {
    self->pcm.assign(kFrameSamples, 0);
  }
  self->events.frame_heard(self->pcm);
}

SipAgent::SipAgent(const SipSettings& settings, std::string password, AgentEvents& events)
    : impl_(std::make_unique<Impl>(settings, std::move(password), events)) {}

// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
SipAgent::~SipAgent() = default;

bool SipAgent::start(std::string* error) {
  return impl_->start(error);
}

// Takes the ringing call. False means there is none, it is already answered, or the 200 could not
// be sent; is_answered then stays as it was.
bool SipAgent::answer() {
  Impl& m = *impl_;
  if (!m.sess || m.is_answered) return false;
  mbuf* desc = nullptr;
  // The last argument makes this an offer when no coding is known yet, else the answer to the
  // caller's offer.
  int err = sdp_encode(&desc, m.sdp, m.send_pt < 0);
  if (!err) err = sipsess_answer(m.sess, 200, "OK", desc, "");
  mem_deref(desc);
  if (err) {
    m.events.log(std::string("answering failed: ") + std::strerror(err));
    return false;
  }
  // Must be set before the timer starts, since on_tick returns without setting its next run while
  // the call is unanswered.
  m.is_answered = true;
  m.marker = true;
  // RTP streams start at a random timestamp; the marker bit goes on the first packet only.
  m.ts = rand_u32();
  m.next_tick = tmr_jiffies();
  tmr_start(&m.tick, 0, &Impl::on_tick, &m);
  m.events.log("answered (200 OK)");
  return true;
}

void SipAgent::hang_up() {
  Impl& m = *impl_;
  if (!m.sess) return;
  // A ringing call needs its refusal sent before end_call frees the session. Since by_far_end is
  // false, the events get no call_ended for a hang-up of our own.
  if (!m.is_answered) {
    sipsess_reject(m.sess, 480, "Temporarily Unavailable", "");
    m.events.log("the ringing call refused (480)");
  } else {
    m.events.log("hung up (BYE)");
  }
  m.end_call("hung up", false);  // freeing an answered session sends its BYE
}

bool SipAgent::ringing() const {
  return impl_->sess && !impl_->is_answered;
}
bool SipAgent::answered() const {
  return impl_->is_answered;
}

// Runs the bytes through the same decoding as a real INVITE, that is message, caller identity, SDP
// offer and answer, without a socket or an agent. The results are thrown away.
void inspect_sip_datagram(std::span<const uint8_t> bytes) {
  mbuf* mb = mbuf_alloc(bytes.size() + 1);
  if (!mb) return;
  mbuf_write_mem(mb, bytes.data(), bytes.size());
  // Writing moved the position to the end; the decoder reads from the position.
  mb->pos = 0;
  sip_msg* msg = nullptr;
  if (sip_msg_decode(&msg, mb) == 0 && msg) {
    caller_of(msg);
    if (mbuf_get_left(msg->mb) > 0) {
      sdp_session* sdp = nullptr;
      sdp_media* m = nullptr;
      sa laddr;
      sa_set_str(&laddr, "127.0.0.1", 0);
      if (sdp_session_alloc(&sdp, &laddr) == 0 &&
          sdp_media_add(&m, sdp, "audio", 4000, "RTP/AVP") == 0) {
        sdp_format_add(nullptr, m, false, "0", "PCMU", 8000, 1, nullptr, nullptr, nullptr, false,
                       nullptr);
        sdp_format_add(nullptr, m, false, "101", "telephone-event", 8000, 1, nullptr, nullptr,
                       nullptr, false, "0-15");
        if (sdp_decode(sdp, msg->mb, true) == 0) {
          mbuf* answer = nullptr;
          sdp_encode(&answer, sdp, false);
          mem_deref(answer);
          sdp_media_raddr(m);
        }
      }
      mem_deref(sdp);
    }
  }
  mem_deref(msg);
  mem_deref(mb);
}

void inspect_rtp_packet(std::span<const uint8_t> bytes) {
  static JitterBuffer jitter;
  static TelephoneEvents telephone;
  mbuf* mb = mbuf_alloc(bytes.size() + 1);
  if (!mb) return;
  mbuf_write_mem(mb, bytes.data(), bytes.size());
  mb->pos = 0;
  rtp_header hdr{};
  if (rtp_hdr_decode(&hdr, mb) == 0) {
    std::span<const uint8_t> payload(mbuf_buf(mb), mbuf_get_left(mb));
    if (hdr.pt == kTelephoneEventPt) {
      telephone.take(hdr.ts, hdr.m, payload);
    } else {
      jitter.put(hdr.seq, payload);
      if (auto f = jitter.get()) {
        std::vector<int16_t> pcm;
        g711_decode(hdr.pt, *f, pcm);
      }
    }
  }
  mem_deref(mb);
}

}  // namespace sip

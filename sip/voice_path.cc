/*
 * Carries voice both ways between the host's coding and the call's 8000 samples a second.
 * TransmitPath decodes, resamples and queues until the call takes frames; ReceivePath resamples
 * and encodes straight into the caller's string. Both need start to choose the coding, and finish
 * drains the transmit resampler.
 */
#include "sip/voice_path.h"

#include <spandsp.h>

#include <cstddef>

namespace sip {

void g711_encode(int payload_type, std::span<const int16_t> in, std::vector<uint8_t>& out) {
  out.reserve(out.size() + in.size());
  for (int16_t s : in) out.push_back(payload_type == kPcma ? linear_to_alaw(s) : linear_to_ulaw(s));
}

void g711_decode(int payload_type, std::span<const uint8_t> in, std::vector<int16_t>& out) {
  out.reserve(out.size() + in.size());
  for (uint8_t b : in) out.push_back(payload_type == kPcma ? alaw_to_linear(b) : ulaw_to_linear(b));
}

// Samples still queued from an earlier playback stay; clear drops them.
void TransmitPath::start(int bits) {
  bits_ = codec::valid_bits(bits) ? bits : 0;
  decoder_ = bits_ ? std::make_unique<codec::Decoder>(bits_) : nullptr;
  resampler_ = std::make_unique<codec::Resampler>(codec::kSampleRate, kLineRate);
}

void TransmitPath::push(std::span<const uint8_t> data) {
  // Data without a start, or after finish, are treated as an undecodable coding.
  if (!resampler_) start(0);
  decoded_.clear();
  if (decoder_) {
    decoder_->decode(data, decoded_);
  } else {
    // A coding we cannot decode: the caller hears silence for as long as it lasts (CELP).
    decoded_.assign(data.size() * codec::kSampleRate / 1200, 0);
  }
  resampled_.clear();
  resampler_->process(decoded_, resampled_);
  pcm_.insert(pcm_.end(), resampled_.begin(), resampled_.end());
}

void TransmitPath::finish() {
  if (!resampler_) return;
  resampled_.clear();
  resampler_->finish(resampled_);
  pcm_.insert(pcm_.end(), resampled_.begin(), resampled_.end());
  // Without a resampler a second finish does nothing.
  resampler_.reset();
  decoder_.reset();
}

// A partly filled frame still returns true: 200 queued samples give two true frames, the second
// with 120 zeros, then false.
bool TransmitPath::frame(int16_t out[kFrameSamples]) {
  const bool any = !pcm_.empty();
  for (int i = 0; i < kFrameSamples; ++i) {
    if (pcm_.empty()) {
      out[i] = 0;
    } else {
      out[i] = pcm_.front();
      pcm_.pop_front();
    }
  }
  return any;
}

void ReceivePath::start(int bits) {
  encoder_ = codec::valid_bits(bits) ? std::make_unique<codec::Encoder>(bits) : nullptr;
  resampler_ = std::make_unique<codec::Resampler>(kLineRate, codec::kSampleRate);
}

void ReceivePath::push(std::span<const int16_t> pcm, std::string& out) {
  // Before start, or with an unsupported bit count, the caller's voice is dropped and out stays
  // unchanged.
  if (!encoder_) return;
  resampled_.clear();
  resampler_->process(pcm, resampled_);
  encoded_.clear();
  encoder_->encode(resampled_, encoded_);
  out.append(encoded_.begin(), encoded_.end());
}

}  // namespace sip

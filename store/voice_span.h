// How much of a recording is a caller's voice.
//
// A caller who hangs up right after the beep leaves a recording of the line: the exchange's busy
// or dial tone, silence, the modem's idle level. Its file length says nothing; what counts is
// the span of speech-like sound, from the first stretch of it to the last. Found cheaply on the
// decoded samples, in frames of 40 ms:
//  - the level: a frame whose level (after a high pass at 150 Hz, since data of all zero bits
//    decode to a constant) stays below kVoiceFloorDbfs is quiet;
//  - tones: a frame that holds kToneShare or more of its energy at the frequencies of one of the
//    usual call-progress or machine tones (Goertzel filters at 350+440, 440+480, 480+620, 400,
//    425, 450 Hz; 1100, 1300, 2100 Hz) is a tone, whatever its level;
//  - every other frame sounds like speech, and a run of kRunFrames of them (120 ms: a syllable)
//    is voice. Lone clicks (the hang-up itself) are not.
// Steady noise as loud as speech would count as voice; a line does not make it.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "host/host.h"

namespace store {

inline constexpr int kFrameSamples = 384;  // 40 ms at 9600 samples a second
inline constexpr double kVoiceFloorDbfs = -42.0;
inline constexpr double kToneShare = 0.6;
inline constexpr int kRunFrames = 3;

// The span, in seconds, from the start of the first run of speech-like frames to the end of
// the last, in samples at 9600 a second (0 when there is none).
double voice_seconds(std::span<const int16_t> samples);

// The same for the voice file `dos_name`, decoded with the modem's codec; nothing when it cannot
// be decoded (no voice file, CELP, an unknown compression) or read.
std::optional<double> voice_seconds_of(host::Host& h, std::string_view dos_name);

}  // namespace store

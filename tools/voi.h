// voi: voice files on the PC. It shows what a voice file's header says, decodes a voice file
// into an ordinary sound file, and encodes any sound file into a voice file that the modem
// plays, with the header that the answering machine writes for its own recordings.
//
//   voi info FILE...                       header, compression, duration, data bytes
//   voi decode IN OUT [--rate R]           every codeword decoded; format from OUT's name,
//                                          OUT - for WAV on standard output
//   voi encode IN OUT [--compression N]    N = 2, 3 (the default) or 4 bits per sample
//
// Each failure is one line "voi: ..." on the error stream and a non-zero exit code: 1 for bad
// input or a failed write, 2 for a command line that voi does not understand. Outputs are
// written to a temporary file beside the target and renamed, so a failure never leaves a
// half-written file under the target's name. Files are converted in bounded pieces
// (codec/voice_stream.h), so voi's memory does not depend on their length.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace tools {

// Exit codes of voi.
constexpr int kVoiOk = 0;
constexpr int kVoiFailed = 1;  // bad input, a file that cannot be converted, a failed write
constexpr int kVoiUsage = 2;   // unknown subcommand or option, wrong number of arguments

// Runs voi with the arguments after the program name and returns its exit code. Normal output
// (and the sound of `voi decode IN -`) goes to `out`, warnings and errors to `err`.
int run_voi(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// The text of voi --help.
std::string voi_usage();

}  // namespace tools

// mervo-init: lays out a ready installation of mervo into a directory.
//
// The installation is copied from the shipped tree (install/ in the source: voice/ with the
// prompts, the spoken digits and mailbox 333 with its greeting; actions/ with the four action
// files; owner.voi, the owner's greeting), and a dovuz.ini is written that points at it with
// paths relative to the directory, so that mervo runs from there. The owner's password of
// mailbox 333 is taken from the user or drawn at random, and the password file is written
// under that name as a copy of owner.voi; no password ships in the tree. The files are laid
// out in a scratch directory inside the target first and moved into place at the end, with
// dovuz.ini last, so that a failure leaves no half installation behind. An existing
// installation is never overwritten. Everything it lays out is private to its owner whatever
// the umask (directories 0700, files 0600), DIR included: the password is a file name in it.
// It also draws the passphrase of mervo-box's web page, keeps only its hash and prints it once.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace tools {

// The reason a password cannot be used, or empty when it can. A password is 1 to 3 keys from
// "0" to "9" and "#". Password entry tests the keys after every digit, so a password that
// begins the message code "505" ("5", "50", "505") would turn the caller's request to leave a
// message into retrieval of the owner's messages; those are refused.
std::string check_password(std::string_view password);

// A password of three digits drawn from `draw` (a number in 0..999 per call), never one that
// check_password refuses.
std::string draw_password(const std::function<unsigned()>& draw);

// The program: `args` without the program name. `sources` are the shipped trees to try in
// order when --from is not given (the first that holds actions/BASIC.ACT is used). Returns the
// exit code: 0 installed (or --help), 1 the installation failed or was refused, 2 bad usage.
int run_mervo_init(const std::vector<std::string>& args, const std::vector<std::string>& sources,
                   std::ostream& out, std::ostream& err);

}  // namespace tools

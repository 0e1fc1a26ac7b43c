/*
 * Finds an installation of mervo on disk and opens its message store. The constructor reads
 * dovuz.ini through the StoreHost, resolves the voice directory to a host path and then builds the
 * Store, which uses that host and so must come after it.
 */
#include "box/store.h"

#include "host/directory.h"
#include "host/text_file.h"
#include "modem/settings.h"

namespace box {

Installation::Installation(const std::string& dir) : root_(dir.empty() ? "." : dir) {
  if (!host::is_directory(root_)) {
    throw BoxError(root_ + " is not an installation of mervo: no such directory");
  }
  host_ = std::make_unique<StoreHost>(root_);
  bool ini = host::fileexists(*host_, "dovuz.ini");
  modem::Settings s = store::guarded(*host_, "reading " + root_ + "/dovuz.ini",
                                     [&] { return modem::read_settings(*host_); });
  host_->take_output();
  std::string voicedir = s.voicedir;
  if (voicedir.empty() || (voicedir.back() != '\\' && voicedir.back() != '/')) voicedir += '\\';
  // The separator at the end is cut off before the lookup, so ".\voice\" is asked for as
  // ".\voice"; an empty answer is taken as the installation directory itself.
  std::string voicedir_path = host_->files().host_path(voicedir.substr(0, voicedir.size() - 1));
  if (voicedir_path.empty()) voicedir_path = root_;
  if (!host::is_directory(voicedir_path)) {
    throw BoxError(root_ + " is not an installation of mervo: " +
                   (ini ? "the voice directory " + s.voicedir + " named in dovuz.ini is missing"
                        : std::string("no dovuz.ini and no voice directory")) +
                   " (mervo-init lays one out; --dir names another directory)");
  }
  store_ = std::make_unique<store::Store>(*host_, voicedir, voicedir_path);
  vsm_ = std::atoi(s.vsmcode.c_str());
}

}  // namespace box

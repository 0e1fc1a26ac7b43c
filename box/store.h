// The installation and its mailboxes as mervo-box sees them.
//
// An installation is the directory that mervo runs from: its dovuz.ini names the voice
// directory (".\voice\" when there is none), and the voice directory holds one directory per
// mailbox. What a mailbox and a message are, and every change to them, is the store's
// (store/mailbox.h, store/renumber.h); this only finds the installation.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "box/error.h"
#include "store/mailbox.h"
#include "store/store_host.h"

namespace box {

using store::Mailbox;
using store::Message;
using store::StoreHost;
using store::valid_mailbox_name;

class Installation {
 public:
  // Opens the installation in `dir`. Throws BoxError with one line when it is not one.
  explicit Installation(const std::string& dir);

  const std::string& root() const { return root_; }
  const std::string& voicedir() const { return store_->voicedir(); }  // DOS, ends with "\"
  const std::string& voicedir_path() const { return store_->voicedir_path(); }
  int vsm() const { return vsm_; }  // AT+VSM of recordings (dovuz.ini's vsmcode)
  StoreHost& host() { return *host_; }
  store::Store& store() { return *store_; }

  // The mailboxes, by name.
  std::vector<std::string> mailbox_names() const { return store_->mailbox_names(); }
  // Looks `name` up among the mailboxes; throws BoxError (kNotFound) when there is none.
  Mailbox mailbox(const std::string& name) { return store_->mailbox(name); }
  // The store lock's host path.
  std::string lock_path() const { return store_->lock_path(); }

 private:
  std::string root_;
  int vsm_ = 3;
  std::unique_ptr<StoreHost> host_;
  std::unique_ptr<store::Store> store_;
};

}  // namespace box

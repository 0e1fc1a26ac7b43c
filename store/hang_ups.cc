#include "store/hang_ups.h"

#include <map>
#include <set>

#include "store/mailbox.h"
#include "store/message_name.h"
#include "store/renumber.h"
#include "store/store_host.h"
#include "store/voice_span.h"

namespace store {

std::vector<FiledMessage> take_out_hang_ups(const std::string& installation,
                                            const std::string& voicedir,
                                            const std::vector<FiledMessage>& filed,
                                            double min_seconds, int lock_wait_ms) {
  std::vector<FiledMessage> out;
  if (filed.empty() || min_seconds <= 0) return out;
  StoreHost h(installation);
  std::string dos = voicedir;
  if (dos.empty() || (dos.back() != '\\' && dos.back() != '/')) dos += '\\';
  std::string path = h.files().host_path(dos.substr(0, dos.size() - 1));
  Store st(h, dos, path.empty() ? installation : path);
  // Judged first without the lock (reading only): most calls leave a message, and then the
  // store is not locked against the next call at all.
  bool any = false;
  for (const FiledMessage& m : filed) {
    std::optional<double> voice = voice_seconds_of(h, mailbox_file(dos, m.mailbox, m.name));
    any = any || (voice && *voice < min_seconds);
  }
  if (!any) return out;
  auto lock = lock_store(st, lock_wait_ms);
  // By mailbox, each file by its identity, which renames keep.
  std::map<std::string, std::set<std::string>> keys;
  for (const FiledMessage& m : filed) keys[m.mailbox].insert(m.key);
  std::set<std::string> gone;
  for (const auto& [box, only] : keys) {
    recover(st, box);  // numbers as tidy will report them
    Mailbox before = st.mailbox(box, false);
    std::map<uint16_t, std::string> key_of;
    for (const Message& m : before.messages) key_of[m.number] = m.key;
    for (uint16_t n : tidy(st, box, min_seconds, {}, &only)) gone.insert(key_of[n]);
  }
  for (const FiledMessage& m : filed) {
    if (gone.count(m.key)) out.push_back(m);
  }
  return out;
}

}  // namespace store

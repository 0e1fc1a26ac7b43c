/*
 * Finds the messages one call left in the store by comparing two views of the directories, and
 * reads the console trace to tell them from other calls' messages. A snapshot taken before the
 * call and one taken after go to filed_between, whose list named_in_trace can then narrow to the
 * mailbox and number pairs that filed_in_trace extracts. No state is kept between calls, so the
 * caller holds both snapshots.
 */
#include "line/message_scan.h"

#include <algorithm>
#include <cctype>

#include "codec/voice_header.h"
#include "host/service_files.h"

namespace line {

namespace {

std::string join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

bool is_message_name(const std::string& name) {
  const size_t dot = name.find('.');
  // The length test leaves exactly three characters after the first dot: "17.VOI" has its dot at 2
  // and a size of 6, while "1.voix" fails.
  if (dot == 0 || dot == std::string::npos || name.size() != dot + 4) return false;
  for (size_t i = 0; i < dot; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(name[i]))) return false;
  }
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext == "voi";
}

StoreSnapshot snapshot_store(const std::string& voicedir) {
  StoreSnapshot snap;
  int err = 0;
  for (const host::DirEntry& box : host::list_dir(voicedir, &err)) {
    if (!box.directory) continue;
    const std::string boxdir = join(voicedir, box.name);
    for (const host::DirEntry& f : host::list_dir(boxdir, &err)) {
      if (!f.regular || !is_message_name(f.name)) continue;
      // filed_between looks files up by this path, so both must build it with join from the same
      // voicedir spelling.
      snap.files[join(boxdir, f.name)] = {f.inode, f.mtime_ns, f.size};
    }
  }
  return snap;
}

std::vector<std::pair<std::string, std::string>> filed_in_trace(const std::string& console) {
  static constexpr std::string_view kSorting = "MERVO: Sorting ";
  std::vector<std::pair<std::string, std::string>> out;
  bool in_run = false;  // the line before was a Sorting line
  size_t at = 0;
  while (at < console.size()) {
    size_t end = console.find_first_of("\r\n", at);
    if (end == std::string::npos) end = console.size();
    const std::string_view line(console.data() + at, end - at);
    at = end + 1;
    // A CR LF pair yields an empty piece between its two characters, which must not count as a
    // line.
    if (line.empty()) continue;
    const size_t k = line.find(kSorting);
    if (k == std::string_view::npos) {
      // Only another MERVO message ends a run; modem replies between two attempts leave it open.
      if (line.find("MERVO: ") != std::string_view::npos) in_run = false;
      continue;
    }
    // ...\<mailbox>\<n>.VOI.
    std::string_view name = line.substr(k + kSorting.size());
    if (name.size() > 5 && name.substr(name.size() - 5) == ".VOI.") name.remove_suffix(5);
    const size_t b = name.find_last_of("\\/");
    // With b at 0, b - 1 would wrap around and the next search would cover the whole string.
    if (b == std::string_view::npos || b == 0) continue;
    const size_t a = name.find_last_of("\\/", b - 1);
    std::pair<std::string, std::string> filed{
        std::string(name.substr(a == std::string_view::npos ? 0 : a + 1,
                                b - (a == std::string_view::npos ? 0 : a + 1))),
        std::string(name.substr(b + 1))};
    // Sorting lines for 333\0 and then 333\1 leave just ("333", "1"), while a following 12\0 is
    // added as a new entry.
    if (in_run && !out.empty() && out.back().first == filed.first) {
      out.back() = filed;  // the number before was taken: this one is the attempt that counts
    } else {
      out.push_back(filed);
    }
    in_run = true;
  }
  return out;
}

std::vector<FiledMessage> named_in_trace(const std::vector<FiledMessage>& found,
                                         const std::string& console) {
  const auto named = filed_in_trace(console);
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  std::vector<FiledMessage> out;
  for (const FiledMessage& m : found) {
    const std::string number = m.name.substr(0, m.name.find('.'));
    for (const auto& [box, n] : named) {
      // Mailboxes match in any case, but numbers match as text, so "04" is not "4".
      if (lower(box) == lower(m.mailbox) && n == number) {
        out.push_back(m);
        break;
      }
    }
  }
  return out;
}

double voice_seconds(int64_t size, uint8_t compression) {
  const auto c = codec::compression_for_byte(compression);
  // Without the size test, a file shorter than its header would get a negative length. With
  // compression 2, 18016 bytes less the 16 of the header at 3600 a second give 5 seconds.
  if (!c || size <= static_cast<int64_t>(codec::kVoiceHeaderSize)) return 0;
  return static_cast<double>(size - static_cast<int64_t>(codec::kVoiceHeaderSize)) / c->rate;
}

std::vector<FiledMessage> filed_between(const std::string& voicedir, const StoreSnapshot& before,
                                        const StoreSnapshot& after) {
  std::vector<FiledMessage> out;
  int err = 0;
  for (const host::DirEntry& box : host::list_dir(voicedir, &err)) {
    if (!box.directory) continue;
    const std::string boxdir = join(voicedir, box.name);
    for (const host::DirEntry& f : host::list_dir(boxdir, &err)) {
      const std::string path = join(boxdir, f.name);
      auto now = after.files.find(path);
      // This also drops names that are no messages, since a snapshot holds none, and files that
      // appeared after it was taken.
      if (now == after.files.end()) continue;
      auto was = before.files.find(path);
      if (was != before.files.end() && was->second.inode == now->second.inode &&
          was->second.mtime_ns == now->second.mtime_ns && was->second.size == now->second.size) {
        continue;
      }
      FiledMessage m;
      m.mailbox = box.name;
      m.file = path;
      m.name = f.name;
      m.mtime_ns = f.mtime_ns;
      uint8_t head[codec::kVoiceHeaderSize];
      // A file whose header can't be read in full is still reported, with seconds left at 0.
      if (host::read_head(path, head, sizeof head) == sizeof head) {
        m.seconds = voice_seconds(f.size, head[codec::kCompressionByteOffset]);
      }
      out.push_back(m);
    }
  }
  // Directory order is arbitrary, so equal times fall back to the path to keep the result
  // repeatable.
  std::sort(out.begin(), out.end(), [](const FiledMessage& a, const FiledMessage& b) {
    return a.mtime_ns != b.mtime_ns ? a.mtime_ns < b.mtime_ns : a.file < b.file;
  });
  return out;
}

}  // namespace line

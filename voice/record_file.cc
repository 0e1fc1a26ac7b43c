#include "voice/record_file.h"

#include "host/exit.h"
#include "host/places.h"
#include "voice/voice_file.h"

namespace voice {

namespace {

using host::kRecordClosePlace;
using host::kRecordSyncDirPlace;
using host::kRecordSyncPlace;
using host::kRecordWritePlace;

}  // namespace

std::string recording_prefix(std::string_view name) {
  size_t dot = name.find_last_of('.');
  size_t sep = name.find_last_of("\\/");
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) {
    dot = name.size();
  }
  return std::string(name.substr(0, dot)) + "~";
}

std::string recording_suffix(std::string_view name) {
  return std::string(name.substr(recording_prefix(name).size() - 1));
}

std::unique_ptr<host::File> create_recording(host::Host& h, std::string_view name,
                                             host::Place place, std::unique_ptr<host::File>* lock,
                                             std::string* written) {
  host::FileSystem& fs = h.files();
  int err = fs.create_private(recording_prefix(name), recording_suffix(name), lock, written);
  if (err != host::kOk) host::run_error(h.console(), err, place);
  // Written through a descriptor of its own, so that the lock outlasts the recording's close
  // until the call flow has filed it.
  std::unique_ptr<host::File> file;
  err = fs.open(*written, host::OpenMode::kReadWrite, &file);
  if (err != host::kOk) host::run_error(h.console(), err, place);
  return file;
}

RecordFile::RecordFile(host::Host& h, std::unique_ptr<host::File> file, std::string_view name,
                       uint8_t* voicebuffer)
    : host_(h),
      file_(std::move(file)),
      name_(name),
      buffer_(voicebuffer),
      fill_(codec::kVoiceHeaderSize) {}

void RecordFile::append(uint8_t c) {
  if (fill_ == kBlockSize) {
    write(kBlockSize);
    fill_ = 0;
  }
  buffer_[fill_++] = c;
}

RecordFile::~RecordFile() {
  if (finished_) return;
  size_t put = 0;
  if (fill_ > 0) file_->write(buffer_, fill_, &put);
  file_->sync();
  file_->close();
}

void RecordFile::finish() {
  finished_ = true;
  if (fill_ > 0) --fill_;
  finish_whole();
}

void RecordFile::finish_whole() {
  if (fill_ > 0) write(fill_);
  fill_ = 0;
  if (int err = file_->sync()) host::run_error(host_.console(), err, kRecordSyncPlace);
  if (int err = file_->close()) host::run_error(host_.console(), err, kRecordClosePlace);
  if (int err = host_.files().sync_dir(name_)) {
    host::run_error(host_.console(), err, kRecordSyncDirPlace);
  }
}

void RecordFile::write(size_t n) {
  size_t put = 0;  // short on a full disk: the file then ends short, and recording goes on
  if (int err = file_->write(buffer_, n, &put)) {
    host::run_error(host_.console(), err, kRecordWritePlace);
  }
}

}  // namespace voice

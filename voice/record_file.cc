#include "voice/record_file.h"

#include "host/exit.h"
#include "host/places.h"
#include "store/mailbox_dir.h"
#include "store/recording_name.h"
#include "voice/voice_file.h"

namespace voice {

namespace {

using host::kRecordClosePlace;
using host::kRecordSyncDirPlace;
using host::kRecordSyncPlace;
using host::kRecordWritePlace;

}  // namespace

std::unique_ptr<host::File> create_recording(host::Host& h, std::string_view name,
                                             host::Place place, std::unique_ptr<host::File>* lock,
                                             std::string* written) {
  host::FileSystem& fs = h.files();
  // Never into a mailbox that a symbolic link stands for: as if it were not there.
  if (store::linked_mailbox(fs, store::directory_of(name))) {
    host::run_error(h.console(), host::kPathNotFound, place);
  }
  int err = fs.create_private(store::recording_prefix(name), store::recording_suffix(name), lock,
                              written);
  if (err != host::kOk) host::run_error(h.console(), err, place);
  // A recording replaces whatever file of its name there was: an unfiled recording of an
  // earlier call is no message once a new one is being made. (A directory or a read-only file
  // stays; the recording goes on.)
  fs.remove(name);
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

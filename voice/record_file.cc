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

void RecordFile::finish() {
  if (fill_ > 0) --fill_;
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

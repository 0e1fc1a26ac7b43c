// A buffer for a whole recording: a fixed number of samples or bytes, not cleared when made.
//
// Converting a long recording is mostly moving memory, and on a virtual machine the first touch
// of each fresh page of memory costs several microseconds: for a ten-minute recording that is
// more than the coding itself. A large buffer is therefore mapped on its own, aligned to 2 MB,
// and offered to the kernel for transparent huge pages, so that one fault brings in 2 MB
// instead of 4 KB. Where the kernel gives no huge pages (they are switched off, or memory is
// fragmented), the small pages are touched by a few threads at once before use. The contents
// are left as they come (every element is written before it is read).
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace codec {

template <typename T>
class BigBuffer {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  explicit BigBuffer(size_t size) : size_(size) {
    if (size > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
    const size_t bytes = size * sizeof(T);
    if (bytes < kMapFrom) {
      small_.reset(new T[size]);
      data_ = small_.get();
      return;
    }
    // Whole huge pages, and room to align the start to one.
    maplength_ = (bytes + kHuge - 1) / kHuge * kHuge + kHuge;
    void* m = mmap(nullptr, maplength_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    map_ = static_cast<char*>(m);
    char* aligned = reinterpret_cast<char*>((reinterpret_cast<uintptr_t>(map_) + kHuge - 1) &
                                            ~uintptr_t{kHuge - 1});
    data_ = reinterpret_cast<T*>(aligned);
    madvise(map_, maplength_, MADV_HUGEPAGE);
    touch(aligned, bytes);
  }
  ~BigBuffer() {
    if (map_ != nullptr) munmap(map_, maplength_);
  }
  BigBuffer(BigBuffer&& o) noexcept
      : small_(std::move(o.small_)),
        map_(std::exchange(o.map_, nullptr)),
        maplength_(std::exchange(o.maplength_, 0)),
        data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)) {}
  BigBuffer& operator=(BigBuffer&& o) noexcept {
    if (this != &o) {
      if (map_ != nullptr) munmap(map_, maplength_);
      small_ = std::move(o.small_);
      map_ = std::exchange(o.map_, nullptr);
      maplength_ = std::exchange(o.maplength_, 0);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  BigBuffer(const BigBuffer&) = delete;
  BigBuffer& operator=(const BigBuffer&) = delete;

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<T> span() { return {data_, size_}; }
  std::span<const T> span() const { return {data_, size_}; }
  // Keeps the first `size` elements.
  void shrink(size_t size) { size_ = std::min(size, size_); }

 private:
  static constexpr size_t kPage = 4096;
  static constexpr size_t kHuge = size_t{2} << 20;
  static constexpr size_t kMapFrom = size_t{1} << 20;

  // Brings in the pages of `bytes` bytes at `p`, which starts on a huge page boundary.
  static void touch(char* p, size_t bytes) {
    p[0] = 0;
    // The first fault tells whether huge pages are given: then the next small page is
    // already there, and one touch per 2 MB brings in the rest.
    unsigned char resident = 0;
    if (bytes > kPage && mincore(p + kPage, kPage, &resident) == 0 && (resident & 1)) {
      for (size_t i = kHuge; i < bytes; i += kHuge) p[i] = 0;
      return;
    }
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<std::thread> workers;
    for (size_t k = 1; k < threads; ++k) {
      workers.emplace_back([p, bytes, k, threads] { touchrange(p, bytes, k, threads); });
    }
    touchrange(p, bytes, 0, threads);
    for (std::thread& t : workers) t.join();
  }
  static void touchrange(char* p, size_t bytes, size_t k, size_t parts) {
    for (size_t i = bytes * k / parts / kPage * kPage; i < bytes * (k + 1) / parts; i += kPage) {
      p[i] = 0;
    }
  }

  std::unique_ptr<T[]> small_;
  char* map_ = nullptr;
  size_t maplength_ = 0;
  T* data_ = nullptr;
  size_t size_;
};

}  // namespace codec

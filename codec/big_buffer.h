// A buffer for a whole recording: a fixed number of samples or bytes, not cleared when made.
//
// Converting a long recording is mostly moving memory, and on a virtual machine the first touch
// of each fresh page of memory costs several microseconds: for a ten-minute recording that is
// more than the coding itself. A large buffer therefore has its pages touched by a few threads
// at once before use, and its contents are left as they come (every element is written before
// it is read).
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <span>
#include <thread>
#include <vector>

namespace codec {

template <typename T>
class BigBuffer {
 public:
  explicit BigBuffer(size_t size) : data_(new T[size]), size_(size) { touch(); }

  T* data() { return data_.get(); }
  const T* data() const { return data_.get(); }
  size_t size() const { return size_; }
  std::span<T> span() { return {data_.get(), size_}; }
  std::span<const T> span() const { return {data_.get(), size_}; }
  // Keeps the first `size` elements.
  void shrink(size_t size) { size_ = std::min(size, size_); }

 private:
  void touch() {
    constexpr size_t kPage = 4096;
    constexpr size_t kParallelFrom = size_t{1} << 20;
    const size_t bytes = size_ * sizeof(T);
    if (bytes < kParallelFrom) return;
    char* p = reinterpret_cast<char*>(data_.get());
    const size_t threads = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 4);
    std::vector<std::thread> workers;
    for (size_t k = 0; k < threads; ++k) {
      workers.emplace_back([p, bytes, k, threads] {
        for (size_t i = bytes * k / threads / kPage * kPage; i < bytes * (k + 1) / threads;
             i += kPage) {
          p[i] = 0;
        }
      });
    }
    for (std::thread& t : workers) t.join();
  }

  std::unique_ptr<T[]> data_;
  size_t size_;
};

}  // namespace codec

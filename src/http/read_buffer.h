#pragma once

#include <algorithm>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

namespace ferrobin {

// Bytes read from the connection and not yet used. Holds no storage while the connection is
// idle, so that an idle keep-alive connection costs little memory.
class ReadBuffer {
 public:
  std::string_view view() const { return {data_.get() + begin_, end_ - begin_}; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Room for at least `min_free` bytes, growing up to `max_total` buffered bytes in all.
  std::span<char> prepare(size_t min_free, size_t max_total) {
    if (begin_ > 0 && cap_ - end_ < min_free) {
      std::memmove(data_.get(), data_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (cap_ - end_ < min_free) {
      size_t want = std::max(cap_ * 2, end_ + min_free);
      want = std::min(want, std::max(max_total, end_ + min_free));
      auto bigger = std::make_unique<char[]>(want);
      if (end_) std::memcpy(bigger.get(), data_.get(), end_);
      data_ = std::move(bigger);
      cap_ = want;
    }
    return {data_.get() + end_, cap_ - end_};
  }
  void commit(size_t n) { end_ += n; }
  void releaseIfEmpty() {
    if (size() == 0) {
      data_.reset();
      cap_ = begin_ = end_ = 0;
    }
  }

 private:
  std::unique_ptr<char[]> data_;
  size_t cap_ = 0, begin_ = 0, end_ = 0;
};

}  // namespace ferrobin

#pragma once

// What a put shows on the terminal: the progress bar and the lines written over it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace ferrobin::cli {

using Clock = std::chrono::steady_clock;

// "512 B", "1.5 MiB": binary units, one decimal past bytes.
std::string humanBytes(double bytes);

// Writes a line on standard error, over the progress bar's line when there is one.
void note(const std::string& line);

// Shows bytes done, rate, time left and parts done on a terminal, several times a second, cut to
// the terminal's width (read at each drawing: a resized terminal gets a fitting line within a
// fifth of a second). Parts stored before this run count as done, but not in the rate.
class Progress {
 public:
  Progress(uint64_t total, int parts, bool enabled, uint64_t already = 0, int already_parts = 0)
      : total_(total), parts_(parts), enabled_(enabled), already_(already), start_(Clock::now()) {
    parts_done = already_parts;
    if (enabled_) thread_ = std::thread([this] { loop(); });
  }
  ~Progress() { stop(); }
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stopped_) return;
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
    if (enabled_) {
      draw();
      std::fputc('\n', stderr);
    }
  }
  std::atomic<uint64_t> sent{0};  // bytes sent in this run
  std::atomic<int> parts_done{0};
  double seconds() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!cv_.wait_for(lock, std::chrono::milliseconds(200), [this] { return stopped_; })) draw();
  }
  void draw();
  uint64_t total_;
  int parts_;
  bool enabled_;
  uint64_t already_;
  Clock::time_point start_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace ferrobin::cli

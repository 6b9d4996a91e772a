#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

namespace ferrobin::cli {

struct HttpResult {
  long status = 0;  // 0 when the request never got an answer
  std::string body;
  std::string network_error;  // set when status is 0
  bool refused = false;       // status 0: no connection could be made (nothing was sent)
  bool stalled = false;       // status 0: no byte moved for the stall time-out
};

// One libcurl easy handle; use one per thread.
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  // A transfer in which no byte moves for this many seconds is given up as stalled (0: never).
  void setStallTimeout(long seconds) { stall_seconds_ = seconds; }
  // A transfer under way is given up (a network error) once `*cancel` is true.
  void setCancel(const std::atomic<bool>* cancel) { cancel_ = cancel; }

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  HttpResult get(const std::string& url);
  HttpResult post(const std::string& url, const std::string& body);
  // PUTs `length` bytes of the open file `fd` from `offset`, streamed; `sent` grows as bytes go.
  HttpResult putFile(const std::string& url, int fd, off_t offset, uint64_t length,
                     std::atomic<uint64_t>* sent);
  // PUTs `length` bytes from memory; `sent` grows as bytes go.
  HttpResult putData(const std::string& url, const char* data, uint64_t length,
                     std::atomic<uint64_t>* sent);

  struct BodySource;

 private:
  HttpResult put(const std::string& url, BodySource& source);
  HttpResult perform(const std::string& url);
  void* curl_;
  long stall_seconds_ = 0;
  const std::atomic<bool>* cancel_ = nullptr;
};

}  // namespace ferrobin::cli

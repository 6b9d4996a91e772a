// The request logger's own cost: a line built and written to /dev/null.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "http/client_address.h"
#include "http/request_log.h"

using namespace ferrobin;

static void BM_RequestLogLine(benchmark::State& state) {
  // Opened once, outside the loop: each iteration pays for the write call but not for the open or
  // for a disk.
  int fd = ::open("/dev/null", O_WRONLY);
  TrustedProxies none;
  std::vector<HeaderField> headers = {{"Host", "localhost"}, {"User-Agent", "wrk"}};
  for (auto _ : state) {
    RequestLogEntry e;
    // The clock is read in each iteration, so its cost is part of the figure.
    e.end = std::time(nullptr);
    e.status = 200;
    e.latency = std::chrono::nanoseconds(123456);
    std::string client = clientAddress("127.0.0.1:54321", headers, none);
    e.client = client;
    e.method = "PUT";
    e.path = "/upload";
    // Percent-encoded as a client sends it; the options part decodes to {"Key":"photos/cat.jpg"}.
    e.raw_query =
        "signature=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"
        "&options=%7B%22Key%22%3A%22photos%2Fcat.jpg%22%7D";
    std::string line = formatRequestLogLine(e, false);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  ::close(fd);
}
BENCHMARK(BM_RequestLogLine);

BENCHMARK_MAIN();

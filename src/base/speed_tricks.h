#pragma once

// The shortcuts on the hot paths that earned their place with a benchmark figure, in one place.
// Each can be switched off at start, for benchmarks to show what it gains: the environment
// variable FERROBIN_PLAIN lists the ones to switch off, comma-separated ("idle-read",
// "thread-caches", "log-batch"), or "all". bench/tricks.sh measures each.
//
// - idle-read: the wait for a kept-alive connection's next request skips the read attempt that
//   nearly always fails (http/read_socket.h). Health and small PUTs.
// - thread-caches: per-thread buffers and once-a-second texts (the request-log line and time,
//   the Date header, the health answer, the head parser's line list, the client address of
//   recent peers, the process log's time, the upload directory's absolute paths). Health and
//   small PUTs.
// - log-batch: the request-log lines of the requests an I/O thread finishes in one turn of its
//   event loop go out in one write (base/process_log.h). Health and small PUTs.
namespace ferrobin {

struct SpeedTricks {
  bool idle_read = true;
  bool thread_caches = true;
  bool log_batch = true;
};

// The tricks in force, read from the environment on first use.
const SpeedTricks& speedTricks();

}  // namespace ferrobin

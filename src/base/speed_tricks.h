#pragma once

// The shortcuts on the hot paths that earned their place with a benchmark figure, in one place.
// Each can be switched off at start, for benchmarks to show what it gains: the environment
// variable FERROBIN_PLAIN lists the ones to switch off, comma-separated ("idle-read",
// "thread-caches", "log-batch"), or "all". bench/tricks.sh measures each; the figures below are
// its run on the 2-core development machine (2026-12-17, wrk with 64 connections, 6 alternating
// rounds of 3 s; "with / without" throughput, and the CPU per 1000 requests without it).
//
// - idle-read: the wait for a kept-alive connection's next request skips the read attempt that
//   nearly always fails (http/read_socket.h). GET /health 1.14x (CPU +16% without); 4 KiB PUTs
//   0.99x, within the noise (the disk is their limit).
// - thread-caches: per-thread buffers and once-a-second texts (the request-log line and time,
//   the Date header, the health answer, the head parser's line list, the client address of
//   recent peers, the process log's time, the upload directory's absolute paths). GET /health
//   1.23x (CPU +30% without); 4 KiB PUTs 1.10x (CPU +10% without).
// - log-batch: the request-log lines of the requests an I/O thread finishes in one turn of its
//   event loop go out in one write (base/process_log.h). GET /health 1.11x (CPU +15% without);
//   4 KiB PUTs 1.01x.
// - streamed-writes: a large kept file is written through the page cache as a stream (its
//   writing out started window by window, each window dropped from the cache once on the disk;
//   store/pending_file.h) rather than past the cache with direct writes. bench/upload-large.sh
//   measures both, with the cache warm and cold.
namespace ferrobin {

struct SpeedTricks {
  bool idle_read = true;
  bool thread_caches = true;
  bool log_batch = true;
  bool streamed_writes = true;
};

// The tricks in force, read from the environment on first use.
const SpeedTricks& speedTricks();

}  // namespace ferrobin

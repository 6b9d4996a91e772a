// The checksums' cost per byte on one core: the CRC-32C (ISA-L), against the SHA-256 it replaces
// as the client's default, the CRC-64/NVME (our own tables), and the composition of two CRCs
// that spares a merge its second read.
#include <benchmark/benchmark.h>

#include <string>

#include "base/crc32c.h"
#include "base/crc64nvme.h"
#include "base/sha256.h"

using namespace ferrobin;

namespace {

const std::string kBuffer(1 << 20, 'x');  // a body buffer's size

void BM_Crc32c1M(benchmark::State& state) {
  uint32_t crc = 0;
  for (auto _ : state) benchmark::DoNotOptimize(crc = crc32c(kBuffer.data(), kBuffer.size(), crc));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBuffer.size()));
}
BENCHMARK(BM_Crc32c1M);

void BM_Crc64Nvme1M(benchmark::State& state) {
  uint64_t crc = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(crc = crc64nvme(kBuffer.data(), kBuffer.size(), crc));
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBuffer.size()));
}
BENCHMARK(BM_Crc64Nvme1M);

void BM_Sha2561M(benchmark::State& state) {
  Sha256 digest;
  for (auto _ : state) digest.update(kBuffer.data(), kBuffer.size());
  benchmark::DoNotOptimize(digest.finishHex());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBuffer.size()));
}
BENCHMARK(BM_Sha2561M);

// Appending a 64 MiB part's CRC to a file's: what a merge pays per part instead of reading it.
void BM_Crc32cCombine64M(benchmark::State& state) {
  uint32_t crc = 1;
  for (auto _ : state) benchmark::DoNotOptimize(crc = crc32cCombine(crc, 0x12345678, 64 << 20));
}
BENCHMARK(BM_Crc32cCombine64M);

}  // namespace

BENCHMARK_MAIN();

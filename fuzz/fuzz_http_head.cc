// Request heads and chunked bodies as they arrive from the network, in pieces of any size. The
// first input byte picks the piece sizes; the rest is the stream.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http_request.h"

namespace {

// The head end found while the stream arrives piece by piece, as the connection scans it.
size_t scanInPieces(std::string_view stream, size_t piece) {
  size_t scanned = 0;
  for (size_t have = 0; have < stream.size();) {
    have = std::min(stream.size(), have + piece);
    size_t end = ferrobin::findHeadEnd(stream.substr(0, have), scanned);
    if (end) return end;
    scanned = have;
  }
  return 0;
}

struct Decoded {
  std::string body;
  bool failed = false;
  bool done = false;
};

// The chunked body decoded with input pieces of `in_piece` bytes and output room of `out_room`.
Decoded decodeInPieces(std::string_view stream, size_t in_piece, size_t out_room) {
  ferrobin::ChunkedDecoder decoder;
  Decoded d;
  std::string pending;
  size_t fed = 0;
  char out[16];
  while (!d.failed && !decoder.done()) {
    if (pending.empty()) {
      if (fed >= stream.size()) break;
      size_t n = std::min(in_piece, stream.size() - fed);
      pending.assign(stream.substr(fed, n));
      fed += n;
    }
    auto step = decoder.decode(pending, std::span<char>(out, out_room));
    if (step.consumed > pending.size() || step.produced > out_room) __builtin_trap();
    if (step.consumed == 0 && step.produced == 0 && !step.failed && !decoder.done()) {
      // Needs more input than this piece holds: add the next piece.
      if (fed >= stream.size()) break;
      size_t n = std::min(in_piece, stream.size() - fed);
      pending.append(stream.substr(fed, n));
      fed += n;
      continue;
    }
    d.body.append(out, step.produced);
    d.failed = step.failed;
    pending.erase(0, step.consumed);
  }
  d.done = decoder.done();
  return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t piece = 1 + data[0] % 13;
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  size_t whole = ferrobin::findHeadEnd(stream, 0);
  if (whole > stream.size()) __builtin_trap();
  if (scanInPieces(stream, piece) != whole) __builtin_trap();
  if (!whole) return 0;

  ferrobin::RequestHead head;
  ferrobin::HeadRefusal refusal;
  if (!ferrobin::parseRequestHead(stream.substr(0, whole), head, refusal)) {
    if (refusal.status != 400 && refusal.status != 417 && refusal.status != 505) __builtin_trap();
    return 0;
  }
  if (head.method.empty() || head.path.empty()) __builtin_trap();
  // A head taken has no bare LF: every line ends in CRLF.
  for (size_t i = 0; i < whole; ++i) {
    if (stream[i] == '\n' && (i == 0 || stream[i - 1] != '\r')) __builtin_trap();
  }
  if (head.body_kind != ferrobin::BodyKind::kChunked) return 0;

  // However the body is cut, the decoder reaches the same bytes and the same verdict.
  std::string_view body = stream.substr(whole);
  Decoded a = decodeInPieces(body, body.size() + 1, 16);
  Decoded b = decodeInPieces(body, piece, 1 + piece % 7);
  if (a.failed != b.failed || a.done != b.done) __builtin_trap();
  if (!a.failed && a.body != b.body) __builtin_trap();
  return 0;
}

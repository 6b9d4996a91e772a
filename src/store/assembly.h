#pragma once

// Parted uploads joined as their parts arrive. Once part 1 is stored, each following part is
// appended, behind the request, to a private assembly file in the upload's chunk directory, as
// long as the parts keep coming in order (1, 2, 3, ...). A completion then finds most of the
// merge done: it takes the assembly over, checks that every part in it is still the very file
// that was appended, and only appends what is missing. The parts stay where they are until the
// merge succeeds; the assembly only ever saves work, and anything it cannot vouch for is merged
// as if it were not there. Each process keeps its own assembly and what it holds in memory.
//
// Parts sent at once (several streams, out of order) are placed instead, where the client says
// how large the whole file is: clients cut a file into parts of one length but the last, so a
// part's place is known before its body, and its bytes are written there as they are stored,
// beside its part file. A completion then finds each part in its place, with nothing left to copy
// however the parts arrived; a guess that proves wrong costs only the copy it would have saved.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/sha256.h"
#include "store/body_store.h"
#include "store/chunk_area.h"
#include "store/pending_file.h"

namespace ferrobin {

// Part `number` was stored in the chunk directory `chunk_dir`: extends the upload's assembly on
// the background pool, and starts it over from that part if the assembly holds another file of
// that number (sent again). Once a part came `with_digest`, the assembly's SHA-256 is taken as it
// grows, so that a completion checking the whole file's need not read it all again. Returns at
// once.
void assembleInBackground(const std::string& chunk_dir, int64_t number, bool with_digest = false);

// Part `number` of `length` bytes, of a file of `whole` bytes, is being stored in the chunk
// directory `chunk_dir`: the copy that writes its bytes into their place in the upload's assembly
// too, for the store (BodyTarget::copy). The place is taken from the parts of the upload seen so
// far (their common length) when the first bytes come; nothing is written when none fits the
// whole, or once the upload is completed, aborted or removed. From the first placement on, the
// upload's parts are no longer appended in order.
std::unique_ptr<BodyCopy> placePart(const std::string& chunk_dir, int64_t number, uint64_t length,
                                    uint64_t whole);

// An assembly taken over by a completion: the file at `path` whose first `bytes` bytes hold the
// first `parts` parts, and the digest of those bytes when it was taken. `holds` tells, for each of
// the claim's parts, whether the file holds it in its place (after the parts before it); placed
// parts may follow one it lacks.
struct TakenAssembly {
  std::string path;
  size_t parts = 0;
  uint64_t bytes = 0;
  std::optional<Sha256> digest;
  std::vector<bool> holds;
};

// Ends the background work on the upload that was in `chunk_dir` and is now claimed at
// `claimed` (it waits for a part being appended), and hands over its assembly as far as it
// matches `parts` (the claim's parts, by part number): each part in it must still be the same
// file (device, inode, size and modification time). Nothing when no part matches.
std::optional<TakenAssembly> takeAssembly(const std::string& chunk_dir, const std::string& claimed,
                                          const std::vector<StoredPart>& parts);

// Forgets the uploads in `chunk_dir` and in directories below it (removed by an abort or the
// cleaner); their assembly files go with their directories.
void forgetAssemblies(const std::string& chunk_dir);

// Waits until no assembly is being extended: tests use it to see the background work done.
void waitForAssemblies();

}  // namespace ferrobin

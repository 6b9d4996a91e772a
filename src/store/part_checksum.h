#pragma once

// Each part's CRC-32C, taken while the part is stored, is kept with the part file as an
// extended attribute, so that a merge checking the whole file's CRC composes it from the parts'
// without reading them: after a restart too, and on every instance sharing the upload directory.
// A part without it (a file system without extended attributes) is read.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/chunk_area.h"
#include "store/pending_file.h"

namespace ferrobin {

// Keeps `crc`, the CRC-32C of the `size` bytes of the part written to `file`, once they are all
// written: with the size and the modification time, so that a part changed in place afterwards
// shows as one without a CRC.
void keepPartCrc32c(PendingFile& file, uint32_t crc, uint64_t size);

// The CRC-32C kept with the part file `part` (as listed) in `chunk_dir`, when it is there and
// the part still has the size and modification time it was kept for.
std::optional<uint32_t> keptPartCrc32c(const std::string& chunk_dir, const StoredPart& part);

// The CRC-32C of the parts one after another, composed from the CRCs kept with them; a part
// without one is read.
[[nodiscard]] Result<uint32_t> partsCrc32c(const std::string& chunk_dir,
                                           const std::vector<StoredPart>& parts);

}  // namespace ferrobin

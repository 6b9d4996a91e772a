#pragma once

// A parted upload begun ahead of its first part (as S3 clients begin one) has a record in its
// chunk directory: the key it was begun for and the options it was begun with. The directory
// then stands for the upload before any part arrives; it is claimed, merged, aborted and cleaned
// like any other. Uploads begun by a first part have none.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace ferrobin {

struct UploadRecord {
  std::string key;
  std::string checksum_algorithm = {};  // as the client named it ("CRC32C"), or empty
  std::string checksum_type = {};       // "FULL_OBJECT" or "COMPOSITE", or empty
  int64_t initiated = 0;                // Unix seconds
  std::string metadata = {};            // the object's metadata ("name:value\n" each)
};

// Makes the chunk directory `chunk_dir` (with its parents) and writes `record` into it, on stable
// storage before it returns when `durable`. An error of kind EEXIST when the directory is there
// already.
[[nodiscard]] Result<void> beginRecordedUpload(const std::string& chunk_dir,
                                               const UploadRecord& record, bool durable);

// The record in the chunk directory `chunk_dir`; none when there is no such upload or it has none.
std::optional<UploadRecord> readUploadRecord(const std::string& chunk_dir);

// An upload with a record, by its id (its chunk directory's name in the area).
struct RecordedUpload {
  std::string id;
  UploadRecord record;
};

// The uploads with a record directly inside the chunk area `area`, in no particular order.
std::vector<RecordedUpload> listRecordedUploads(const std::string& area);

// Whether the chunk-directory entry `name` is an upload record.
bool isUploadRecordName(std::string_view name);

}  // namespace ferrobin

#pragma once

#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "support/temp_dir.h"

namespace ferrobin::testing {

// A small XFS on a loop device, with or without shared blocks (reflink), where this machine
// allows mounting one (root, xfsprogs, loop devices).
class LoopXfs {
 public:
  explicit LoopXfs(bool reflink = true) {
    if (::geteuid() != 0) return;
    const std::string image = dir_ / "fs.img";
    const std::string command =
        "truncate -s 320M " + image + " && mkfs.xfs -q -m reflink=" + (reflink ? "1 " : "0 ") +
        image + " && mkdir -p " + mount_ + " && mount -o loop " + image + " " + mount_;
    mounted_ = std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~LoopXfs() {
    if (mounted_) std::system(("umount " + mount_ + " >/dev/null 2>&1").c_str());
  }
  LoopXfs(const LoopXfs&) = delete;
  LoopXfs& operator=(const LoopXfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& path() const { return mount_; }
  std::string operator/(const std::string& rel) const { return mount_ + "/" + rel; }
  uint64_t freeBytes() const {
    struct statvfs st;
    ::statvfs(mount_.c_str(), &st);
    return static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  }

 private:
  TempDir dir_;
  std::string mount_ = dir_ / "mnt";
  bool mounted_ = false;
};

}  // namespace ferrobin::testing

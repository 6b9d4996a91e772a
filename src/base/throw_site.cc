// Every throw on a thread first records the return addresses of its stack (no names: those are
// looked up only when a crash report is written), so that a report can show where a failure
// was thrown rather than where it was caught. The program's own throws go through this
// definition of the C++ runtime's throw entry, which then calls the runtime's own.
#include "base/throw_site.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>

#include <typeinfo>

namespace ferrobin {
namespace {

constexpr int kMostFrames = 64;

struct LastThrow {
  const void* thrown = nullptr;
  void* frames[kMostFrames];
  int count = 0;
};

thread_local LastThrow last_throw;

}  // namespace

std::vector<void*> throwSite(const void* thrown) {
  if (thrown == nullptr || thrown != last_throw.thrown) return {};
  // The first two frames are the record's own (this entry and the runtime's throw).
  const int skip = last_throw.count > 2 ? 2 : 0;
  // (A braced list here would hold the two pointers, not the frames between them.)
  std::vector<void*> frames(last_throw.frames + skip, last_throw.frames + last_throw.count);
  return frames;
}

}  // namespace ferrobin

namespace __cxxabiv1 {

extern "C" void __cxa_throw(void* thrown, std::type_info* type, void (*destroy)(void*)) {
  using Throw = void (*)(void*, std::type_info*, void (*)(void*));
  static const Throw next = reinterpret_cast<Throw>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  ferrobin::last_throw.count = ::backtrace(ferrobin::last_throw.frames, ferrobin::kMostFrames);
  ferrobin::last_throw.thrown = thrown;
  next(thrown, type, destroy);
  __builtin_unreachable();
}

}  // namespace __cxxabiv1

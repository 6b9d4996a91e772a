#pragma once

#include <vector>

namespace ferrobin {

// The return addresses of the stack that threw `thrown` (an exception object, as a handler
// catching it by reference sees it), when it was the last exception this thread threw; empty
// otherwise (thrown on another thread, or by code that throws without the usual entry, or
// rethrown from a stored exception after another throw).
std::vector<void*> throwSite(const void* thrown);

}  // namespace ferrobin

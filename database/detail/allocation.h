// Not part of the public API: the allocator seam through which values take raw memory,
// so that the tests can make an allocation fail.
#pragma once

#include <cstddef>

namespace dbframe::detail {

using AllocateFn = void* (*)(std::size_t);

// The allocator TDBBlob copies into; std::malloc unless a test replaced it.
extern AllocateFn blobAllocate;

}  // namespace dbframe::detail

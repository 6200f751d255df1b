// Owned and borrowed bytes of the binary value.
#include "database/blob.h"

#include <cstdlib>
#include <cstring>

#include "database/detail/allocation.h"
#include "database/detail/recycling_allocator.h"

namespace dbframe {

namespace detail {
AllocateFn blobAllocate = &std::malloc;
}  // namespace detail

TDBBlob::~TDBBlob() {
  TDBBlob::clear();
}

Ref<TDBBlob> TDBBlob::Set(const void* value, int32_t size, int32_t copy) {
  // A program that binds a new blob for every row drops one for every row too.
  auto b = std::allocate_shared<TDBBlob>(detail::RecyclingAllocator<TDBBlob>());
  b->setBlob(value, size, copy);
  return b;
}

int32_t TDBBlob::clear() {
  if (value != nullptr) {
    if (ownsHeap()) std::free(const_cast<void*>(value));
    value = nullptr;
  }
  _owner = 0;
  capacity_ = 0;
  _isNull = 1;
  return 0;
}

int32_t TDBBlob::setBlob(const void* v, int32_t s, int32_t copy) {
  if (copy != 0 && s > 0 && v != nullptr && _owner == 1 && value != nullptr &&
      static_cast<std::size_t>(s) <= capacity_) {
    // The copy it already owns has room: refilling it frees and allocates nothing, which
    // is what a result set reading one blob per row relies on. v may point into it.
    std::memmove(const_cast<void*>(value), v, static_cast<std::size_t>(s));
    _size = s;
    _isNull = 0;
    return 0;
  }
  if (copy != 0 && s > 0 && v != nullptr && static_cast<std::size_t>(s) <= kInlineBytes) {
    // v may point into the heap copy this replaces (smaller than s, or the branch above
    // had refilled it): copied before that is freed.
    std::memmove(inline_, v, static_cast<std::size_t>(s));
    if (ownsHeap()) std::free(const_cast<void*>(value));
    value = inline_;
    _owner = 1;
    capacity_ = kInlineBytes;
  } else if (copy != 0 && s > 0) {
    // Copy before the old bytes are freed: v may point into them.
    void* bytes = v != nullptr ? detail::blobAllocate(static_cast<std::size_t>(s)) : nullptr;
    if (bytes != nullptr) std::memcpy(bytes, v, static_cast<std::size_t>(s));
    clear();
    if (bytes == nullptr) {
      // Nothing to copy from, or no memory to copy into: a blob that claimed s bytes
      // here would hand out a pointer that does not hold them.
      _size = 0;
      return 0;
    }
    value = bytes;
    _owner = 1;
    capacity_ = static_cast<std::size_t>(s);
  } else {
    if (value != nullptr) clear();
    value = v;
    _owner = 0;
  }
  _size = s;
  _isNull = 0;
  return 0;
}

}  // namespace dbframe

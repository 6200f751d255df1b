// The binary value: a run of bytes that the value either owns as a copy or borrows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "database/value.h"

namespace dbframe {

// Binary data. A copying set owns its bytes and frees them exactly once (on the next
// set, on clear, or when the value goes); a borrowing set keeps the caller's pointer,
// which must outlive every use of the value. A copy of up to 32 bytes is kept inside
// the value itself, with no allocation.
class TDBBlob : public TDBType {
 public:
  const void* value = nullptr;  // the bytes, owned or borrowed
  int32_t _size = 0;            // byte count given at the last set
  int32_t _owner = 0;           // 1 when value points at a copy this object owns

  TDBBlob() = default;
  ~TDBBlob() override;

  // A new blob set with setBlob(value, size, copy).
  static Ref<TDBBlob> Set(const void* value, int32_t size, int32_t copy);

  int32_t clear() override;
  int32_t kind() const override { return DBTYPE_BLOB; }
  // The owned copy, the borrowed pointer, or null when cleared or never set.
  const void* getBlob() const override { return value; }
  // Copies s bytes from v when copy is non-zero and s > 0; otherwise borrows v.
  // When the copy cannot be made (no memory, or v null with s > 0) the blob is left
  // null, as after clear(). Returns 0.
  int32_t setBlob(const void* v, int32_t s, int32_t copy) override;
  // The byte count of the last set.
  int32_t size() const override { return _size; }
  // setBlob(v, s, 1) without a call when the copy already owned has room for s bytes:
  // a result set refills one blob per row so. Returns 0.
  int32_t refill(const void* v, int32_t s) {
    if (s > 0 && v != nullptr && _owner == 1 && value != nullptr &&
        static_cast<std::size_t>(s) <= capacity_) {
      moveBytes(const_cast<void*>(value), v, static_cast<std::size_t>(s));
      _size = s;
      _isNull = 0;
      return 0;
    }
    return TDBBlob::setBlob(v, s, 1);
  }

 private:
  // Small copies (a key, a hash, a UUID) are what most rows carry: kept here, they cost
  // neither an allocation nor a free.
  static constexpr std::size_t kInlineBytes = 32;

  // memmove of n bytes; up to 32 (a key, a hash, a UUID) as a few loads, all made before
  // the first store so that overlapping bytes move as memmove moves them, without a call.
  static void moveBytes(void* to, const void* from, std::size_t n) {
    auto* out = static_cast<unsigned char*>(to);
    const auto* in = static_cast<const unsigned char*>(from);
    if (n >= 8 && n <= 16) {
      uint64_t head, tail;
      std::memcpy(&head, in, 8);
      std::memcpy(&tail, in + n - 8, 8);
      std::memcpy(out, &head, 8);
      std::memcpy(out + n - 8, &tail, 8);
    } else if (n > 16 && n <= 32) {
      uint64_t a, b, c, d;
      std::memcpy(&a, in, 8);
      std::memcpy(&b, in + 8, 8);
      std::memcpy(&c, in + n - 16, 8);
      std::memcpy(&d, in + n - 8, 8);
      std::memcpy(out, &a, 8);
      std::memcpy(out + 8, &b, 8);
      std::memcpy(out + n - 16, &c, 8);
      std::memcpy(out + n - 8, &d, 8);
    } else {
      std::memmove(out, in, n);
    }
  }

  // The owned copy's memory when it is on the heap: inline_ is never freed.
  bool ownsHeap() const { return _owner == 1 && value != nullptr && value != inline_; }

  std::size_t capacity_ = 0;  // bytes of the owned copy's memory
  alignas(std::max_align_t) unsigned char inline_[kInlineBytes] = {};
};

}  // namespace dbframe

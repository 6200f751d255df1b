// Not part of the public API: an allocator that keeps a few freed blocks of each size on
// the thread that freed them, for objects made and dropped at every statement or row.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define DBFRAME_SHELF_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define DBFRAME_SHELF_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define DBFRAME_SHELF_POISON(p, n) ((void)(p), (void)(n))
#define DBFRAME_SHELF_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace dbframe::detail {

// The idle blocks of Size bytes of the calling thread: at most kKept, so that the memory
// held stays that of the few objects alive at once (a query, its result set, a bound
// blob), not of the most ever made. The blocks are plain operator new memory, so a
// block made on one thread may be freed and kept on another; each thread gives its own
// back when it ends.
template <std::size_t Size>
class BlockShelf {
 public:
  static void* take() {
    State& s = state();
    if (s.count > 0) {
      void* p = s.blocks[--s.count];
      DBFRAME_SHELF_UNPOISON(p, Size);
      return p;
    }
    return ::operator new(Size);
  }

  static void give(void* p) noexcept {
    State& s = state();
    if (s.count < kKept && !s.closed) {
      keepUntilThreadEnd();
      // A block on the shelf is freed memory to the address sanitizer: a read through a
      // stale pointer is still caught.
      DBFRAME_SHELF_POISON(p, Size);
      s.blocks[s.count++] = p;
      return;
    }
    ::operator delete(p);
  }

 private:
  static constexpr int kKept = 4;

  // Trivially destructible, so that it can still be read while the thread's other
  // objects are destroyed after the shelf was emptied (closed then).
  struct State {
    void* blocks[kKept];
    int count;
    bool closed;
  };

  // Empties the shelf when the thread ends; later frees go straight to operator delete.
  struct Reaper {
    ~Reaper() {
      State& s = state();
      while (s.count > 0) {
        void* p = s.blocks[--s.count];
        DBFRAME_SHELF_UNPOISON(p, Size);
        ::operator delete(p);
      }
      s.closed = true;
    }
  };

  static State& state() noexcept {
    static thread_local State s{};
    return s;
  }

  static void keepUntilThreadEnd() noexcept {
    // Made on the first block kept, so that its end is registered for this thread.
    static thread_local Reaper reaper;
    (void)reaper;
  }
};

// std::allocator's drop-in for allocate_shared: single objects come from and go back to
// the thread's BlockShelf of their size, arrays from operator new.
template <class T>
class RecyclingAllocator {
 public:
  using value_type = T;

  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__,
                "operator new's blocks must be aligned enough for T");

  RecyclingAllocator() noexcept = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n == 1) return static_cast<T*>(BlockShelf<sizeof(T)>::take());
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1) {
      BlockShelf<sizeof(T)>::give(p);
    } else {
      ::operator delete(p);
    }
  }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
  template <class U>
  bool operator!=(const RecyclingAllocator<U>&) const noexcept {
    return false;
  }
};

}  // namespace dbframe::detail

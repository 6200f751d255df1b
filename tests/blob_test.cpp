// Tests of the binary value: owned copies against borrowed bytes, who frees what and when,
// the sets that allocate nothing, and a copy whose memory cannot be had.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "database/blob.h"
#include "database/detail/allocation.h"

namespace dbframe {
namespace {

// Replaces the blob allocator for one test and puts the real one back afterwards, so that
// every allocation a blob makes is counted (and can be made to fail).
class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = detail::blobAllocate;
    calls = 0;
    fail = false;
    detail::blobAllocate = &counting;
  }
  void TearDown() override { detail::blobAllocate = saved_; }

  static inline int calls = 0;
  static inline bool fail = false;

 private:
  static void* counting(std::size_t n) {
    ++calls;
    return fail ? nullptr : std::malloc(n);
  }
  detail::AllocateFn saved_ = nullptr;
};

// Bytes on the heap that belong to the test: a blob that wrongly freed them would make the
// test's own free a double free, which the allocator (and ASan) reports.
class CallerBytes {
 public:
  explicit CallerBytes(std::vector<unsigned char> init)
      : size_(init.size()), p_(static_cast<unsigned char*>(std::malloc(init.size()))) {
    std::memcpy(p_, init.data(), size_);
  }
  ~CallerBytes() { std::free(p_); }
  CallerBytes(const CallerBytes&) = delete;
  CallerBytes& operator=(const CallerBytes&) = delete;

  unsigned char* get() const { return p_; }
  int32_t size() const { return static_cast<int32_t>(size_); }

 private:
  std::size_t size_;
  unsigned char* p_;
};

// n bytes counting up from first: sizes beyond the 32 bytes a blob keeps inside itself
// make a copy that goes through the allocator.
std::vector<unsigned char> ascending(std::size_t n, unsigned char first = 1) {
  std::vector<unsigned char> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<unsigned char>(first + i);
  return v;
}

bool holds(const TDBBlob& b, const std::vector<unsigned char>& want) {
  return b.getBlob() != nullptr && b.size() == static_cast<int32_t>(want.size()) &&
         std::memcmp(b.getBlob(), want.data(), want.size()) == 0;
}

void expectCleared(const TDBBlob& b) {
  EXPECT_EQ(b.isNull(), 1);
  EXPECT_EQ(b.getBlob(), nullptr);
}

TEST_F(BlobTest, NewBlobIsNullAndAnswersTheDefaults) {
  const Ref<TDBBlob> b = std::make_shared<TDBBlob>();
  EXPECT_EQ(b->kind(), DBTYPE_BLOB);
  expectCleared(*b);
  EXPECT_EQ(b->size(), 0);
  EXPECT_EQ(b->_owner, 0);
  EXPECT_EQ(b->getString(), u"");
  EXPECT_EQ(b->getInt(), 0);
  EXPECT_EQ(b->getLong(), 0);
  EXPECT_EQ(b->getDouble(), 0.0);
  EXPECT_EQ(b->getFloat(), 0.0f);
  EXPECT_EQ(b->getDate(), 0);
}

TEST_F(BlobTest, CopyingSetOwnsAnIndependentCopy) {
  CallerBytes src(ascending(40));
  const Ref<TDBBlob> b = TDBBlob::Set(src.get(), 40, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b->isNull(), 0);
  EXPECT_EQ(b->_owner, 1);
  EXPECT_NE(b->getBlob(), src.get());
  EXPECT_TRUE(holds(*b, ascending(40)));

  src.get()[0] = 9;
  EXPECT_TRUE(holds(*b, ascending(40)));
  // The copy goes with the blob; LeakSanitizer checks that it does.
}

TEST_F(BlobTest, BorrowingSetNeverFreesTheCallersBytes) {
  CallerBytes src({5, 6, 7, 8});
  {
    const Ref<TDBBlob> b = TDBBlob::Set(src.get(), 4, 0);
    EXPECT_EQ(b->getBlob(), src.get());
    EXPECT_EQ(b->size(), 4);
    EXPECT_EQ(b->_owner, 0);
    src.get()[0] = 1;  // borrowed, so the blob sees the change
    EXPECT_TRUE(holds(*b, {1, 6, 7, 8}));
    EXPECT_EQ(b->clear(), 0);
    expectCleared(*b);
    b->setBlob(src.get(), 4, 0);
  }  // and finalised while borrowing
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(src.get()[3], 8);
}

// Sets that keep the caller's pointer as it is: no copy asked, or nothing to copy.
TEST_F(BlobTest, SetsThatBorrowAllocateNothing) {
  CallerBytes src({1, 2, 3, 4});
  struct Case {
    const char* name;
    const void* ptr;
    int32_t size;
    int32_t copy;
  };
  const std::vector<Case> cases = {
      {"empty binary value: null pointer, size 0, copy", nullptr, 0, 1},
      {"pointer with size 0 and copy", src.get(), 0, 1},
      {"pointer with negative size and copy", src.get(), -1, 1},
      {"pointer without copy", src.get(), 4, 0},
      {"null pointer with size, no copy", nullptr, 4, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Ref<TDBBlob> b = TDBBlob::Set(c.ptr, c.size, c.copy);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(b->isNull(), 0);
    EXPECT_EQ(b->getBlob(), c.ptr);
    EXPECT_EQ(b->size(), c.size);
    EXPECT_EQ(b->_owner, 0);
    b->clear();
    expectCleared(*b);
  }
}

// Callers promise a readable source for a copy; a null one has nothing to copy from, so the
// blob is left null rather than claiming bytes it does not have.
TEST_F(BlobTest, CopyFromNullPointerLeavesTheBlobNull) {
  const Ref<TDBBlob> fresh = TDBBlob::Set(nullptr, 4, 1);
  expectCleared(*fresh);
  EXPECT_EQ(fresh->size(), 0);

  CallerBytes src(ascending(40));
  const Ref<TDBBlob> owning = TDBBlob::Set(src.get(), 40, 1);
  owning->setBlob(nullptr, 80, 1);  // the earlier copy is freed on the way
  expectCleared(*owning);
  EXPECT_EQ(owning->size(), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(BlobTest, FailedAllocationCopiesNothingAndLeavesTheBlobNull) {
  CallerBytes src(ascending(80));
  // Forty bytes owned: eighty need a new allocation, which fails.
  const Ref<TDBBlob> owning = TDBBlob::Set(src.get(), 40, 1);
  const Ref<TDBBlob> borrowing = TDBBlob::Set(src.get(), 80, 0);

  fail = true;
  const Ref<TDBBlob> fresh = TDBBlob::Set(src.get(), 80, 1);
  owning->setBlob(src.get(), 80, 1);
  borrowing->setBlob(src.get(), 80, 1);
  for (const Ref<TDBBlob>& b : {fresh, owning, borrowing}) {
    expectCleared(*b);
    EXPECT_EQ(b->size(), 0);
    EXPECT_EQ(b->_owner, 0);
  }

  fail = false;
  fresh->setBlob(src.get(), 80, 1);
  EXPECT_TRUE(holds(*fresh, ascending(80)));
  EXPECT_EQ(fresh->_owner, 1);
}

// Each owned copy is freed exactly once whatever follows it; ASan reports a second free and
// LeakSanitizer a copy that was never freed.
TEST_F(BlobTest, EachCopyIsFreedExactlyOnce) {
  CallerBytes first(ascending(48));
  CallerBytes second(ascending(40, 100));
  const Ref<TDBBlob> b = TDBBlob::Set(first.get(), 48, 1);
  const void* firstCopy = b->getBlob();

  b->setBlob(second.get(), 40, 1);  // copy replaces copy, in the memory it owns: it fits
  EXPECT_TRUE(holds(*b, ascending(40, 100)));
  EXPECT_EQ(b->_owner, 1);
  EXPECT_EQ(b->getBlob(), firstCopy);
  EXPECT_EQ(calls, 1);

  b->setBlob(second.get(), 40, 0);  // borrow replaces copy
  EXPECT_EQ(b->getBlob(), second.get());
  EXPECT_EQ(b->_owner, 0);
  b->clear();  // frees nothing: the bytes are second's
  b->clear();
  expectCleared(*b);

  b->setBlob(first.get(), 48, 1);
  b->clear();
  b->setBlob(first.get(), 48, 1);  // left owned for the destructor
  EXPECT_EQ(calls, 3);
}

// A blob may be set again from the bytes it already holds; the old copy must not be freed
// before the new one is taken from it.
TEST_F(BlobTest, CopyFromItsOwnBytes) {
  CallerBytes src({1, 2, 3, 4});
  const Ref<TDBBlob> b = TDBBlob::Set(src.get(), 4, 1);
  b->setBlob(b->getBlob(), 4, 1);
  EXPECT_TRUE(holds(*b, {1, 2, 3, 4}));
  b->setBlob(b->getBlob(), 2, 1);
  EXPECT_TRUE(holds(*b, {1, 2}));
  EXPECT_EQ(b->_owner, 1);
}

// Copies of up to 32 bytes live inside the blob: no allocation, yet owned, independent
// of the source, and never freed; moving between them and heap copies frees each heap
// copy once (ASan and LeakSanitizer check), also when the source is the blob's own bytes.
TEST_F(BlobTest, SmallCopiesAreKeptInsideTheBlob) {
  CallerBytes src(ascending(40));
  const Ref<TDBBlob> b = TDBBlob::Set(src.get(), 32, 1);
  EXPECT_EQ(b->_owner, 1);
  src.get()[0] = 99;
  EXPECT_TRUE(holds(*b, ascending(32)));
  b->setBlob(static_cast<const unsigned char*>(b->getBlob()) + 8, 24, 1);  // its own bytes
  EXPECT_TRUE(holds(*b, ascending(24, 9)));
  EXPECT_EQ(calls, 0);

  b->setBlob(src.get() + 1, 39, 1);  // larger: a heap copy
  EXPECT_EQ(calls, 1);
  b->setBlob(static_cast<const unsigned char*>(b->getBlob()) + 19, 20, 1);  // refilled in place
  EXPECT_TRUE(holds(*b, ascending(20, 21)));
  EXPECT_EQ(calls, 1);

  fail = true;
  const Ref<TDBBlob> small = TDBBlob::Set(src.get() + 1, 8, 1);
  EXPECT_TRUE(holds(*small, ascending(8, 2)));
  small->setBlob(src.get(), 33, 1);  // a small copy replaced by a heap copy that fails
  expectCleared(*small);
  EXPECT_EQ(small->size(), 0);
  EXPECT_EQ(calls, 2);
}

TEST_F(BlobTest, OtherSettersAssertOrDoNothing) {
  const std::vector<std::pair<std::string, std::function<int32_t(TDBType&)>>> ops = {
      {"setLong", [](TDBType& v) { return v.setLong(1); }},
      {"setDouble", [](TDBType& v) { return v.setDouble(1.0); }},
      {"setString", [](TDBType& v) { return v.setString(u"abc"); }},
      {"setInt", [](TDBType& v) { return v.setInt(1); }},
      {"setFloat", [](TDBType& v) { return v.setFloat(1.0f); }},
      {"setDate", [](TDBType& v) { return v.setDate(1); }},
  };
  CallerBytes src({1, 2, 3});
  for (const auto& [name, call] : ops) {
    SCOPED_TRACE(name);
    const Ref<TDBBlob> b = TDBBlob::Set(src.get(), 3, 1);
    const void* before = b->getBlob();
#if DBFRAME_DEBUG_CHECKS
    try {
      call(*b);
      ADD_FAILURE() << "no TDBTypeError";
    } catch (const TDBTypeError& e) {
      EXPECT_EQ(e.what(), name + " not supported on this TDBType");
    }
#else
    EXPECT_EQ(call(*b), 0);
#endif
    EXPECT_EQ(b->getBlob(), before);
    EXPECT_TRUE(holds(*b, {1, 2, 3}));
    EXPECT_EQ(b->getString(), u"");
  }
}

// The memory of dropped blobs is kept per thread for the next ones: blobs alive at once
// never share it, and a blob may be dropped on another thread than made it (each thread
// gives back what it kept when it ends, which the leak checker sees).
TEST(BlobMemoryTest, BlobsAliveAtOnceStayApartAcrossThreads) {
  auto make = [](std::vector<Ref<TDBBlob>>& out, int first) {
    for (int i = 0; i < 12; ++i) {
      const std::string bytes(20, static_cast<char>('a' + first + i));
      out.push_back(TDBBlob::Set(bytes.data(), 20, 1));
    }
  };
  std::vector<Ref<TDBBlob>> mine;
  std::vector<Ref<TDBBlob>> theirs;
  make(mine, 0);
  std::thread([&] {
    make(theirs, 12);
    mine.resize(6);  // dropped on this thread, made on the main one
  }).join();
  theirs.resize(3);  // the other way round
  make(mine, 6);
  ASSERT_EQ(mine.size(), 18u);
  for (std::size_t i = 0; i < mine.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(std::string(static_cast<const char*>(mine[i]->getBlob()), 20),
              std::string(20, static_cast<char>('a' + i)));
  }
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    EXPECT_EQ(static_cast<const char*>(theirs[i]->getBlob())[0], static_cast<char>('m' + i));
  }
}

// refill is setBlob(v, s, 1) with a shortcut for a copy that fits: from any earlier state
// it must leave what setBlob leaves, and never write into bytes the blob only borrows.
TEST_F(BlobTest, RefillLeavesWhatACopyingSetLeaves) {
  enum class Before { Unset, Inline16, Heap48, Heap40, Borrowed16 };
  struct Case {
    const char* name;
    Before before;
    int32_t size;
    bool nullSource;
  };
  const Case cases[] = {
      {"unset blob", Before::Unset, 16, false},
      {"inline copy, smaller", Before::Inline16, 8, false},
      {"inline copy, onto the heap", Before::Inline16, 40, false},
      {"heap copy, fits in place", Before::Heap48, 40, false},
      {"heap copy, grows", Before::Heap40, 48, false},
      {"heap copy, now small", Before::Heap48, 16, false},
      {"borrowed bytes", Before::Borrowed16, 8, false},
      {"no bytes", Before::Inline16, 0, false},
      {"null source", Before::Heap48, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CallerBytes borrowed(ascending(16, 200));
    CallerBytes old(ascending(48, 50));
    CallerBytes src(ascending(48, 1));
    const Ref<TDBBlob> refilled = std::make_shared<TDBBlob>();
    const Ref<TDBBlob> set = std::make_shared<TDBBlob>();
    for (TDBBlob* b : {refilled.get(), set.get()}) {
      switch (c.before) {
        case Before::Unset:
          break;
        case Before::Inline16:
          b->setBlob(old.get(), 16, 1);
          break;
        case Before::Heap48:
          b->setBlob(old.get(), 48, 1);
          break;
        case Before::Heap40:
          b->setBlob(old.get(), 40, 1);
          break;
        case Before::Borrowed16:
          b->setBlob(borrowed.get(), 16, 0);
          break;
      }
    }
    const void* from = c.nullSource ? nullptr : src.get();
    refilled->refill(from, c.size);
    set->setBlob(from, c.size, 1);
    EXPECT_EQ(refilled->_size, set->_size);
    EXPECT_EQ(refilled->_isNull, set->_isNull);
    EXPECT_EQ(refilled->_owner, set->_owner);
    EXPECT_EQ(refilled->getBlob() == nullptr, set->getBlob() == nullptr);
    if (set->getBlob() != nullptr && set->_size > 0) {
      const auto n = static_cast<std::size_t>(set->_size);
      EXPECT_EQ(std::memcmp(refilled->getBlob(), set->getBlob(), n), 0);
    }
    const std::vector<unsigned char> untouched = ascending(16, 200);
    EXPECT_EQ(std::memcmp(borrowed.get(), untouched.data(), untouched.size()), 0);
  }
}

}  // namespace
// A refill of up to 32 bytes moves them without memmove: every size, from other bytes and
// from the blob's own (overlapping where they land or not), reads as the bytes given.
TEST_F(BlobTest, RefillOfEverySmallSizeHoldsTheBytesGiven) {
  CallerBytes src(ascending(64, 100));
  for (int32_t size = 1; size <= 32; ++size) {
    SCOPED_TRACE(size);
    const Ref<TDBBlob> b = TDBBlob::Set(src.get(), 32, 1);
    b->refill(src.get() + 64 - size, size);
    EXPECT_TRUE(holds(
        *b, ascending(static_cast<std::size_t>(size), static_cast<unsigned char>(164 - size))));
    for (int32_t offset : {0, 1, 32 - size}) {
      SCOPED_TRACE(offset);
      if (offset + size > 32) continue;  // past the blob's own bytes
      const Ref<TDBBlob> own = TDBBlob::Set(src.get(), 32, 1);
      own->refill(static_cast<const unsigned char*>(own->getBlob()) + offset, size);
      EXPECT_TRUE(holds(*own, ascending(static_cast<std::size_t>(size),
                                        static_cast<unsigned char>(100 + offset))));
    }
  }
  EXPECT_EQ(calls, 0);
}

}  // namespace dbframe

// Tests of the binary value: owned copies against borrowed bytes, who frees what and when,
// the sets that allocate nothing, and a copy whose memory cannot be had.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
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
  CallerBytes src({1, 2, 3, 4});
  const Ref<TDBBlob> b = TDBBlob::Set(src.get(), 4, 1);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(b->isNull(), 0);
  EXPECT_EQ(b->_owner, 1);
  EXPECT_NE(b->getBlob(), src.get());
  EXPECT_TRUE(holds(*b, {1, 2, 3, 4}));

  src.get()[0] = 9;
  EXPECT_TRUE(holds(*b, {1, 2, 3, 4}));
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

  CallerBytes src({1, 2});
  const Ref<TDBBlob> owning = TDBBlob::Set(src.get(), 2, 1);
  owning->setBlob(nullptr, 4, 1);  // the earlier copy is freed on the way
  expectCleared(*owning);
  EXPECT_EQ(owning->size(), 0);
  EXPECT_EQ(calls, 1);
}

TEST_F(BlobTest, FailedAllocationCopiesNothingAndLeavesTheBlobNull) {
  CallerBytes src({1, 2, 3, 4});
  // Two bytes owned: four more need a new allocation, which fails.
  const Ref<TDBBlob> owning = TDBBlob::Set(src.get(), 2, 1);
  const Ref<TDBBlob> borrowing = TDBBlob::Set(src.get(), 4, 0);

  fail = true;
  const Ref<TDBBlob> fresh = TDBBlob::Set(src.get(), 4, 1);
  owning->setBlob(src.get(), 4, 1);
  borrowing->setBlob(src.get(), 4, 1);
  for (const Ref<TDBBlob>& b : {fresh, owning, borrowing}) {
    expectCleared(*b);
    EXPECT_EQ(b->size(), 0);
    EXPECT_EQ(b->_owner, 0);
  }

  fail = false;
  fresh->setBlob(src.get(), 4, 1);
  EXPECT_TRUE(holds(*fresh, {1, 2, 3, 4}));
  EXPECT_EQ(fresh->_owner, 1);
}

// Each owned copy is freed exactly once whatever follows it; ASan reports a second free and
// LeakSanitizer a copy that was never freed.
TEST_F(BlobTest, EachCopyIsFreedExactlyOnce) {
  CallerBytes first({1, 2, 3, 4});
  CallerBytes second({9, 8, 7});
  const Ref<TDBBlob> b = TDBBlob::Set(first.get(), 4, 1);
  const void* firstCopy = b->getBlob();

  b->setBlob(second.get(), 3, 1);  // copy replaces copy, in the memory it owns: it fits
  EXPECT_TRUE(holds(*b, {9, 8, 7}));
  EXPECT_EQ(b->_owner, 1);
  EXPECT_EQ(b->getBlob(), firstCopy);
  EXPECT_EQ(calls, 1);

  b->setBlob(second.get(), 3, 0);  // borrow replaces copy
  EXPECT_EQ(b->getBlob(), second.get());
  EXPECT_EQ(b->_owner, 0);
  b->clear();  // frees nothing: the bytes are second's
  b->clear();
  expectCleared(*b);

  b->setBlob(first.get(), 4, 1);
  b->clear();
  b->setBlob(first.get(), 4, 1);  // left owned for the destructor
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

}  // namespace
}  // namespace dbframe

// Tests of the value base and the five scalar kinds: what each getter answers on each kind,
// the width conversions, null handling, and the debug assertions in both build modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "database/value.h"
#include "support/temp_dir.h"

namespace dbframe {
namespace {

using testing::narrow;

static_assert(std::is_base_of_v<std::logic_error, TDBTypeError>);

// Everything a value answers through its getters, compared as a whole.
struct Reading {
  int32_t isNull;
  Text text;
  int32_t i;
  int64_t l;
  float f;
  double d;
  int64_t date;
  const void* blob;
};

Reading read(const TDBType& v) {
  return {v.isNull(),   v.getString(), v.getInt(),  v.getLong(),
          v.getFloat(), v.getDouble(), v.getDate(), v.getBlob()};
}

// Floats compare bit for bit so that +0.0/-0.0 and infinities are told apart; NaN is NaN.
bool sameFloat(double a, double b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return a == b && std::signbit(a) == std::signbit(b);
}

void expectReading(const TDBType& v, const Reading& want) {
  const Reading got = read(v);
  EXPECT_EQ(got.isNull, want.isNull);
  EXPECT_EQ(got.text, want.text) << narrow(got.text);
  EXPECT_EQ(got.i, want.i);
  EXPECT_EQ(got.l, want.l);
  EXPECT_TRUE(sameFloat(got.f, want.f)) << got.f << " vs " << want.f;
  EXPECT_TRUE(sameFloat(got.d, want.d)) << got.d << " vs " << want.d;
  EXPECT_EQ(got.date, want.date);
  EXPECT_EQ(got.blob, want.blob);
}

const Reading kNullReading{1, Text(), 0, 0, 0.0f, 0.0, 0, nullptr};

struct KindCase {
  const char* name;
  std::function<Ref<TDBType>()> make;  // a new, never set value
  int32_t code;
};

const std::vector<KindCase>& kinds() {
  static const std::vector<KindCase> k = {
      {"TDBString", [] { return std::make_shared<TDBString>(); }, DBTYPE_STRING},
      {"TDBInt", [] { return std::make_shared<TDBInt>(); }, DBTYPE_INT},
      {"TDBDouble", [] { return std::make_shared<TDBDouble>(); }, DBTYPE_DOUBLE},
      {"TDBFloat", [] { return std::make_shared<TDBFloat>(); }, DBTYPE_FLOAT},
      {"TDBLong", [] { return std::make_shared<TDBLong>(); }, DBTYPE_LONG},
  };
  return k;
}

TEST(ValueTest, NewValueOfEveryKindIsNullAndReadsAsZero) {
  for (const KindCase& k : kinds()) {
    SCOPED_TRACE(k.name);
    const Ref<TDBType> v = k.make();
    EXPECT_EQ(v->kind(), k.code);
    expectReading(*v, kNullReading);
  }
}

// Each row: a value made by its kind's Set, and everything its getters answer. The only
// conversions are the width ones; no number becomes text and no text becomes a number.
TEST(ValueTest, GettersAnswerOnlyTheConversionsOfTheirKind) {
  const float inf = std::numeric_limits<float>::infinity();
  const double flt_max = FLT_MAX;
  // Half an ulp above FLT_MAX: the tie rounds to even, which is past the single range.
  const double halfway = flt_max + std::ldexp(1.0, 103);
  struct Case {
    const char* name;
    Ref<TDBType> value;
    Reading want;
  };
  const std::vector<Case> cases = {
      {"string of a number", TDBString::Set(u"42"), {0, u"42", 0, 0, 0.0f, 0.0, 0, nullptr}},
      {"string of a real", TDBString::Set(u"3.5"), {0, u"3.5", 0, 0, 0.0f, 0.0, 0, nullptr}},
      {"int 42", TDBInt::Set(42), {0, u"", 42, 42, 0.0f, 0.0, 0, nullptr}},
      {"int -5", TDBInt::Set(-5), {0, u"", -5, -5, 0.0f, 0.0, 0, nullptr}},
      {"int min", TDBInt::Set(INT32_MIN), {0, u"", INT32_MIN, INT32_MIN, 0.0f, 0.0, 0, nullptr}},
      {"long 4294967297", TDBLong::Set(4294967297LL), {0, u"", 1, 4294967297LL, 0, 0, 0, nullptr}},
      {"long 2147483648",
       TDBLong::Set(2147483648LL),
       {0, u"", INT32_MIN, 2147483648LL, 0.0f, 0.0, 0, nullptr}},
      {"long -1", TDBLong::Set(-1), {0, u"", -1, -1, 0.0f, 0.0, 0, nullptr}},
      {"long min", TDBLong::Set(INT64_MIN), {0, u"", 0, INT64_MIN, 0.0f, 0.0, 0, nullptr}},
      {"long -4294967296",
       TDBLong::Set(-4294967296LL),
       {0, u"", 0, -4294967296LL, 0, 0, 0, nullptr}},
      {"double 0.1", TDBDouble::Set(0.1), {0, u"", 0, 0, 0.1f, 0.1, 0, nullptr}},
      {"double 2.75", TDBDouble::Set(2.75), {0, u"", 0, 0, 2.75f, 2.75, 0, nullptr}},
      {"double 1e300", TDBDouble::Set(1e300), {0, u"", 0, 0, inf, 1e300, 0, nullptr}},
      {"double -1e300", TDBDouble::Set(-1e300), {0, u"", 0, 0, -inf, -1e300, 0, nullptr}},
      {"double just past FLT_MAX",
       TDBDouble::Set(flt_max + std::ldexp(1.0, 102)),
       {0, u"", 0, 0, FLT_MAX, flt_max + std::ldexp(1.0, 102), 0, nullptr}},
      {"double half an ulp below -FLT_MAX",
       TDBDouble::Set(-halfway),
       {0, u"", 0, 0, -inf, -halfway, 0, nullptr}},
      {"double NaN",
       TDBDouble::Set(std::nan("")),
       {0, u"", 0, 0, std::nanf(""), std::nan(""), 0, nullptr}},
      {"double -0.0", TDBDouble::Set(-0.0), {0, u"", 0, 0, -0.0f, -0.0, 0, nullptr}},
      {"float 0.5", TDBFloat::Set(0.5f), {0, u"", 0, 0, 0.5f, 0.5, 0, nullptr}},
      {"float 0.1", TDBFloat::Set(0.1f), {0, u"", 0, 0, 0.1f, double{0.1f}, 0, nullptr}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expectReading(*c.value, c.want);
  }
}

TEST(ValueTest, ZeroIsAValueNotNull) {
  const std::vector<std::pair<const char*, Ref<TDBType>>> zeros = {
      {"int", TDBInt::Set(0)},
      {"long", TDBLong::Set(0)},
      {"float", TDBFloat::Set(0.0f)},
      {"double", TDBDouble::Set(0.0)},
  };
  for (const auto& [name, v] : zeros) {
    SCOPED_TRACE(name);
    EXPECT_EQ(v->isNull(), 0);
    EXPECT_EQ(v->getInt(), 0);
    EXPECT_EQ(v->getDouble(), 0.0);
  }
}

TEST(ValueTest, EmptyTextIsAlwaysNull) {
  const Ref<TDBString> made = TDBString::Set(u"");
  EXPECT_EQ(made->isNull(), 1);
  EXPECT_EQ(made->getString(), u"");
  EXPECT_EQ(made->size(), 0);

  const Ref<TDBString> s = TDBString::Set(u"abc");
  ASSERT_EQ(s->isNull(), 0);
  EXPECT_EQ(s->setString(u""), 0);
  EXPECT_EQ(s->isNull(), 1);
  EXPECT_EQ(s->getString(), u"");
  EXPECT_EQ(s->size(), 0);

  EXPECT_EQ(s->setString(u"x"), 0);
  EXPECT_EQ(s->isNull(), 0);
  EXPECT_EQ(s->getString(), u"x");
}

TEST(ValueTest, StringSizeCountsCodeUnits) {
  const std::vector<std::pair<Text, int32_t>> cases = {
      {u"abc", 3},
      {u"\u00e9t\u00e9", 3},       // accented letters are one unit each
      {u"\U0001F600", 2},          // outside the basic plane: a surrogate pair
      {Text(u"a\0b", 3), 3},       // an embedded NUL is a character like any other
      {Text(70000, u'x'), 70000},  // no cap at 16 bits
  };
  for (const auto& [text, units] : cases) {
    SCOPED_TRACE(units);
    const Ref<TDBString> s = TDBString::Set(text);
    EXPECT_EQ(s->size(), units);
    EXPECT_EQ(s->getString(), text);
  }
}

TEST(ValueTest, ClearEmptiesEveryKindInPlace) {
  const std::vector<std::pair<const char*, Ref<TDBType>>> set = {
      {"string", TDBString::Set(u"text")}, {"int", TDBInt::Set(7)},
      {"long", TDBLong::Set(-9)},          {"float", TDBFloat::Set(1.25f)},
      {"double", TDBDouble::Set(-2.5)},
  };
  for (const auto& [name, v] : set) {
    SCOPED_TRACE(name);
    ASSERT_EQ(v->isNull(), 0);
    const Ref<TDBType> otherHolder = v;
    EXPECT_EQ(v->clear(), 0);
    expectReading(*otherHolder, kNullReading);
    EXPECT_EQ(v->clear(), 0);  // clearing a null value is harmless
    expectReading(*v, kNullReading);
  }
}

// The operations the base answers with a debug assertion; a kind supports some of them.
struct Op {
  const char* name;
  std::function<int32_t(TDBType&)> call;
};

const std::vector<Op>& assertingOps() {
  static const int32_t bytes = 0x01020304;
  static const std::vector<Op> ops = {
      {"setLong", [](TDBType& v) { return v.setLong(11); }},
      {"setDouble", [](TDBType& v) { return v.setDouble(1.5); }},
      {"setString", [](TDBType& v) { return v.setString(u"zz"); }},
      {"setInt", [](TDBType& v) { return v.setInt(12); }},
      {"setFloat", [](TDBType& v) { return v.setFloat(2.5f); }},
      {"setDate", [](TDBType& v) { return v.setDate(86400); }},
      {"setBlob", [](TDBType& v) { return v.setBlob(&bytes, 4, 1); }},
      {"size", [](TDBType& v) { return v.size(); }},
  };
  return ops;
}

TEST(ValueTest, UnsupportedOperationsAssertOrDoNothing) {
  struct Subject {
    const char* name;
    std::function<Ref<TDBType>()> make;  // a set value, so that a change would show
    std::vector<std::string> supported;
  };
  const std::vector<Subject> subjects = {
      {"TDBString", [] { return TDBString::Set(u"keep"); }, {"setString", "size"}},
      {"TDBInt", [] { return TDBInt::Set(5); }, {"setInt"}},
      {"TDBLong", [] { return TDBLong::Set(6); }, {"setLong"}},
      {"TDBFloat", [] { return TDBFloat::Set(0.75f); }, {"setFloat"}},
      {"TDBDouble", [] { return TDBDouble::Set(0.25); }, {"setDouble"}},
  };
  for (const Subject& s : subjects) {
    for (const Op& op : assertingOps()) {
      if (std::find(s.supported.begin(), s.supported.end(), op.name) != s.supported.end()) {
        continue;
      }
      SCOPED_TRACE(std::string(s.name) + "::" + op.name);
      const Ref<TDBType> v = s.make();
      const Reading before = read(*v);
#if DBFRAME_DEBUG_CHECKS
      try {
        op.call(*v);
        ADD_FAILURE() << "no TDBTypeError";
      } catch (const TDBTypeError& e) {
        EXPECT_STREQ(e.what(), (std::string(op.name) + " not supported on this TDBType").c_str());
      }
#else
      EXPECT_EQ(op.call(*v), 0);
#endif
      expectReading(*v, before);
    }
  }
}

}  // namespace
}  // namespace dbframe

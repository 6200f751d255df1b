// The value base's defaults and the scalar kinds' storage rules.
#include "database/value.h"

#include <cfloat>
#include <cmath>

#include "database/detail/utf8.h"
#include "database/textconv.h"

namespace dbframe {

int32_t TDBType::unsupported(const char* message) {
#if DBFRAME_DEBUG_CHECKS
  throw TDBTypeError(message);
#else
  (void)message;
  return 0;
#endif
}

std::string TDBType::getUtf8() const {
  return toUtf8(getString());
}

const Text& TDBType::getString() const {
  static const Text empty;
  return empty;
}
int32_t TDBType::isNull() const {
  return _isNull;
}
int32_t TDBType::getInt() const {
  return 0;
}
double TDBType::getDouble() const {
  return 0.0;
}
float TDBType::getFloat() const {
  return 0.0f;
}
int64_t TDBType::getLong() const {
  return 0;
}
int64_t TDBType::getDate() const {
  return 0;
}
const void* TDBType::getBlob() const {
  return nullptr;
}

int32_t TDBType::setLong(int64_t) {
  return unsupported("setLong not supported on this TDBType");
}
int32_t TDBType::setDouble(double) {
  return unsupported("setDouble not supported on this TDBType");
}
int32_t TDBType::setString(const Text&) {
  return unsupported("setString not supported on this TDBType");
}
int32_t TDBType::setInt(int32_t) {
  return unsupported("setInt not supported on this TDBType");
}
int32_t TDBType::setFloat(float) {
  return unsupported("setFloat not supported on this TDBType");
}
int32_t TDBType::setDate(int64_t) {
  return unsupported("setDate not supported on this TDBType");
}
int32_t TDBType::setBlob(const void*, int32_t, int32_t) {
  return unsupported("setBlob not supported on this TDBType");
}
int32_t TDBType::size() const {
  return unsupported("size not supported on this TDBType");
}

Ref<TDBString> TDBString::Set(const Text& v) {
  auto s = std::make_shared<TDBString>();
  s->setString(v);
  return s;
}

Ref<TDBString> TDBString::Set(std::string_view v) {
  auto s = std::make_shared<TDBString>();
  // Decoded straight into the value: no text in between.
  detail::decodeUtf8(reinterpret_cast<const unsigned char*>(v.data()), v.size(), false, s->value);
  s->_isNull = s->value.empty() ? 1 : 0;
  return s;
}

int32_t TDBString::clear() {
  value.clear();
  _isNull = 1;
  return 0;
}

int32_t TDBString::setString(const Text& v) {
  value = v;
  _isNull = value.empty() ? 1 : 0;
  return 0;
}

Ref<TDBText> TDBText::Set(const Text& v) {
  auto s = std::make_shared<TDBText>();
  s->setString(v);
  return s;
}

Ref<TDBText> TDBText::Set(std::string_view v) {
  auto s = std::make_shared<TDBText>();
  detail::decodeUtf8(reinterpret_cast<const unsigned char*>(v.data()), v.size(), false, s->value);
  s->_isNull = 0;
  return s;
}

int32_t TDBText::setString(const Text& v) {
  value = v;
  _isNull = 0;
  return 0;
}

Ref<TDBInt> TDBInt::Set(int32_t v) {
  auto i = std::make_shared<TDBInt>();
  i->setInt(v);
  return i;
}

int32_t TDBInt::clear() {
  value = 0;
  _isNull = 1;
  return 0;
}

int32_t TDBInt::setInt(int32_t v) {
  value = v;
  _isNull = 0;
  return 0;
}

Ref<TDBLong> TDBLong::Set(int64_t v) {
  auto l = std::make_shared<TDBLong>();
  l->setLong(v);
  return l;
}

int32_t TDBLong::clear() {
  value = 0;
  _isNull = 1;
  return 0;
}

int32_t TDBLong::getInt() const {
  // Two's-complement wrap, done on unsigned values so that it is defined behaviour.
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value)));
}

int32_t TDBLong::setLong(int64_t v) {
  value = v;
  _isNull = 0;
  return 0;
}

Ref<TDBFloat> TDBFloat::Set(float v) {
  auto f = std::make_shared<TDBFloat>();
  f->setFloat(v);
  return f;
}

int32_t TDBFloat::clear() {
  value = 0.0f;
  _isNull = 1;
  return 0;
}

int32_t TDBFloat::setFloat(float v) {
  value = v;
  _isNull = 0;
  return 0;
}

Ref<TDBDouble> TDBDouble::Set(double v) {
  auto d = std::make_shared<TDBDouble>();
  d->setDouble(v);
  return d;
}

int32_t TDBDouble::clear() {
  value = 0.0;
  _isNull = 1;
  return 0;
}

float TDBDouble::getFloat() const {
  // A double beyond the single range is undefined behaviour to convert in C++; the
  // hardware answer (an infinity, or the largest single where rounding reaches it) is
  // spelled out instead. Half an ulp above FLT_MAX is where round-to-nearest overflows.
  const double overflow = static_cast<double>(FLT_MAX) + std::ldexp(1.0, 103);
  if (value >= overflow) return HUGE_VALF;
  if (value <= -overflow) return -HUGE_VALF;
  if (value > static_cast<double>(FLT_MAX)) return FLT_MAX;
  if (value < -static_cast<double>(FLT_MAX)) return -FLT_MAX;
  return static_cast<float>(value);
}

int32_t TDBDouble::setDouble(double v) {
  value = v;
  _isNull = 0;
  return 0;
}

}  // namespace dbframe

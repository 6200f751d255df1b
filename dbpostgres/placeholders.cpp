// The PostgreSQL statement lexer: just enough of the server's grammar to tell a
// placeholder from the same character inside a string, an identifier or a comment.
#include "dbpostgres/placeholders.h"

#include <algorithm>
#include <array>
#include <limits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dbframe::pg_placeholders {
namespace {

bool identifierStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool identifierPart(unsigned char c) {
  return identifierStart(c) || isDigit(c) || c == '$';
}

class Scanner {
 public:
  Scanner(std::string_view sql, std::vector<Placeholder>& out,
          std::vector<std::size_t>* ends = nullptr)
      : s_(sql), out_(out), ends_(ends) {}

  void run() {
    while (i_ < s_.size())
      step();
  }

 private:
  unsigned char at(std::size_t k) const { return k < s_.size() ? uc(s_[k]) : 0; }
  static unsigned char uc(char c) { return static_cast<unsigned char>(c); }

  void step() {
    const unsigned char c = at(i_);
    const unsigned char next = at(i_ + 1);
    if (c == '\'') {
      skipQuoted(i_ + 1, '\'', false);
    } else if ((c == 'E' || c == 'e') && next == '\'') {
      skipQuoted(i_ + 2, '\'', true);
    } else if (c == '"') {
      skipQuoted(i_ + 1, '"', false);
    } else if (c == '-' && next == '-') {
      while (i_ < s_.size() && s_[i_] != '\n')
        ++i_;
    } else if (c == '/' && next == '*') {
      skipComment();
    } else if (identifierStart(c)) {
      while (i_ < s_.size() && identifierPart(at(i_)))
        ++i_;
    } else if (isDigit(c)) {
      // A number, with any letters glued to it ("1e5"), is never a string prefix.
      while (i_ < s_.size() && (identifierPart(at(i_)) || at(i_) == '.'))
        ++i_;
    } else if (c == '$') {
      dollar();
    } else if (c == '?') {
      const bool escaped = next == '?';
      add(i_, i_ + (escaped ? 2 : 1), escaped ? Kind::Escaped : Kind::Question, 0);
      i_ += escaped ? 2 : 1;
    } else if (c == ':') {
      if (next == ':') {
        i_ += 2;  // a cast: the type name after it is no parameter
      } else if (brackets_ == 0 && identifierStart(next)) {
        named(i_ + 1);
      } else {
        ++i_;
      }
    } else if (c == '@' && identifierStart(next) &&
               !(i_ > 0 && (s_[i_ - 1] == '<' || s_[i_ - 1] == '@'))) {
      named(i_ + 1);
    } else {
      if (c == '[') ++brackets_;
      if (c == ']' && brackets_ > 0) --brackets_;
      if (c == '(') ++parentheses_;
      if (c == ')' && parentheses_ > 0) --parentheses_;
      if (c == ';' && parentheses_ == 0 && ends_ != nullptr) ends_->push_back(i_);
      ++i_;
    }
  }

  // From the first byte after an opening quote past the closing one; a doubled quote stays
  // inside, as does a backslash-escaped byte where backslashes escape. Unterminated text
  // runs to the end.
  void skipQuoted(std::size_t k, unsigned char quote, bool backslash) {
    while (k < s_.size()) {
      const unsigned char c = at(k);
      if (backslash && c == '\\') {
        k += 2;
      } else if (c == quote) {
        if (at(k + 1) != quote) {
          ++k;
          break;
        }
        k += 2;
      } else {
        ++k;
      }
    }
    i_ = k < s_.size() ? k : s_.size();
  }

  void skipComment() {
    std::size_t depth = 0;
    std::size_t k = i_;
    while (k < s_.size()) {
      if (at(k) == '/' && at(k + 1) == '*') {
        ++depth;
        k += 2;
      } else if (at(k) == '*' && at(k + 1) == '/') {
        k += 2;
        if (--depth == 0) break;
      } else {
        ++k;
      }
    }
    i_ = k < s_.size() ? k : s_.size();
  }

  // "$n", "$tag$...$tag$", "$$...$$" or "$name".
  void dollar() {
    std::size_t k = i_ + 1;
    if (isDigit(at(k))) {
      int64_t n = 0;
      while (isDigit(at(k))) {
        if (n <= std::numeric_limits<int32_t>::max()) n = n * 10 + (at(k) - '0');
        ++k;
      }
      const int32_t number = n > std::numeric_limits<int32_t>::max()
                                 ? std::numeric_limits<int32_t>::max()
                                 : static_cast<int32_t>(n);
      add(i_, k, Kind::Numbered, number);
      i_ = k;
      return;
    }
    // A tag is an identifier without "$"; "$$" has an empty one.
    if (identifierStart(at(k))) {
      while (k < s_.size() && identifierPart(at(k)) && at(k) != '$')
        ++k;
    }
    if (at(k) != '$') {
      if (k > i_ + 1) {
        add(i_, k, Kind::Named, 0);
        i_ = k;
      } else {
        ++i_;
      }
      return;
    }
    const std::string_view tag = s_.substr(i_, k + 1 - i_);
    const std::size_t close = s_.find(tag, k + 1);
    i_ = close == std::string_view::npos ? s_.size() : close + tag.size();
  }

  void named(std::size_t k) {
    while (k < s_.size() && identifierPart(at(k)) && at(k) != '$')
      ++k;
    add(i_, k, Kind::Named, 0);
    i_ = k;
  }

  void add(std::size_t b, std::size_t e, Kind kind, int32_t number) {
    Placeholder p;
    p.begin = b;
    p.end = e;
    p.kind = kind;
    p.number = number;
    out_.push_back(p);
  }

  std::string_view s_;
  std::vector<Placeholder>& out_;
  std::size_t i_ = 0;
  std::vector<std::size_t>* ends_;  // where top-level ";" stand, when asked
  std::size_t brackets_ = 0;
  std::size_t parentheses_ = 0;
};

// Whether sql has a byte a placeholder can begin with. Most statements have none, and
// then need no lexing at all.
bool mayHoldPlaceholder(std::string_view sql) {
  for (const char c : sql) {
    if (c == '?' || c == ':' || c == '@' || c == '$') return true;
  }
  return false;
}

// Whether sql holds a ";" or a placeholder's first byte, so that only the lexer can say
// what it is. Every statement is asked: sixteen bytes at a time where SSE2 is there, else
// through a table, without a branch a byte.
bool needsLexing(std::string_view sql) {
  const auto* p = reinterpret_cast<const unsigned char*>(sql.data());
  std::size_t n = sql.size();
#if defined(__SSE2__)
  const __m128i question = _mm_set1_epi8('?');
  const __m128i colon = _mm_set1_epi8(':');
  const __m128i at = _mm_set1_epi8('@');
  const __m128i dollar = _mm_set1_epi8('$');
  const __m128i semicolon = _mm_set1_epi8(';');
  for (; n >= 16; p += 16, n -= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, question), _mm_cmpeq_epi8(v, colon)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, at), _mm_cmpeq_epi8(v, dollar))),
        _mm_cmpeq_epi8(v, semicolon));
    if (_mm_movemask_epi8(hit) != 0) return true;
  }
#endif
  static constexpr std::array<unsigned char, 256> kLexed = [] {
    std::array<unsigned char, 256> t{};
    for (const unsigned char c : {'?', ':', '@', '$', ';'})
      t[c] = 1;
    return t;
  }();
  unsigned char lexed = 0;
  for (std::size_t k = 0; k < n; ++k)
    lexed |= kLexed[p[k]];
  return lexed != 0;
}

// Where the first byte of piece that is neither a blank nor in a comment is, or its size.
std::size_t firstToken(std::string_view piece) {
  std::size_t k = 0;
  while (k < piece.size()) {
    const unsigned char c = static_cast<unsigned char>(piece[k]);
    if (c <= ' ') {
      ++k;
    } else if (c == '-' && k + 1 < piece.size() && piece[k + 1] == '-') {
      while (k < piece.size() && piece[k] != '\n')
        ++k;
    } else if (c == '/' && k + 1 < piece.size() && piece[k + 1] == '*') {
      std::size_t depth = 0;
      while (k < piece.size()) {
        if (piece[k] == '/' && k + 1 < piece.size() && piece[k + 1] == '*') {
          ++depth;
          k += 2;
        } else if (piece[k] == '*' && k + 1 < piece.size() && piece[k + 1] == '/') {
          k += 2;
          if (--depth == 0) break;
        } else {
          ++k;
        }
      }
    } else {
      return k;
    }
  }
  return piece.size();
}

// Whether piece holds anything but blanks and comments.
bool holdsStatement(std::string_view piece) {
  return firstToken(piece) < piece.size();
}

}  // namespace

void scan(std::string_view sql, std::vector<Placeholder>& out) {
  out.clear();
  Scanner(sql, out).run();
}

namespace {

// Rewrites sql with the placeholders found in it, as rewrite says.
int32_t rewriteFound(std::string_view sql, const std::vector<Placeholder>& found, std::string& out,
                     std::vector<std::string>* names) {
  static thread_local std::vector<std::string_view> seen;  // names by parameter, "" for "?"
  seen.clear();
  out.clear();
  out.reserve(sql.size() + found.size() * 3);
  int32_t highest = 0;
  bool numbered = false;
  std::size_t copied = 0;
  for (const Placeholder& p : found) {
    if (p.kind == Kind::Numbered) {
      numbered = true;
      if (p.number > highest) highest = p.number;
      continue;
    }
    out.append(sql.substr(copied, p.begin - copied));
    copied = p.end;
    if (p.kind == Kind::Escaped) {
      out += '?';
      continue;
    }
    std::size_t number = seen.size() + 1;
    if (p.kind == Kind::Named) {
      const std::string_view name = sql.substr(p.begin, p.end - p.begin);
      const auto earlier = std::find(seen.begin(), seen.end(), name);
      if (earlier != seen.end()) {
        number = static_cast<std::size_t>(earlier - seen.begin()) + 1;
      } else {
        seen.push_back(name);
      }
    } else {
      seen.emplace_back();
    }
    out += '$';
    out += std::to_string(number);
  }
  out.append(sql.substr(copied));
  if (names != nullptr) names->assign(seen.begin(), seen.end());
  if (!seen.empty() && numbered) return -1;
  return seen.empty() ? highest : static_cast<int32_t>(seen.size());
}

// The statements between the top-level ";" at ends (sql.size() last): 0, 1, or 2 for more.
int32_t countStatements(std::string_view sql, const std::vector<std::size_t>& ends) {
  int32_t statements = 0;
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    if (holdsStatement(sql.substr(from, end - from)) && ++statements > 1) return 2;
    from = end + 1;
  }
  return statements;
}

}  // namespace

int32_t rewrite(std::string_view sql, std::string& out, std::vector<std::string>* names) {
  // Most statements are rewritten once per prepare, on the caller's thread.
  static thread_local std::vector<Placeholder> found;
  if (!mayHoldPlaceholder(sql)) {
    out.assign(sql);
    if (names != nullptr) names->clear();
    return 0;
  }
  scan(sql, found);
  return rewriteFound(sql, found, out, names);
}

Shape analyse(std::string_view sql, std::string& out, std::vector<std::string>* names) {
  static thread_local std::vector<Placeholder> found;
  static thread_local std::vector<std::size_t> ends;
  Shape shape;
  // Most texts have neither a ";" nor a placeholder's first byte: one piece, as it is.
  if (!needsLexing(sql)) {
    out.assign(sql);
    if (names != nullptr) names->clear();
    shape.statements = holdsStatement(sql) ? 1 : 0;
    return shape;
  }
  found.clear();
  ends.clear();
  Scanner(sql, found, &ends).run();
  ends.push_back(sql.size());
  shape.statements = countStatements(sql, ends);
  shape.placeholders = !found.empty();
  if (found.empty()) {
    out.assign(sql);
    if (names != nullptr) names->clear();
  } else {
    shape.parameters = rewriteFound(sql, found, out, names);
  }
  return shape;
}

void splitStatements(std::string_view sql, std::vector<std::string_view>& out) {
  out.clear();
  std::vector<Placeholder> ignored;
  std::vector<std::size_t> ends;
  Scanner(sql, ignored, &ends).run();
  std::size_t from = 0;
  ends.push_back(sql.size());
  for (const std::size_t end : ends) {
    const std::string_view piece = sql.substr(from, end - from);
    if (holdsStatement(piece)) out.push_back(piece);
    from = end + 1;
  }
}

bool singleStatement(std::string_view sql) {
  // Asked for every one-shot statement: the scratch lists stay with the thread.
  static thread_local std::vector<Placeholder> found;
  static thread_local std::vector<std::size_t> ends;
  // Without a ";" or a placeholder's first byte the text is one piece, and no lexing can
  // find another.
  if (sql.find(';') == std::string_view::npos && !mayHoldPlaceholder(sql)) {
    return holdsStatement(sql);
  }
  found.clear();
  ends.clear();
  Scanner(sql, found, &ends).run();
  if (!found.empty()) return false;
  ends.push_back(sql.size());
  int statements = 0;
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    if (holdsStatement(sql.substr(from, end - from)) && ++statements > 1) return false;
    from = end + 1;
  }
  return statements == 1;
}

std::string_view firstWord(std::string_view sql) {
  const std::size_t begin = firstToken(sql);
  std::size_t end = begin;
  while (end < sql.size() && identifierPart(static_cast<unsigned char>(sql[end])))
    ++end;
  return sql.substr(begin, end - begin);
}

bool oneStatement(std::string_view sql) {
  static thread_local std::vector<Placeholder> found;
  static thread_local std::vector<std::size_t> ends;
  if (sql.find(';') == std::string_view::npos) return true;
  found.clear();
  ends.clear();
  Scanner(sql, found, &ends).run();
  ends.push_back(sql.size());
  int statements = 0;
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    if (holdsStatement(sql.substr(from, end - from)) && ++statements > 1) return false;
    from = end + 1;
  }
  return true;
}

}  // namespace dbframe::pg_placeholders

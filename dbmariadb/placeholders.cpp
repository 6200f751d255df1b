// The MariaDB statement lexer: just enough of the server's grammar to tell a placeholder
// or a statement's end from the same character inside a string, an identifier or a comment.
#include "dbmariadb/placeholders.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>

namespace dbframe::my_placeholders {
namespace {

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool identifierStart(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool identifierPart(unsigned char c) {
  return identifierStart(c) || isDigit(c) || c == '$';
}
bool isQuote(unsigned char c) {
  return c == '\'' || c == '"' || c == '`';
}
// "--" starts a comment only when a blank or a control character follows (or nothing).
bool dashComment(std::string_view s, std::size_t k) {
  return k + 1 < s.size() && s[k] == '-' && s[k + 1] == '-' &&
         (k + 2 >= s.size() || static_cast<unsigned char>(s[k + 2]) <= ' ');
}

class Scanner {
 public:
  Scanner(std::string_view sql, Dialect dialect, std::vector<Placeholder>* out,
          std::vector<std::size_t>* ends)
      : s_(sql), dialect_(dialect), out_(out), ends_(ends) {}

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
    if (c == '\'' || c == '"') {
      skipQuoted(c, dialect_.backslashEscapes);
    } else if (c == '`') {
      skipQuoted(c, false);
    } else if (c == '#' || dashComment(s_, i_)) {
      while (i_ < s_.size() && s_[i_] != '\n')
        ++i_;
    } else if (c == '/' && next == '*') {
      comment();
    } else if (c == '*' && next == '/' && executable_) {
      // The end of an executable comment, whose text was read as the statement's.
      executable_ = false;
      i_ += 2;
    } else if (identifierStart(c)) {
      while (i_ < s_.size() && identifierPart(at(i_)))
        ++i_;
    } else if (isDigit(c)) {
      // A number, with any letters glued to it ("1e5", "0x1f"; a name may begin with a
      // digit too).
      while (i_ < s_.size() && (identifierPart(at(i_)) || at(i_) == '.'))
        ++i_;
    } else if (c == '?') {
      add(i_, i_ + 1, false);
      ++i_;
    } else if (c == ':') {
      if (identifierStart(next)) {
        named(i_ + 1);
      } else {
        ++i_;  // ":=" and a label's ':' alike
      }
    } else if (c == '@') {
      at_();
    } else if (c == '$' && identifierStart(next)) {
      named(i_ + 1);
    } else {
      if (c == '(') ++parentheses_;
      if (c == ')' && parentheses_ > 0) --parentheses_;
      if (c == ';' && parentheses_ == 0 && ends_ != nullptr) ends_->push_back(i_);
      ++i_;
    }
  }

  void at_() {
    const unsigned char next = at(i_ + 1);
    const unsigned char before = i_ > 0 ? at(i_ - 1) : 0;
    if (identifierPart(before) || isQuote(before)) {
      ++i_;  // user@host: the host is read as a name or a string
    } else if (next == '@') {
      // A system variable, "@@name" or "@@session.name".
      i_ += 2;
      while (i_ < s_.size() && (identifierPart(at(i_)) || at(i_) == '.'))
        ++i_;
    } else if (identifierStart(next)) {
      named(i_ + 1);
    } else {
      ++i_;  // "@`total`", "@'total'": a user variable, its quoted name read next
    }
  }

  // From an opening quote past the closing one; a doubled quote stays inside, as does a
  // backslash-escaped byte where backslashes escape. Unterminated text runs to the end.
  void skipQuoted(unsigned char quote, bool backslash) {
    std::size_t k = i_ + 1;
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
    i_ = std::min(k, s_.size());
  }

  // "/* ... */" is skipped whole (the server does not nest them); the text of "/*! ... */"
  // and "/*M! ... */" is statement text, after the version number that may open it.
  void comment() {
    std::size_t k = i_ + 2;
    if (at(k) == 'M' && at(k + 1) == '!') ++k;
    if (at(k) == '!' && !executable_) {
      ++k;
      while (isDigit(at(k)))
        ++k;
      executable_ = true;
      i_ = k;
      return;
    }
    const std::size_t close = s_.find("*/", k);
    i_ = close == std::string_view::npos ? s_.size() : close + 2;
  }

  void named(std::size_t k) {
    while (k < s_.size() && identifierPart(at(k)) && at(k) != '$')
      ++k;
    add(i_, k, true);
    i_ = k;
  }

  void add(std::size_t b, std::size_t e, bool named) {
    if (out_ == nullptr) return;
    Placeholder p;
    p.begin = b;
    p.end = e;
    p.named = named;
    out_->push_back(p);
  }

  std::string_view s_;
  Dialect dialect_;
  std::vector<Placeholder>* out_;
  std::vector<std::size_t>* ends_;  // where top-level ";" stand, when asked
  std::size_t i_ = 0;
  std::size_t parentheses_ = 0;
  bool executable_ = false;
};

// Whether sql has a byte a placeholder can begin with. Most statements have none, and
// then need no lexing at all.
bool mayHoldPlaceholder(std::string_view sql) {
  for (const char c : {'?', ':', '@', '$'}) {
    if (std::memchr(sql.data(), c, sql.size()) != nullptr) return true;
  }
  return false;
}

// Past blanks and comments from k; the opening of an executable comment counts as blank,
// as its text is the statement's.
std::size_t skipBlank(std::string_view s, std::size_t k) {
  while (k < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[k]);
    if (c <= ' ') {
      ++k;
    } else if (c == '#' || dashComment(s, k)) {
      while (k < s.size() && s[k] != '\n')
        ++k;
    } else if (c == '/' && k + 1 < s.size() && s[k + 1] == '*') {
      std::size_t open = k + 2;
      if (open < s.size() && s[open] == 'M') ++open;
      if (open < s.size() && s[open] == '!') {
        k = open + 1;
        while (k < s.size() && isDigit(static_cast<unsigned char>(s[k])))
          ++k;
        continue;
      }
      const std::size_t close = s.find("*/", k + 2);
      k = close == std::string_view::npos ? s.size() : close + 2;
    } else {
      break;
    }
  }
  return k;
}

// A word of a statement in upper case, as far as the keywords asked about go: a longer
// word keeps its first letters only, and is none of them.
class Word {
 public:
  bool operator==(std::string_view keyword) const {
    return size_ <= kLongest && std::string_view(text_, size_) == keyword;
  }
  bool operator!=(std::string_view keyword) const { return !(*this == keyword); }

 private:
  friend Word word(std::string_view s, std::size_t& k);
  static constexpr std::size_t kLongest = 15;
  char text_[kLongest + 1] = {};
  std::size_t size_ = 0;
};

// The next word from k (empty when none), and k moved past it.
Word word(std::string_view s, std::size_t& k) {
  k = skipBlank(s, k);
  Word w;
  while (k < s.size() && identifierPart(static_cast<unsigned char>(s[k]))) {
    const char c = s[k++];
    if (w.size_ <= Word::kLongest) {
      w.text_[w.size_] = c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    }
    ++w.size_;
  }
  return w;
}

}  // namespace

void scan(std::string_view sql, Dialect dialect, std::vector<Placeholder>& out) {
  out.clear();
  Scanner(sql, dialect, &out, nullptr).run();
}

int32_t rewrite(std::string_view sql, Dialect dialect, std::string& out,
                std::vector<std::string>& names, std::vector<int32_t>& markers) {
  names.clear();
  markers.clear();
  if (!mayHoldPlaceholder(sql)) {
    out.assign(sql);
    return 0;
  }
  // Most statements are rewritten once per prepare, on the caller's thread.
  static thread_local std::vector<Placeholder> found;
  scan(sql, dialect, found);
  out.clear();
  out.reserve(sql.size());
  std::size_t copied = 0;
  for (const Placeholder& p : found) {
    out.append(sql.substr(copied, p.begin - copied));
    out += '?';
    copied = p.end;
    int32_t parameter = static_cast<int32_t>(names.size());
    if (p.named) {
      const std::string_view name = sql.substr(p.begin, p.end - p.begin);
      const auto earlier = std::find(names.begin(), names.end(), name);
      if (earlier != names.end()) {
        parameter = static_cast<int32_t>(earlier - names.begin());
      } else {
        names.emplace_back(name);
      }
    } else {
      names.emplace_back();
    }
    markers.push_back(parameter);
  }
  out.append(sql.substr(copied));
  return static_cast<int32_t>(names.size());
}

void splitStatements(std::string_view sql, Dialect dialect, std::vector<std::string_view>& out) {
  out.clear();
  std::vector<std::size_t> ends;
  Scanner(sql, dialect, nullptr, &ends).run();
  ends.push_back(sql.size());
  std::size_t from = 0;
  for (const std::size_t end : ends) {
    const std::string_view piece = sql.substr(from, end - from);
    if (skipBlank(piece, 0) < piece.size()) out.push_back(piece);
    from = end + 1;
  }
}

Verb verbOf(std::string_view sql) {
  std::size_t k = 0;
  const Word first = word(sql, k);
  static constexpr std::string_view kAlways[] = {
      "ALTER", "RENAME",  "TRUNCATE",  "GRANT",  "REVOKE", "LOCK",
      "BEGIN", "ANALYZE", "OPTIMIZE",  "REPAIR", "CHECK",  "FLUSH",
      "RESET", "INSTALL", "UNINSTALL", "CACHE",  "CHANGE", "PURGE"};
  for (const std::string_view always : kAlways) {
    if (first == always) return Verb::CommitsImplicitly;
  }
  if (first == "INSERT" || first == "UPDATE" || first == "DELETE" || first == "REPLACE") {
    return Verb::ChangesRows;
  }
  // LOAD DATA does not commit; LOAD INDEX INTO CACHE does.
  if (first == "LOAD") return word(sql, k) == "INDEX" ? Verb::CommitsImplicitly : Verb::ChangesRows;
  if (first == "START")
    return word(sql, k) == "TRANSACTION" ? Verb::CommitsImplicitly : Verb::Other;
  if (first == "COMMIT") return Verb::EndsTransaction;
  if (first == "ROLLBACK") {
    // ROLLBACK [WORK] TO [SAVEPOINT] s keeps the transaction.
    Word next = word(sql, k);
    if (next == "WORK") next = word(sql, k);
    return next == "TO" ? Verb::Other : Verb::EndsTransaction;
  }
  if (first == "CREATE" || first == "DROP") {
    // Temporary tables leave the transaction alone; "CREATE OR REPLACE TEMPORARY" too.
    Word next = word(sql, k);
    if (next == "OR") {
      word(sql, k);
      next = word(sql, k);
    }
    return next != "TEMPORARY" ? Verb::CommitsImplicitly : Verb::Other;
  }
  return Verb::Other;
}

bool commitsImplicitly(std::string_view sql) {
  return verbOf(sql) == Verb::CommitsImplicitly;
}

bool holdsSecondStatement(std::string_view sql, Dialect dialect) {
  if (std::memchr(sql.data(), ';', sql.size()) == nullptr) return false;
  std::vector<std::string_view> pieces;
  splitStatements(sql, dialect, pieces);
  return pieces.size() > 1;
}

}  // namespace dbframe::my_placeholders

// Small scans of SQL text that the SQLite driver makes before or around a compile, kept
// to the few bytes they need.
#pragma once

namespace dbframe::sql_text {

// The first byte of [p, end) past blanks and comments (and semicolons, when asked).
inline const char* skipBlanks(const char* p, const char* end, bool semicolons) {
  for (;;) {
    while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r') || (semicolons && *p == ';')))
      ++p;
    if (end - p >= 2 && p[0] == '-' && p[1] == '-') {
      while (p < end && *p != '\n')
        ++p;
    } else if (end - p >= 2 && p[0] == '/' && p[1] == '*') {
      p += 2;
      while (p < end && !(end - p >= 2 && p[0] == '*' && p[1] == '/'))
        ++p;
      p = end - p >= 2 ? p + 2 : end;
    } else {
      return p;
    }
  }
}

}  // namespace dbframe::sql_text

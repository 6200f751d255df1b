// A fresh temporary folder per test, removed with everything in it afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "database/types.h"

namespace dbframe::testing {

class TempDir {
 public:
  TempDir() {
    std::string templ = (std::filesystem::temp_directory_path() / "dbframe-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = templ;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // The path of name inside the folder.
  std::string file(const std::string& name) const { return (path_ / name).string(); }
  // The same as dbframe text (the paths used in tests are ASCII).
  Text text(const std::string& name) const {
    const std::string p = file(name);
    return Text(p.begin(), p.end());
  }

 private:
  std::filesystem::path path_;
};

// Text from an ASCII or UTF-8-free literal, for readable expectations.
inline Text T(const std::string& s) {
  return Text(s.begin(), s.end());
}

// Text as UTF-8-ish 8-bit string for gtest messages (non-ASCII as '?').
inline std::string narrow(const Text& t) {
  std::string s;
  for (char16_t c : t)
    s += c < 128 ? static_cast<char>(c) : '?';
  return s;
}

}  // namespace dbframe::testing

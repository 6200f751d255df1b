// The version: one number, kept by the build, that the change log's latest entry names.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "database/version.h"

namespace dbframe::testing {
namespace {

TEST(VersionTest, PartsAndTextAgree) {
  const std::string parts = std::to_string(DBFRAME_VERSION_MAJOR) + "." +
                            std::to_string(DBFRAME_VERSION_MINOR) + "." +
                            std::to_string(DBFRAME_VERSION_PATCH);
  EXPECT_EQ(parts, DBFRAME_VERSION);
  EXPECT_EQ(std::string(kVersion), DBFRAME_VERSION);
}

TEST(VersionTest, TheChangeLogStartsWithThisVersion) {
  std::ifstream log(DBFRAME_SOURCE_DIR "/CHANGELOG.md");
  ASSERT_TRUE(log) << "CHANGELOG.md is missing";
  std::string line;
  while (std::getline(log, line) && line.rfind("## ", 0) != 0) {
  }
  EXPECT_EQ(line.substr(0, 3 + std::string(DBFRAME_VERSION).size() + 1),
            std::string("## ") + DBFRAME_VERSION + " ");
}

}  // namespace
}  // namespace dbframe::testing

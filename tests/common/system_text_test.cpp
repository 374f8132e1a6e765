#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "common/system_text.hpp"

using namespace vexo;

// errno values read through the generic category: the texts of the C library, not of a system
// error table that gives the same numbers other meanings.
TEST(SystemText, ErrnoValuesReadAsErrno) {
  EXPECT_EQ(errno_text(EACCES), "Permission denied");
  EXPECT_EQ(errno_text(ENOENT), "No such file or directory");
  EXPECT_EQ(errno_text(ENOSPC), "No space left on device");
}

namespace {
// A component whose messages come in a legacy 8-bit encoding (Latin-2 "ł" is 0xB3).
class Latin2Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "latin2"; }
  std::string message(int) const override { return "b\xB3\xA5" "d zapisu"; }
};
}  // namespace

TEST(SystemText, MessagesAreAlwaysUtf8) {
  static const Latin2Category category;
  EXPECT_EQ(error_code_text(std::error_code(1, category)), "b\xEF\xBF\xBD\xEF\xBF\xBD" "d zapisu");
  EXPECT_EQ(error_code_text(std::make_error_code(std::errc::permission_denied)), "Permission denied");
}

TEST(SystemText, PathsAsUtf8KeepEveryLetter) {
  for (const char* text : {"/home/Łukasz Żółć/.local/share", "C:\\Users\\Gżegżółka\\AppData", "/tmp/🎙 nagrania", ""}) {
    EXPECT_EQ(path_to_utf8(std::filesystem::path(text)), text);
  }
}

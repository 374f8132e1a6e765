#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/log.hpp"

using namespace vexo;

namespace {
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
}  // namespace

TEST(Log, LineFormat) {
  EXPECT_EQ(format_log_line(0, "INFO", "a\r\nb"), "0 [INFO] a  b\n");
  EXPECT_EQ(format_log_line(1700000000, "whatever", "x\ry\nz"), "1700000000 [whatever] x y z\n");
}

// One process-wide directory: the dropping before it is set and the appending after it belong
// to one test.
TEST(Log, DropsBeforeDirectoryThenAppendsAndKeepsFirstDirectory) {
  auto dir = std::filesystem::temp_directory_path() / ("vexo-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  write_log("INFO", "przed ustawieniem");
  EXPECT_FALSE(log_dir());
  set_log_dir(dir);
  set_log_dir(dir / "other");
  EXPECT_EQ(log_dir(), dir);
  write_log("INFO", "Uruchomiono aplikację desktopową");
  write_log("DEBUG-ish", "two\r\nlines");
  std::string text = slurp(dir / kLogFileName);
  EXPECT_EQ(text.find("przed"), std::string::npos);
  auto first_nl = text.find('\n');
  ASSERT_NE(first_nl, std::string::npos);
  EXPECT_NE(text.find(" [INFO] Uruchomiono aplikację desktopową\n"), std::string::npos);
  EXPECT_NE(text.find(" [DEBUG-ish] two  lines\n"), std::string::npos);
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2);
  // A directory removed while running: lines are lost silently, nothing is recreated.
  std::filesystem::remove_all(dir);
  write_log("ERROR", "lost");
  EXPECT_FALSE(std::filesystem::exists(dir));
}

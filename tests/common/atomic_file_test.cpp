// Replacing a file through a temporary file: whatever step fails, the old or the new contents
// are there whole, and no temporary file is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/atomic_file.hpp"

namespace vexo {
namespace {
namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void put(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

struct Dir {
  fs::path path = fs::temp_directory_path() / ("vexo-atomic-" + std::to_string(::getpid()));
  Dir() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Dir() { fs::remove_all(path); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(AtomicFile, ReplacesAndCreates) {
  Dir dir;
  auto file = dir.path / "s.json";
  ASSERT_TRUE(write_file_atomically(file, default_temp_path(file), "first"));
  EXPECT_EQ(slurp(file), "first");
  ASSERT_TRUE(write_file_atomically(file, default_temp_path(file), "second, longer"));
  EXPECT_EQ(slurp(file), "second, longer");
  ASSERT_TRUE(write_file_atomically(file, default_temp_path(file), ""));
  EXPECT_EQ(slurp(file), "");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"s.json"});

  // A temporary file left by a crash is simply overwritten.
  put(default_temp_path(file), "stale and longer than the new text");
  ASSERT_TRUE(write_file_atomically(file, default_temp_path(file), "third"));
  EXPECT_EQ(slurp(file), "third");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"s.json"});
}

// Each step fails in turn, the write after half the bytes went out; the old file stays whole.
// A "crash" (the process dying after a step) is the same failure without the clean-up, so it is
// checked too: the settings file itself is never touched before the rename.
TEST(AtomicFile, FailureAtEachStepKeepsTheOldFile) {
  const AtomicWriteStep steps[] = {AtomicWriteStep::Write, AtomicWriteStep::Flush, AtomicWriteStep::Replace};
  for (auto failing : steps) {
    for (bool crash : {false, true}) {
      Dir dir;
      auto file = dir.path / "s.json";
      auto temp = default_temp_path(file);
      put(file, "old contents");
      auto ops = real_atomic_file_ops();
      const auto real = real_atomic_file_ops();
      const auto err = std::make_error_code(std::errc::no_space_on_device);
      std::vector<std::string> calls;
      ops.write = [&](const fs::path& p, std::string_view bytes) {
        calls.push_back("write " + p.filename().string());
        if (failing != AtomicWriteStep::Write) return real.write(p, bytes);
        (void)real.write(p, bytes.substr(0, bytes.size() / 2));
        return err;
      };
      ops.flush = [&](const fs::path& p) {
        calls.push_back("flush " + p.filename().string());
        return failing == AtomicWriteStep::Flush ? err : real.flush(p);
      };
      ops.replace = [&](const fs::path& from, const fs::path& to) {
        calls.push_back("replace " + from.filename().string() + " " + to.filename().string());
        return failing == AtomicWriteStep::Replace ? err : real.replace(from, to);
      };
      if (crash) ops.discard = [](const fs::path&) {};

      auto r = write_file_atomically(file, temp, "new contents", ops);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().step, failing);
      EXPECT_EQ(r.error().text(), err.message());
      EXPECT_EQ(slurp(file), "old contents") << static_cast<int>(failing) << crash;
      if (!crash) {
        EXPECT_EQ(dir.names(), std::vector<std::string>{"s.json"});
      }
      EXPECT_EQ(calls.front(), "write s.json.tmp");
      if (failing == AtomicWriteStep::Replace) {
        EXPECT_EQ(calls, (std::vector<std::string>{"write s.json.tmp", "flush s.json.tmp",
                                                   "replace s.json.tmp s.json"}));
      }
    }
  }
}

TEST(AtomicFile, RealFailuresGiveTheSystemText) {
  Dir dir;
  auto file = dir.path / "s.json";
  // The temporary file's place is taken by a folder: the write fails, the old file stays.
  put(file, "old");
  fs::create_directory(default_temp_path(file));
  auto w = write_file_atomically(file, default_temp_path(file), "new");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().step, AtomicWriteStep::Write);
  EXPECT_EQ(w.error().text(), std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_EQ(slurp(file), "old");
  fs::remove(default_temp_path(file));

  // The file's place is taken by a folder: the rename fails and the temporary file is removed.
  fs::remove(file);
  fs::create_directory(file);
  auto r = write_file_atomically(file, default_temp_path(file), "new");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, AtomicWriteStep::Replace);
  EXPECT_EQ(r.error().text(), std::error_code(EISDIR, std::generic_category()).message());
  EXPECT_EQ(dir.names(), std::vector<std::string>{"s.json"});
  EXPECT_TRUE(fs::is_directory(file));
}

}  // namespace
}  // namespace vexo

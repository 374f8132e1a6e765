/*
 * Exercises the platform layer from one test program whose main creates the QCoreApplication that
 * some tests need. It covers running work on a thread with a chosen stack size, per-type shared
 * state on a headless App, XDG-based folder lookup, and writing and removing an autostart entry.
 * It also covers Windows command-line quoting, UTF-8 round trips through Qt strings, and the
 * single-instance handover. Tests set and unset process environment variables such as
 * XDG_CONFIG_HOME and HOME without restoring them, so a later test sees what an earlier one left.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <filesystem>
#include <fstream>
#include <pthread.h>
#include <sstream>
#include <stdexcept>

#include "platform/app.hpp"
#include "platform/autostart.hpp"
#include "platform/qt_text.hpp"
#include "platform/single_instance.hpp"
#include "platform/thread.hpp"

using namespace vexo::platform;
namespace fs = std::filesystem;

TEST(Thread, RunsWithTheRequestedStackAndReportsAPanic) {
  size_t stack = 0;
  // stack is captured by reference and filled on the new thread; it is read only after
  // run_on_thread_and_wait has returned.
  auto ok = run_on_thread_and_wait("ctx", 8u << 20, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
  });
  ASSERT_TRUE(ok);
  // The granted stack can be larger than the request, so only the lower bound of 8u << 20 =
  // 8388608 bytes is checked.
  EXPECT_GE(stack, 8u << 20);

  // An exception leaving the body does not reach the caller: it comes back as an error whose kind
  // is Panicked and whose message is the exception's what() text.
  auto panic = run_on_thread_and_wait("ctx", 8u << 20, [] { throw std::logic_error("bad version"); });
  ASSERT_FALSE(panic);
  EXPECT_EQ(panic.error().kind, ThreadFailure::Panicked);
  EXPECT_EQ(panic.error().message, "bad version");
}

// manage reports whether the value was stored. A second value of the same type is refused and the
// first one stays, and a copy of the App still finds the value managed before it was taken.
TEST(App, ManagedStateByTypeKeepsTheFirstValue) {
  App app = App::headless("pl.orvelgreymantle.vexocontrol");
  struct Counter { int n; };
  EXPECT_FALSE(app.state<Counter>());
  EXPECT_TRUE(app.manage(std::make_shared<Counter>(Counter{1})));
  EXPECT_FALSE(app.manage(std::make_shared<Counter>(Counter{2})));
  App copy = app;
  ASSERT_TRUE(copy.state<Counter>());
  EXPECT_EQ(copy.state<Counter>()->n, 1);
  // A headless App has no windows, so looking one up by name gives an empty result.
  EXPECT_FALSE(app.get_window("main"));
}

// The folders are read from the environment at each call: config is XDG_CONFIG_HOME/identifier and
// logs are XDG_DATA_HOME/identifier/logs. A relative XDG_DATA_HOME is ignored in favour of
// HOME/.local/share, and with neither set the lookup is an error, not a path.
TEST(App, FoldersFollowTheXdgHomes) {
  App app = App::headless("pl.orvelgreymantle.vexocontrol");
  ::setenv("XDG_CONFIG_HOME", "/tmp/cfg-x", 1);
  ::setenv("XDG_DATA_HOME", "/tmp/data-x", 1);
  EXPECT_EQ(app.app_config_dir().value(), fs::path("/tmp/cfg-x/pl.orvelgreymantle.vexocontrol"));
  EXPECT_EQ(app.app_log_dir().value(), fs::path("/tmp/data-x/pl.orvelgreymantle.vexocontrol/logs"));
  ::setenv("XDG_DATA_HOME", "relative/ignored", 1);
  ::setenv("HOME", "/home/someone", 1);
  EXPECT_EQ(app.app_log_dir().value(), fs::path("/home/someone/.local/share/pl.orvelgreymantle.vexocontrol/logs"));
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("HOME");
  EXPECT_FALSE(app.app_log_dir());
}

// A per-process folder under the temp directory becomes XDG_CONFIG_HOME, so the entry lands in
// root/autostart/<identifier>.desktop. The entry's Exec line uses the program path from
// QCoreApplication, which is why main builds one first.
TEST(Autostart, EntryWithoutExtraArgumentsAndNothingSwitchedOn) {
  auto root = fs::temp_directory_path() / ("vexo-autostart-" + std::to_string(::getpid()));
  fs::remove_all(root);
  ::setenv("XDG_CONFIG_HOME", root.c_str(), 1);
  Autostart autostart("pl.orvelgreymantle.vexocontrol", "Vexo Orvel Desktop", {});
  EXPECT_EQ(autostart.is_enabled().value(), false);
  ASSERT_TRUE(autostart.enable());
  EXPECT_EQ(autostart.is_enabled().value(), true);
  std::ifstream in(root / "autostart" / "pl.orvelgreymantle.vexocontrol.desktop");
  std::stringstream ss;
  ss << in.rdbuf();
  // The quoted program path must be followed directly by the newline: with no extra arguments
  // nothing may stand between them.
  std::string exec_line = "Exec=\"" + QCoreApplication::applicationFilePath().toStdString() + "\"\n";
  EXPECT_NE(ss.str().find(exec_line), std::string::npos) << ss.str();
  ASSERT_TRUE(autostart.disable());
  EXPECT_EQ(autostart.is_enabled().value(), false);
  EXPECT_TRUE(autostart.disable()) << "disabling twice is fine";
  fs::remove_all(root);
}

// Each extra argument must come back unchanged from CommandLineToArgvW and the C runtime.
TEST(Autostart, WindowsCommandLineQuotesEveryArgument) {
  // The program path holds a space and a non-ASCII letter, and it is always wrapped in quotes as
  // it stands.
  const std::string program = "C:\\Program Files\\Vexo Ł\\vexo.exe";
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"--minimized", R"("--minimized")"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\dir\)", R"("C:\dir\\")"},  // a trailing backslash would escape the closing quote
      {R"(C:\a\\b)", R"("C:\a\\b")"},   // backslashes elsewhere stay as they are
      {R"(a\"b)", R"("a\\\"b")"},        // before a quote: doubled, and the quote escaped
      {R"(\\server\share\\)", R"("\\server\share\\\\")"},
      {"zażółć", R"("zażółć")"},
  };
  // With no arguments the line is only the quoted program; each argument adds a space and then its
  // quoted form.
  EXPECT_EQ(windows_command_line(program, {}), "\"" + program + "\"");
  for (const auto& c : cases)
    EXPECT_EQ(windows_command_line(program, {c.arg}), "\"" + program + "\" " + c.quoted) << c.arg;
  // The first argument's trailing backslash is doubled, so its closing quote is not escaped and
  // "b" stays a separate second argument.
  EXPECT_EQ(windows_command_line(program, {"a\\", "b"}), "\"" + program + R"(" "a\\" "b")");
}

// Paths and arguments reach Qt and come back as UTF-8, whatever the letters.
TEST(QtText, PathsAndArgumentsKeepEveryLetter) {
  // The texts cover plain ASCII, non-ASCII letters, a backslash path, a four-byte emoji and the
  // empty string.
  const std::vector<std::string> texts = {"vexo", "--profile=Gżegżółka", "C:\\Użytkownicy\\Łukasz",
                                          "🎙 nagrania", ""};
  QStringList list;
  for (const auto& t : texts) list << QString::fromUtf8(t);
  // utf8_strings turns the list back into UTF-8 std::strings, element by element and in the same
  // order.
  EXPECT_EQ(utf8_strings(list), texts);
  for (const auto& t : texts) EXPECT_EQ(path_to_qstring(fs::path(t)), QString::fromUtf8(t)) << t;
  // A path built with operator/ joins its parts with forward slashes here, and path_to_qstring
  // keeps them and the non-ASCII letters as they are.
  EXPECT_EQ(path_to_qstring(fs::path("/home/Łukasz") / "webview" / "storage"),
            QStringLiteral(u"/home/Łukasz/webview/storage"));
}

TEST(SingleInstance, HandOverReachesTheFirstAndFailsWithoutOne) {
  // The endpoint name carries the process id, so two test runs at once don't share it.
  std::string name = "vexo-test-si-" + std::to_string(::getpid());
  // With nobody listening, hand_over fails instead of delivering.
  EXPECT_FALSE(SingleInstance::hand_over(name, {"a"}, "/"));
  std::vector<std::string> got_args;
  std::string got_cwd;
  SingleInstance first(name, [&](std::vector<std::string> args, std::string cwd) {
    got_args = std::move(args);
    got_cwd = std::move(cwd);
  });
  std::string error;
  // listen fills error when it fails, and the text is added to the assertion message.
  ASSERT_TRUE(first.listen(&error)) << error;
  std::atomic<bool> handed{false};
  // The handover runs on another thread so this thread stays free to process Qt events for the
  // listener, whose callback fills got_args and got_cwd.
  std::thread second([&] { handed = SingleInstance::hand_over(name, {"prog", "--x", "zażółć"}, "/tmp"); });
  // Up to 400 rounds of 5 ms, about two seconds, stopping as soon as the callback has filled
  // got_args.
  for (int i = 0; i < 400 && got_args.empty(); ++i) {
    QCoreApplication::processEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Joined before handed is read, so the value is final.
  second.join();
  EXPECT_TRUE(handed);
  EXPECT_EQ(got_args, (std::vector<std::string>{"prog", "--x", "zażółć"}));
  EXPECT_EQ(got_cwd, "/tmp");
  // Released: the endpoint is free for a new process.
  first.release();
  // After release nothing listens under the name any more, so a hand_over fails as it did at the
  // start.
  EXPECT_FALSE(SingleInstance::hand_over(name, {"a"}, "/"));
}

// The QCoreApplication lives for the whole run: the autostart test asks it for the program path
// and the single-instance test processes its events.
int main(int argc, char** argv) {
  QCoreApplication qapp(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

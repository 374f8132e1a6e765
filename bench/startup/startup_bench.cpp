// Start-up to the first shown status page, and the memory it takes. Prints figures; asserts
// nothing. Run under a display (xvfb-run -a bench_startup [runs]); each run is a new process.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/application.hpp"
#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "shell/gui_support.hpp"
#include "shell/main_window.hpp"

using Clock = std::chrono::steady_clock;

namespace {

// Resident memory in KiB of a process and of every process below it.
long tree_rss_kib(pid_t root) {
  long total = 0;
  DIR* proc = opendir("/proc");
  if (!proc) return 0;
  std::vector<std::pair<pid_t, pid_t>> parents;
  while (dirent* e = readdir(proc)) {
    pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    parents.emplace_back(pid, ppid);
  }
  closedir(proc);
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (auto [pid, ppid] : parents)
      if (ppid == tree[i]) tree.push_back(pid);
  for (pid_t pid : tree) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);)
      if (l.rfind("VmRSS:", 0) == 0) total += std::atol(l.c_str() + 6);
  }
  return total;
}

// One start in this process: prints "built_ms shown_ms rss_kib".
int one_run(int argc, char** argv) {
  auto t0 = Clock::now();
  vexo::testing::isolate_home("bench-startup");
  vexo::platform::Builder builder(argc, argv);
  auto app = builder.build(vexo::shell::application_config());
  if (!app) return 1;
  auto built = Clock::now();
  if (!vexo::shell::write_diagnostics(*app) || !vexo::shell::create_main_window(*app)) return 1;
  vexo::shell::show_local_page(*app, vexo::shell::kStateConnecting, vexo::shell::kDetailConnecting);
  auto window = app->get_window(vexo::shell::kMainLabel);
  bool shown = vexo::testing::pump_until([&] {
    auto r = vexo::testing::eval_sync(window, "document.getElementById('app-version') && "
                                              "document.getElementById('app-version').textContent === '2.0.7'");
    return r && *r == "true";
  }, std::chrono::seconds(60));
  auto done = Clock::now();
  using ms = std::chrono::duration<double, std::milli>;
  std::printf("%.1f %.1f %ld\n", ms(built - t0).count(), ms(done - t0).count(), shown ? tree_rss_kib(getpid()) : -1L);
  std::fflush(stdout);
  std::_Exit(shown ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--one") return one_run(argc, argv);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> built, shown;
  std::vector<long> rss;
  for (int i = 0; i < runs; ++i) {
    std::string cmd = std::string("\"") + argv[0] + "\" --one";
    FILE* p = popen(cmd.c_str(), "r");
    double b = 0, s = 0;
    long r = 0;
    if (!p || std::fscanf(p, "%lf %lf %ld", &b, &s, &r) != 3) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      if (p) pclose(p);
      continue;
    }
    pclose(p);
    built.push_back(b);
    shown.push_back(s);
    rss.push_back(r);
  }
  if (shown.empty()) return 1;
  auto median = [](auto v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("start-up over %zu runs (median): application built %.1f ms, status page shown %.1f ms, "
              "resident memory with the web engine %.1f MiB\n",
              shown.size(), median(built), median(shown), median(rss) / 1024.0);
}

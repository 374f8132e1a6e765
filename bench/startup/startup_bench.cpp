// Start-up: from process start to the main window's first frame on the screen, its first dark
// frame (the page's background, not a white flash) and the painted status page, read from the
// screen itself; the number of runs that showed a light frame first; and the memory it takes.
// Prints figures; asserts nothing. Run under a display (xvfb-run -a bench_startup [runs]); each
// run is a new process.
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

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include "platform/application.hpp"
#include "shell/app.hpp"
#include "shell/diagnostics.hpp"
#include "support/gui.hpp"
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

// Process start (as the parent saw it) in steady-clock nanoseconds, shared by every process.
long long now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

int luminance(QRgb c) { return (qRed(c) * 299 + qGreen(c) * 587 + qBlue(c) * 114) / 1000; }

// What the screen shows of the main window at one moment.
enum class Frame { None, Dark, Light, Other };

struct Sampler {
  QWidget* host = nullptr;
  QRect area;  // the window's client area on the screen

  // The four corners and the top centre of the page hold nothing but its background.
  Frame sample() const {
    QScreen* screen = QGuiApplication::primaryScreen();
    int dark = 0, light = 0;
    const QPointF spots[] = {{0.03, 0.03}, {0.97, 0.03}, {0.5, 0.03}, {0.03, 0.97}, {0.97, 0.97}};
    for (QPointF f : spots) {
      QPoint p(area.left() + static_cast<int>(f.x() * (area.width() - 8)),
               area.top() + static_cast<int>(f.y() * (area.height() - 8)));
      QImage img = screen->grabWindow(0, p.x(), p.y(), 8, 8).toImage();
      if (img.isNull()) return Frame::None;
      long sum = 0;
      for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) sum += luminance(img.pixel(x, y));
      const long mean = sum / std::max(1, img.width() * img.height());
      if (mean < 48) ++dark;
      if (mean > 160) ++light;
    }
    if (dark == 5) return Frame::Dark;
    if (light >= 3) return Frame::Light;
    return Frame::Other;
  }

  // The status page has painted: bright text on the dark page.
  bool status_page_painted() const {
    QImage img = QGuiApplication::primaryScreen()->grabWindow(0, area.x(), area.y(), area.width(), area.height()).toImage();
    if (img.isNull()) return false;
    long bright = 0;
    for (int y = 0; y < img.height(); y += 2)
      for (int x = 0; x < img.width(); x += 2) bright += luminance(img.pixel(x, y)) > 200;
    return bright > 500 && sample() == Frame::Dark;
  }
};

// One start in this process. Prints "built first_frame first_dark painted light_frames rss_kib",
// the times as steady-clock nanoseconds (0: never seen).
int one_run(int argc, char** argv) {
  vexo::testing::isolate_home("bench-startup");
  vexo::platform::Builder builder(argc, argv);
  auto app = builder.build(vexo::shell::application_config());
  if (!app) return 1;
  const long long built = now_ns();
  if (!vexo::shell::write_diagnostics(*app) || !vexo::shell::create_main_window(*app)) return 1;
  vexo::shell::show_local_page(*app, vexo::shell::kStateConnecting, vexo::shell::kDetailConnecting);

  Sampler sampler;
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->windowTitle() == QString::fromUtf8(vexo::shell::kDisplayName.data(), vexo::shell::kDisplayName.size()))
      sampler.host = w;
  if (!sampler.host) return 1;
  long long first_frame = 0, first_dark = 0, painted = 0;
  int light_frames = 0;
  auto last_full = Clock::now();
  const auto end = Clock::now() + std::chrono::seconds(60);
  while (!painted && Clock::now() < end) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    QWindow* handle = sampler.host->windowHandle();
    if (!handle || !handle->isExposed()) continue;
    // Only what is on the screen counts (a small virtual screen may cut the window).
    sampler.area = QRect(sampler.host->mapToGlobal(QPoint(0, 0)), sampler.host->size())
                       .intersected(QGuiApplication::primaryScreen()->geometry());
    const Frame f = sampler.sample();
    const long long t = now_ns();
    if (f == Frame::None) continue;
    if (!first_frame) first_frame = t;
    if (f == Frame::Light) ++light_frames;
    if (f == Frame::Dark && !first_dark) first_dark = t;
    if (f == Frame::Dark && Clock::now() - last_full > std::chrono::milliseconds(10)) {
      last_full = Clock::now();
      if (sampler.status_page_painted()) painted = now_ns();
    }
  }
  std::printf("%lld %lld %lld %lld %d %ld\n", built, first_frame, first_dark, painted, light_frames,
              painted ? tree_rss_kib(getpid()) : -1L);
  std::fflush(stdout);
  std::_Exit(painted ? 0 : 1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--one") return one_run(argc, argv);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  std::vector<double> built, frame, dark, painted;
  std::vector<long> rss;
  int runs_with_light = 0;
  for (int i = 0; i < runs; ++i) {
    std::string cmd = std::string("exec \"") + argv[0] + "\" --one";
    const long long start = now_ns();
    FILE* p = popen(cmd.c_str(), "r");
    long long b = 0, f = 0, d = 0, s = 0;
    int light = 0;
    long r = 0;
    if (!p || std::fscanf(p, "%lld %lld %lld %lld %d %ld", &b, &f, &d, &s, &light, &r) != 6 || !s) {
      std::fprintf(stderr, "run %d failed\n", i + 1);
      if (p) pclose(p);
      continue;
    }
    pclose(p);
    auto ms = [start](long long t) { return t ? (t - start) / 1e6 : -1.0; };
    built.push_back(ms(b));
    frame.push_back(ms(f));
    dark.push_back(ms(d));
    painted.push_back(ms(s));
    rss.push_back(r);
    runs_with_light += light > 0;
  }
  if (painted.empty()) return 1;
  auto median = [](auto v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("start-up over %zu runs (median, from process start): application built %.1f ms, "
              "first window frame %.1f ms, first dark frame %.1f ms, status page painted %.1f ms; "
              "runs with a light frame: %d; resident memory with the web engine %.1f MiB\n",
              painted.size(), median(built), median(frame), median(dark), median(painted), runs_with_light,
              median(rss) / 1024.0);
}

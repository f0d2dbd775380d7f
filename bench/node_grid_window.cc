// The node grid as the user will see it: a window of the runner's size holding five hundred
// node tiles in two columns, themed. Started by node_grid_startup.sh beside the bare window
// (the same window with one label) to compare time to the first frame and memory; with
// --measure it also times, after the first frame:
//   - applying a view model where one node's latency changed (and counts rows built), and
//   - scrolling the grid on the frame clock for a few seconds, counting frames and the frames
//     that came later than one refresh interval and a half after the one before (dropped), and
//   - the program's processor use at rest with one tile's busy ring turning (a latency test
//     under way) against the same grid with no ring, in alternating rounds of a few seconds.
// GRID_NODES=n shows n nodes, GRID_OVERSCAN=px keeps rows that far beyond the view,
// GRID_TRACE=1 lists the late frames.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include <sys/resource.h>

#include <gtkmm.h>

#include "node_grid_view.h"
#include "theme/theme.h"
#include "ui/kit/theme_provider.h"

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 866;
constexpr int kApplyRuns = 200;
constexpr double kScrollSeconds = 5.0;
constexpr double kScrollPixelsPerSecond = 1200.0;
constexpr int kRingRounds = 5;
constexpr unsigned kRingSettleMs = 300;
constexpr unsigned kRingMeasureMs = 2000;

using Clock = std::chrono::steady_clock;

// Processor time of this thread, in ms.
double cpuMs() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Processor time of the whole program (every thread), in ms.
double processCpuMs() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

class GridWindow : public Gtk::Window {
public:
  explicit GridWindow(bool measure, int count) : grid_("en", count), measure_(measure) {
    set_title("node-grid");
    set_default_size(kWidth, kHeight);
    theme_.apply(tovira::detail::_buildTOVIRATheme(tovira::Brightness::light, 0xFF2563EB));
    add(grid_);
    grid_.show();
    if (const char* overscan = std::getenv("GRID_OVERSCAN"))
      grid_.list().setOverscan(std::atoi(overscan));
    if (measure_)
      signal_map_event().connect([this](GdkEventAny*) {
        Glib::signal_timeout().connect_once([this] { measureApply(); }, 500);
        return false;
      });
  }

private:
  void measureApply() {
    auto& list = grid_.list();
    auto& models = grid_.models();
    list.resetStats();
    std::vector<double> times;
    for (int run = 0; run < kApplyRuns; ++run) {
      models[run % models.size()].data.node.latencyMs += 7;
      const auto start = Clock::now();
      list.apply(models);
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    std::printf("apply one latency change: median %.3f ms, max %.3f ms over %d runs; rows built "
                "%zu, rows applied %zu, rows moved %zu\n",
                median(times), *std::max_element(times.begin(), times.end()), kApplyRuns,
                list.stats().built, list.stats().applied, list.stats().moved);
    std::fflush(stdout);
    measureFrames();
  }

  // The frame after each change: its layout and paint, measured from the frame clock's
  // before-paint to its after-paint.
  void measureFrames() {
    GdkFrameClock* clock = gtk_widget_get_frame_clock(GTK_WIDGET(grid_.gobj()));
    before_ =
        g_signal_connect(clock, "before-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                           static_cast<GridWindow*>(self)->paintStart_ = Clock::now();
                           static_cast<GridWindow*>(self)->cpuStart_ = cpuMs();
                         }),
                         this);
    after_ = g_signal_connect(clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                static_cast<GridWindow*>(self)->afterPaint();
                              }),
                              this);
    frameRun_ = 0;
    changeOne();
  }

  void changeOne() {
    auto& models = grid_.models();
    models[(frameRun_ * 37) % models.size()].data.node.latencyMs += 7;
    grid_.list().apply(models);
    changed_ = true;
  }

  void afterPaint() {
    if (scrolling_) {
      scrollWork_.push_back(
          std::chrono::duration<double, std::milli>(Clock::now() - paintStart_).count());
      scrollCpu_.push_back(cpuMs() - cpuStart_);
      return;
    }
    if (!changed_)
      return;
    changed_ = false;
    frameTimes_.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - paintStart_).count());
    if (++frameRun_ < kApplyRuns / 4) {
      Glib::signal_idle().connect_once([this] { changeOne(); });
      return;
    }
    std::printf("the frame after one latency change (layout and paint): median %.3f ms, max "
                "%.3f ms over %zu frames\n",
                median(frameTimes_), *std::max_element(frameTimes_.begin(), frameTimes_.end()),
                frameTimes_.size());
    std::fflush(stdout);
    Glib::signal_timeout().connect_once([this] { startScroll(); }, 300);
  }

  void startScroll() {
    auto adjustment = grid_.get_vadjustment();
    adjustment->set_value(0);
    scrolling_ = true;
    grid_.list().resetStats();
    tick_ = grid_.add_tick_callback(
        [this](const Glib::RefPtr<Gdk::FrameClock>& clock) { return onTick(clock); });
  }

  bool onTick(const Glib::RefPtr<Gdk::FrameClock>& clock) {
    const gint64 now = clock->get_frame_time();
    if (firstFrame_ == 0) {
      firstFrame_ = now;
      gint64 refresh = 0, presentation = 0;
      clock->get_refresh_info(now, refresh, presentation);
      refreshUs_ = refresh > 0 ? refresh : 16667;
    } else {
      intervals_.push_back((now - lastFrame_) / 1000.0);
    }
    lastFrame_ = now;
    const double elapsed = (now - firstFrame_) / 1e6;
    auto adjustment = grid_.get_vadjustment();
    const double range = adjustment->get_upper() - adjustment->get_page_size();
    // Down and back up, so the whole list goes by.
    double offset = std::fmod(elapsed * kScrollPixelsPerSecond, 2 * range);
    if (offset > range)
      offset = 2 * range - offset;
    adjustment->set_value(offset);
    if (elapsed < kScrollSeconds)
      return true;
    const double limit = 1.5 * refreshUs_ / 1000.0;
    const auto dropped =
        std::count_if(intervals_.begin(), intervals_.end(), [&](double ms) { return ms > limit; });
    if (std::getenv("GRID_TRACE"))
      for (std::size_t i = 0; i < intervals_.size(); ++i)
        if (intervals_[i] > limit)
          std::printf("late frame %zu: %.1f ms\n", i, intervals_[i]);
    std::printf("scroll %.1f s at %.0f px/s: %zu frames (%.1f per second), refresh interval "
                "%.2f ms, median interval %.2f ms, longest %.2f ms, dropped %ld\n",
                elapsed, kScrollPixelsPerSecond, intervals_.size() + 1,
                (intervals_.size()) / elapsed, refreshUs_ / 1000.0, median(intervals_),
                *std::max_element(intervals_.begin(), intervals_.end()),
                static_cast<long>(dropped));
    const auto& stats = grid_.list().stats();
    std::printf("  per scrolled frame, layout and paint: wall median %.2f ms, max %.2f ms; this "
                "program's processor time median %.2f ms, max %.2f ms (the rest waits for the X "
                "server); row widgets %zu for %zu nodes; %zu rows reused for other nodes, %.3f ms "
                "each\n",
                median(scrollWork_), *std::max_element(scrollWork_.begin(), scrollWork_.end()),
                median(scrollCpu_), *std::max_element(scrollCpu_.begin(), scrollCpu_.end()),
                grid_.list().widgetCount(), grid_.list().size(), stats.recycled,
                stats.recycled ? stats.recycleMicros / 1000.0 / stats.recycled : 0.0);
    std::fflush(stdout);
    scrolling_ = false;
    GdkFrameClock* frameClock = gtk_widget_get_frame_clock(GTK_WIDGET(grid_.gobj()));
    g_signal_handler_disconnect(frameClock, before_);
    g_signal_handler_disconnect(frameClock, after_);
    grid_.get_vadjustment()->set_value(0);
    ringRound_ = 0;
    Glib::signal_timeout().connect_once([this] { ringPhase(true); }, kRingSettleMs);
    return false;
  }

  // One phase of a round: the tile whose test runs (the grid's third) turns its ring or not;
  // after a settle, the program's processor use over a few seconds of rest.
  void ringPhase(bool turning) {
    auto& models = grid_.models();
    for (auto& model : models)
      model.data.testing = false;
    models[2].data.testing = turning;
    grid_.list().apply(models);
    Glib::signal_timeout().connect_once(
        [this, turning] {
          const double before = processCpuMs();
          const auto began = Clock::now();
          Glib::signal_timeout().connect_once(
              [this, turning, before, began] {
                const double wall =
                    std::chrono::duration<double, std::milli>(Clock::now() - began).count();
                const double percent = 100 * (processCpuMs() - before) / wall;
                if (turning) {
                  turningPercent_ = percent;
                  ringPhase(false);
                  return;
                }
                std::printf("busy ring round %d: %.2f %% CPU turning, %.2f %% at rest\n",
                            ringRound_ + 1, turningPercent_, percent);
                std::fflush(stdout);
                if (++ringRound_ < kRingRounds)
                  ringPhase(true);
                else
                  hide();
              },
              kRingMeasureMs);
        },
        kRingSettleMs);
  }

  tovira::ThemeProvider theme_;
  tovira::gallery::NodeGridView grid_;
  bool measure_;
  guint tick_ = 0;
  gulong before_ = 0, after_ = 0;
  int frameRun_ = 0;
  bool changed_ = false;
  bool scrolling_ = false;
  std::vector<double> scrollWork_, scrollCpu_;
  double cpuStart_ = 0;
  Clock::time_point paintStart_;
  std::vector<double> frameTimes_;
  gint64 firstFrame_ = 0, lastFrame_ = 0, refreshUs_ = 16667;
  std::vector<double> intervals_;
  int ringRound_ = 0;
  double turningPercent_ = 0;
};

} // namespace

int main(int argc, char** argv) {
  bool measure = argc > 1 && std::strcmp(argv[1], "--measure") == 0;
  // GRID_NODES=n shows another number of nodes (0 shows what the program costs without any).
  const char* nodes = std::getenv("GRID_NODES");
  const int count = nodes != nullptr ? std::atoi(nodes) : 500;
  auto app = Gtk::Application::create("com.tovira.bench.nodegrid", Gio::APPLICATION_NON_UNIQUE);
  GridWindow* window = nullptr;
  app->signal_activate().connect([&] {
    window = new GridWindow(measure, count);
    app->add_window(*window);
    window->show();
  });
  const int status = app->run(1, argv);
  delete window;
  return status;
}

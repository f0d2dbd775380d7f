// The overview's share of a frame: what a controller change costs the UI loop with five
// hundred nodes (the record composed from the controller, then applied), the whole frame that
// follows it, and the traffic chart's repaint of 300 s of samples; beside the bare window's
// frame (a label changed, laid out and drawn at the same size). Needs a display:
//
//   xvfb-run -a build/bench/overview_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

#include <memory>
#include <string>

#include <benchmark/benchmark.h>
#include <gtkmm.h>

#include "shell/desktop_shell_state.h"
#include "ui/kit/flag_images.h"
#include "ui/kit/theme_provider.h"
#include "ui/pages/app_frame.h"
#include "ui/pages/overview/overview_page.h"
#include "window/window_composition.h"

using namespace tovira;

namespace {

constexpr int kWidth = 1280;
constexpr int kHeight = 866;
constexpr int kNodes = 500;

bool display() {
  static const bool opened = [] {
    if (!gtk_init_check(nullptr, nullptr))
      return false;
    Gtk::Main::init_gtkmm_internals();
    return true;
  }();
  return opened;
}

void settle() {
  auto context = Glib::MainContext::get_default();
  for (int round = 0; round < 4; ++round)
    while (context->pending())
      context->iteration(false);
}

// Lays the window out and draws all of it, as the frame clock's layout and paint phases do.
void frame(Gtk::OffscreenWindow& window, const Cairo::RefPtr<Cairo::ImageSurface>& surface) {
  window.check_resize();
  auto cr = Cairo::Context::create(surface);
  gtk_widget_draw(GTK_WIDGET(window.gobj()), cr->cobj());
}

std::vector<NodeInfo> nodes() {
  static const char* const kRegions[] = {"Japan",         "Singapore",      "Germany",
                                         "United States", "United Kingdom", "Canada",
                                         "Australia",     "France"};
  static const char* const kCodes[] = {"JP", "SG", "DE", "US", "GB", "CA", "AU", "FR"};
  std::vector<NodeInfo> list;
  for (int i = 0; i < kNodes; ++i) {
    NodeInfo node;
    node.id = "node-" + std::to_string(i);
    node.name = std::string(kRegions[i % 8]) + " " + std::to_string(i);
    node.region = kRegions[i % 8];
    node.countryCode = kCodes[i % 8];
    node.latencyMs = 30 + (i * 37) % 400;
    node.loadPercent = (i * 13) % 100;
    list.push_back(std::move(node));
  }
  return list;
}

void BM_BareWindowFrame(benchmark::State& state) {
  if (!display()) {
    state.SkipWithError("no display");
    return;
  }
  Gtk::OffscreenWindow window;
  window.set_default_size(kWidth, kHeight);
  Gtk::Label label("bare");
  window.add(label);
  window.show_all();
  settle();
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kWidth, kHeight);
  int tick = 0;
  for (auto _ : state) {
    label.set_text(++tick % 2 ? "bare" : "frame");
    frame(window, surface);
  }
}

// One window over a controller that holds five hundred nodes; each iteration the controller's
// state changes as a latency result changes it (one node's latency), and the window applies it.
struct OverviewWorld {
  OverviewWorld()
      : theme(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB)),
        shell(DesktopShellInputs{.languageCode = "en"}) {
    provider.apply(theme);
    shell._nodes = nodes();
    shell._selectedNodeId = shell._nodes[7].id;
    shell._loadingNodes = false;
    frame = std::make_unique<AppFrame>();
    frame->setTheme(theme);
    window.set_default_size(kWidth, kHeight);
    window.add(*frame);
    page = &static_cast<OverviewPage&>(
        frame->showPage(0, [this] { return std::make_unique<OverviewPage>(flags); }));
    apply();
    window.show_all();
    settle();
  }
  ~OverviewWorld() { window.remove(); }
  void change(int tick) { shell._nodes[static_cast<std::size_t>(tick % kNodes)].latencyMs += 1; }
  // A change the page shows: the chosen node's latency (hero line, figure card, its tile).
  void visibleChange(int tick) { shell._nodes[7].latencyMs = 30 + tick % 2; }
  void apply() { page->apply(overviewRecord(shell, "workstation"), OverviewCallbacks{}); }

  TOVIRATheme theme;
  ThemeProvider provider;
  FlagImages flags;
  DesktopShellState shell;
  Gtk::OffscreenWindow window;
  std::unique_ptr<AppFrame> frame;
  OverviewPage* page = nullptr;
};

void BM_OverviewApplyControllerChange500Nodes(benchmark::State& state) {
  if (!display()) {
    state.SkipWithError("no display");
    return;
  }
  OverviewWorld world;
  int tick = 0;
  const int built = world.page->nodeCard().tilesBuilt();
  for (auto _ : state) {
    world.change(++tick);
    world.apply();
  }
  state.counters["tiles_built_during_run"] = world.page->nodeCard().tilesBuilt() - built;
}

void BM_OverviewApplyVisibleChange500Nodes(benchmark::State& state) {
  if (!display()) {
    state.SkipWithError("no display");
    return;
  }
  OverviewWorld world;
  int tick = 0;
  const int built = world.page->nodeCard().tilesBuilt();
  for (auto _ : state) {
    world.visibleChange(++tick);
    world.apply();
  }
  state.counters["tiles_built_during_run"] = world.page->nodeCard().tilesBuilt() - built;
}

void BM_OverviewFrameAfterControllerChange500Nodes(benchmark::State& state) {
  if (!display()) {
    state.SkipWithError("no display");
    return;
  }
  OverviewWorld world;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kWidth, kHeight);
  int tick = 0;
  for (auto _ : state) {
    world.visibleChange(++tick);
    world.apply();
    frame(world.window, surface);
  }
}

void BM_TrafficChartRepaint300s(benchmark::State& state) {
  if (!display()) {
    state.SkipWithError("no display");
    return;
  }
  OverviewTrafficChart chart;
  auto points = std::make_shared<std::vector<TrafficPoint>>();
  for (int i = 0; i < 300; ++i)
    points->push_back(
        TrafficPoint{{}, 500'000 + (i * 7919) % 3'000'000, 80'000 + (i * 104729) % 400'000});
  chart.apply(points, {0x332563EB, 0x2916A34A, 0x0F2563EB});
  // The hero's size at the page's full width.
  constexpr int kChartWidth = 1124, kChartHeight = 202;
  auto surface = Cairo::ImageSurface::create(Cairo::FORMAT_ARGB32, kChartWidth, kChartHeight);
  for (auto _ : state) {
    auto cr = Cairo::Context::create(surface);
    chart.paint(cr, kChartWidth, kChartHeight);
    cairo_surface_flush(surface->cobj());
  }
}

BENCHMARK(BM_BareWindowFrame)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverviewApplyControllerChange500Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverviewApplyVisibleChange500Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OverviewFrameAfterControllerChange500Nodes)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TrafficChartRepaint300s)->Unit(benchmark::kMicrosecond);

} // namespace

#pragma once

// The home page: the access banner, the hero status card (power button, status, chosen node,
// live speeds, the usage-scene and proxy-mode menus, the traffic chart behind it), the queued
// plan notice, the node card with the four figure cards, and the homepage announcement. It sees
// only its record and callbacks; each part is applied only when its share of the record
// changed, so an unchanged record builds and touches no widget.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/drawingarea.h>
#include <gtkmm/grid.h>
#include <gtkmm/label.h>
#include <gtkmm/overlay.h>
#include <gtkmm/spinner.h>

#include "base/loop.h"
#include "base/task.h"
#include "models/account_commerce_records.h"
#include "models/home_node_card_mode.h"
#include "models/node_info.h"
#include "models/protocol_scene.h"
#include "models/proxy_mode.h"
#include "models/subscription_access_state.h"
#include "models/traffic_snapshot.h"
#include "models/user_info.h"
#include "ui/kit/layout.h"
#include "ui/kit/ui_clock.h"
#include "ui/kit/view_model.h"
#include "ui/widgets/cards.h"
#include "ui/widgets/mono_controls.h"
#include "ui/widgets/node_tile.h"
#include "ui/widgets/node_widgets.h"

namespace tovira {

class FlagImages;
class SubscriptionAccessBanner;
class QueuedSubscriptionNoticeBanner;

// The page's record: plain values only. The window composition fills it from the controller.
struct OverviewVm {
  std::string language = "en";
  std::optional<UserInfo> user{}; // present when signed in
  bool guestAccess = false;
  bool connected = false;
  bool busy = false;
  std::string connectionDurationLabel{};
  std::int64_t connectionSeconds = 0;
  std::string connectionClock{}; // the formatted duration while connected
  ProxyMode proxyMode = ProxyMode::rule;
  ProtocolScene protocolScene = ProtocolScene::automatic;
  bool sceneSwitching = false;
  bool nodesLoading = false;
  std::optional<NodeInfo> selectedNode{};
  std::string selectedNodeId{};
  std::optional<TrafficSnapshot> trafficSnapshot{};
  TrafficPointList trafficPoints{};
  bool liveTrafficEnabled = true;
  std::optional<DeviceSessionsInfo> deviceSessions{};
  std::string deviceName{};
  // The node card's lists, made from the node list by the composition (at most five each, the
  // private nodes all).
  std::vector<NodeInfo> recommendedNodes{};
  std::vector<NodeInfo> frequentNodes{};
  std::vector<NodeInfo> favoriteNodes{};
  std::vector<NodeInfo> privateNodes{};
  HomeNodeCardMode homeNodeCardMode = HomeNodeCardMode::recommended;
  std::vector<PlanInfo> plans{};
  std::set<std::string> testingNodeIds{};
  int latencyTestDone = 0;
  int latencyTestTotal = 0;
  SubscriptionAccessState subscriptionAccess{};
  std::string announcement{};
  bool queuedNoticeDismissed = false;
  bool operator==(const OverviewVm&) const = default;
};

struct OverviewCallbacks {
  std::function<void()> onToggleConnection{};
  std::function<void(bool)> onLiveTrafficChanged{};
  // Complete later with true when applied.
  std::function<base::Task<bool>(ProxyMode)> onProxyModeSelected{};
  std::function<base::Task<bool>(ProtocolScene)> onProtocolSceneSelected{};
  std::function<void(const NodeInfo&)> onSelectNode{};
  std::function<void()> onRetestNodes{};
  std::function<void(HomeNodeCardMode)> onHomeNodeCardModeChanged{};
  std::function<void()> onOpenCustomRules{};
  std::function<void()> onViewAllNodes{};
  std::function<void()> onOpenPlans{};
  std::function<void()> onDismissAnnouncement{};
  std::function<void()> onDismissQueuedNotice{};
};

// --- the hero's parts ---

// The chart behind the hero: two smooth lines and a soft fill, repainted only when the list
// object or a colour changes.
class OverviewTrafficChart : public Gtk::DrawingArea {
public:
  struct Colors {
    std::uint32_t download = 0, upload = 0, fill = 0;
    bool operator==(const Colors&) const = default;
  };
  OverviewTrafficChart();
  // True when a repaint was asked for. The accessible description follows the points, so a
  // screen reader hears what the picture shows.
  bool apply(TrafficPointList points, Colors colors);
  // Draws into any context (the bench and tests call it directly).
  void paint(const Cairo::RefPtr<Cairo::Context>& cr, double width, double height) const;
  int paints() const { return paints_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  void describe();
  TrafficPointList points_;
  Colors colors_;
  bool applied_ = false;
  int paints_ = 0;
};

// The power button: a ring and a core with the power symbol; hover and press scale.
class PowerToggle : public Gtk::Button {
public:
  explicit PowerToggle(base::Clock& clock);
  void apply(bool connected, bool enabled, bool dark, std::function<void()> onToggle);
  double scale() const { return scale_; }
  bool hovered() const { return hovered_; }
  bool pressed() const { return pressed_; }
  void stepAnimations() { animation_.step(); }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  void setHovered(bool hovered);
  void setPressed(bool pressed);
  void retarget();
  double target() const;

  bool connected_ = false, enabled_ = true, dark_ = false;
  bool hovered_ = false, pressed_ = false;
  double scale_ = 1, from_ = 1, to_ = 1, lift_ = 0, liftFrom_ = 0, liftTo_ = 0;
  std::function<void()> onToggle_;
  ClockAnimation animation_;
};

// A menu trigger: an outlined button whose content the menu sets; announced as a button with
// an expanded state and the current value.
class MenuTrigger : public Gtk::Button {
public:
  MenuTrigger(const std::string& key, int minimumWidth);
  void apply(const std::string& icon, const std::string& label, bool open, bool pending,
             bool enabled);

private:
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Spinner spinner_;
  Gtk::Image icon_, arrow_;
  Gtk::Label label_;
};

class RootOverlay;

// What the hero's two menus share: the trigger, a panel in the window's overlay with one button
// per choice, closed by Escape, a second press of the trigger or the menu leaving the screen,
// and a choice that shows "switching" on the trigger until the controller answers. `Choice` is
// the menu's enum; each menu builds its own option buttons and places its own panel.
template <class Choice> class OverviewChoiceMenu : public Gtk::Box {
public:
  ~OverviewChoiceMenu() override;
  bool open() const { return open_; }
  bool pending() const { return pending_; }
  MenuTrigger& trigger() { return trigger_; }
  Gtk::Widget& panel() { return *panel_; }
  void openPanel();
  void dismiss();
  // An option's press, as a click or Enter gives it.
  void choose(Choice choice);

protected:
  struct Look {
    std::string panelKey;
    int panelSpacing = 0;
    // The choices in the order of their buttons.
    std::vector<Choice> order;
    const char* pendingKey = "";
    // The panel is marked "pending" while a choice waits.
    bool markPanelPending = false;
    const char* what = "";
  };
  OverviewChoiceMenu(const std::string& triggerKey, int triggerWidth, Look look);
  // Takes the record; rebuilds the options when the language or the choice changed.
  void applyChoice(const std::string& language, Choice current, bool enabled,
                   std::function<base::Task<bool>(Choice)> onSelected);
  virtual std::string triggerIcon(Choice current) const = 0;
  virtual const char* labelKey(Choice choice) const = 0;
  // One option's button, not yet connected to a press.
  virtual Gtk::Button* buildOption(Choice choice) = 0;
  // Where the panel opens in the overlay (it may size the panel first).
  virtual std::pair<int, int> placePanel(RootOverlay& root) = 0;

  std::string language_ = "en";
  Choice current_{};
  std::unique_ptr<Gtk::Box> panel_;

private:
  void showTrigger();
  void rebuildOptions();
  base::Task<void> select(Choice choice);

  Look look_;
  bool enabled_ = true;
  bool open_ = false;
  bool pending_ = false;
  std::function<base::Task<bool>(Choice)> onSelected_;
  MenuTrigger trigger_;
  std::vector<Gtk::Button*> options_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The proxy-mode menu: a panel with one card per mode, centred on the window's right side.
class ProxyModeMenu : public OverviewChoiceMenu<ProxyMode> {
public:
  ProxyModeMenu();
  void apply(const std::string& language, ProxyMode current, bool enabled,
             std::function<base::Task<bool>(ProxyMode)> onSelected,
             std::function<void()> onOpenCustomRules);

private:
  std::string triggerIcon(ProxyMode current) const override;
  const char* labelKey(ProxyMode mode) const override;
  Gtk::Button* buildOption(ProxyMode mode) override;
  std::pair<int, int> placePanel(RootOverlay& root) override;

  std::function<void()> onOpenCustomRules_;
};

// The usage-scene menu: a dropdown of the scenes under its trigger.
class ProtocolSceneMenu : public OverviewChoiceMenu<ProtocolScene> {
public:
  ProtocolSceneMenu();
  void apply(const std::string& language, ProtocolScene current, bool enabled,
             std::function<base::Task<bool>(ProtocolScene)> onSelected);

private:
  std::string triggerIcon(ProtocolScene current) const override;
  const char* labelKey(ProtocolScene scene) const override;
  Gtk::Button* buildOption(ProtocolScene scene) override;
  std::pair<int, int> placePanel(RootOverlay& root) override;
};

// The hero status card.
class HeroStatusCard : public Gtk::Overlay {
public:
  struct Vm {
    std::string language = "en";
    bool connected = false, busy = false;
    std::string durationText{};
    std::optional<NodeInfo> selectedNode{};
    std::string noNodeMessage{};
    std::optional<TrafficSnapshot> snapshot{};
    bool liveTrafficEnabled = true;
    ProxyMode mode = ProxyMode::rule;
    ProtocolScene scene = ProtocolScene::automatic;
    bool sceneSwitching = false;
    bool operator==(const Vm&) const = default;
  };
  HeroStatusCard(FlagImages& flags, base::Clock& clock);
  void apply(const Vm& vm, TrafficPointList points, const OverviewCallbacks& callbacks);

  PowerToggle& power() { return power_; }
  ProxyModeMenu& modeMenu() { return modeMenu_; }
  ProtocolSceneMenu& sceneMenu() { return sceneMenu_; }
  OverviewTrafficChart& chart() { return chart_; }
  Gtk::Label& statusLine() { return status_; }
  Gtk::Label& title() { return title_; }
  Gtk::Label& nodeLine() { return nodeLine_; }
  Gtk::Label& downText() { return down_; }
  Gtk::Label& upText() { return up_; }
  Gtk::Label& clockText() { return clock_; }
  Gtk::Button& liveTrafficToggle() { return live_; }

protected:
  bool on_draw(const Cairo::RefPtr<Cairo::Context>& cr) override;

private:
  bool dark() const;
  Applied<Vm> applied_;
  Vm vm_;
  OverviewCallbacks callbacks_;
  OverviewTrafficChart chart_;
  Gtk::Box row_{Gtk::ORIENTATION_HORIZONTAL, 0};
  PowerToggle power_;
  Gtk::Box status_column_{Gtk::ORIENTATION_VERTICAL, 0};
  Gtk::Label status_, title_;
  Gtk::Box nodeRow_{Gtk::ORIENTATION_HORIZONTAL, 6};
  Gtk::Image shield_;
  RegionFlagIcon flag_;
  Gtk::Label nodeLine_;
  Gtk::Box figures_{Gtk::ORIENTATION_HORIZONTAL, 16};
  Gtk::Label down_, up_, clock_;
  Gtk::Box controls_{Gtk::ORIENTATION_VERTICAL, 10};
  Gtk::Button live_;
  Gtk::Image liveIcon_;
  Gtk::Box selectors_{Gtk::ORIENTATION_HORIZONTAL, 10};
  Gtk::Box sceneColumn_{Gtk::ORIENTATION_VERTICAL, 4}, modeColumn_{Gtk::ORIENTATION_VERTICAL, 4};
  Gtk::Label sceneCaption_, modeCaption_;
  ProtocolSceneMenu sceneMenu_;
  ProxyModeMenu modeMenu_;
};

// The node card: a segmented choice of lists, "View all", the retest button and up to five
// nodes.
class RecommendedNodesCard : public CardPanel {
public:
  struct Vm {
    std::string language = "en";
    std::vector<NodeInfo> shown{};
    HomeNodeCardMode mode = HomeNodeCardMode::recommended; // the effective mode
    bool hasPrivate = false;
    std::string selectedNodeId{};
    bool nodesLoading = false;
    bool testing = false;
    int done = 0, total = 0;
    std::string noNodeMessage{};
    bool operator==(const Vm&) const = default;
  };
  RecommendedNodesCard(FlagImages& flags, base::Clock& clock);
  void apply(const Vm& vm, const OverviewCallbacks& callbacks);
  MonoSegmented& modes() { return modes_; }
  Gtk::Button& refreshButton() { return refresh_; }
  std::vector<NodeTile*> tiles();
  // Tiles built so far (the bench and tests count them).
  int tilesBuilt() const { return built_; }

private:
  Applied<Vm> applied_;
  OverviewCallbacks callbacks_;
  FlagImages& flags_;
  MonoSegmented modes_;
  Gtk::Box actions_{Gtk::ORIENTATION_HORIZONTAL, 4};
  MonoActionButton viewAll_;
  Gtk::Button refresh_;
  Gtk::Spinner refreshSpinner_;
  Gtk::Image refreshIcon_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label empty_;
  std::vector<std::unique_ptr<NodeTile>> tiles_;
  int built_ = 0;
};

// The homepage announcement: an information card with a close button.
class HomepageAnnouncementCard : public Gtk::Box {
public:
  HomepageAnnouncementCard();
  void apply(const std::string& language, const std::string& text, std::function<void()> onDismiss);
  Gtk::Label& text() { return text_; }
  Gtk::Button& dismissButton() { return dismiss_; }

private:
  Gtk::Image icon_;
  Gtk::Box column_{Gtk::ORIENTATION_VERTICAL, 5};
  Gtk::Label title_, text_;
  Gtk::Button dismiss_;
  std::function<void()> onDismiss_;
};

class OverviewPage : public AppPage {
public:
  OverviewPage(FlagImages& flags, base::Clock& clock = base::loopClock());
  ~OverviewPage() override;
  void apply(const OverviewVm& vm, OverviewCallbacks callbacks);

  HeroStatusCard& hero() { return hero_; }
  RecommendedNodesCard& nodeCard() { return nodeCard_; }
  std::vector<MonoKpiCard*> figureCards();
  HomepageAnnouncementCard& announcement() { return announcement_; }
  SubscriptionAccessBanner* accessBanner() { return accessBanner_.get(); }
  QueuedSubscriptionNoticeBanner& queuedNotice() { return *queuedNotice_; }
  // How many parts were applied since the page was made (for tests and the bench).
  int partsApplied() const { return partsApplied_; }

private:
  void layoutDashboard(bool narrow);
  void releaseDashboard();

  base::Clock& clock_;
  Applied<OverviewVm> applied_;
  OverviewCallbacks callbacks_;
  // What the parts hold: each calls the matching member of `callbacks_` at the time.
  OverviewCallbacks forward_;
  Gtk::Box body_{Gtk::ORIENTATION_VERTICAL, 0};
  HeroStatusCard hero_;
  std::unique_ptr<QueuedSubscriptionNoticeBanner> queuedNotice_;
  RecommendedNodesCard nodeCard_;
  Gtk::Grid kpiGrid_;
  // The dashboard's row (wide) or column (narrow) around the node card and the figure grid.
  std::unique_ptr<Gtk::Container> dashboardLayout_;
  std::optional<bool> dashboardNarrow_;
  WidthBreakpoint dashboard_;
  std::vector<std::unique_ptr<MonoKpiCard>> kpis_;
  Applied<std::vector<MonoKpiCardVm>> appliedKpis_;
  HomepageAnnouncementCard announcement_;
  std::unique_ptr<SubscriptionAccessBanner> accessBanner_;
  Applied<std::string> appliedAnnouncement_;
  int partsApplied_ = 0;
};

} // namespace tovira

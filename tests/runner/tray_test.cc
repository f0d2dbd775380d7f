#include <memory>

#include "base/gio_async.h"
#include "runner_harness.h"

using namespace tovira;
using namespace tovira::testing;
using engine::Value;

namespace {

// What the tray menu shows and allows, read from the real GtkMenu.
struct MenuView {
  std::vector<std::string> labels;
  std::vector<bool> sensitive;
  std::vector<std::string> modeLabels;
  std::vector<bool> modeMarked;
  std::vector<bool> modeSensitive;
  bool bootMarked = false;
};

MenuView viewOf(const std::vector<MenuEntry>& entries) {
  MenuView view;
  for (const auto& entry : entries) {
    view.labels.push_back(entry.separator ? "---" : entry.label);
    view.sensitive.push_back(entry.sensitive);
    if (entry.check)
      view.bootMarked = entry.active;
    for (const auto& mode : entry.submenu) {
      view.modeLabels.push_back(mode.label);
      view.modeMarked.push_back(mode.active);
      view.modeSensitive.push_back(mode.sensitive);
    }
  }
  return view;
}

MenuView readMenu(GtkMenu* menu) {
  return viewOf(menuEntries(menu));
}

struct VariantFree {
  void operator()(GVariant* value) const { g_variant_unref(value); }
};
using Variant = std::unique_ptr<GVariant, VariantFree>;

// Calls a method of an object on the session bus the way the desktop's tray host does. The
// runner's own objects answer from this process's loop, so the call must not block it.
base::Task<Variant> callOnBus(std::string name, std::string path, const char* interface,
                              const char* method, GVariant* arguments, const char* replyType) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  auto result = co_await base::gioAsync([&](GAsyncReadyCallback ready, gpointer data) {
    g_dbus_connection_call(bus, name.c_str(), path.c_str(), interface, method, arguments,
                           G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, ready,
                           data);
  });
  GError* error = nullptr;
  Variant reply(g_dbus_connection_call_finish(bus, result.get(), &error));
  g_object_unref(bus);
  base::throwIfError(error);
  co_return reply;
}

// The item the runner's indicator registered with the tray host, as bus name and object path.
struct TrayItem {
  std::string name;
  std::string path;
};

// Waits until the tray host lists one item, on this process's connection (the runner's
// application's). An earlier test's connection in the same program is dropped by the host in
// its own time, so its item may still be listed for a moment.
base::Task<TrayItem> registeredItem() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const std::string ours = g_dbus_connection_get_unique_name(bus);
  g_object_unref(bus);
  std::vector<std::string> items;
  auto onlyOurs = [&] {
    items = trayHostItems();
    return items.size() == 1 && items.front().rfind(ours + "/", 0) == 0;
  };
  try {
    co_await waitUntil(onlyOurs, "the indicator's registration");
  } catch (const base::StateError&) {
    std::string listed;
    for (const auto& item : items)
      listed += " " + item;
    throw base::StateError("the tray host lists [" + listed + " ], not one item of " + ours);
  }
  co_return TrayItem{ours, items.front().substr(ours.size())};
}

// One entry of the menu the tray host reads from the item (dbusmenu), as the desktop shows it.
struct HostEntry {
  int id = 0;
  MenuEntry shown;
  std::vector<HostEntry> children;
  // The menu's object path, on the root.
  std::string path;
};

HostEntry hostEntry(GVariant* node) {
  HostEntry entry;
  GVariant* properties = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &entry.id, &properties, &children);
  const gchar* text = nullptr;
  entry.shown.separator =
      g_variant_lookup(properties, "type", "&s", &text) && g_strcmp0(text, "separator") == 0;
  if (g_variant_lookup(properties, "label", "&s", &text))
    entry.shown.label = text;
  gboolean enabled = TRUE;
  g_variant_lookup(properties, "enabled", "b", &enabled);
  entry.shown.sensitive = enabled;
  entry.shown.check = g_variant_lookup(properties, "toggle-type", "&s", &text);
  gint32 state = 0;
  entry.shown.active = g_variant_lookup(properties, "toggle-state", "i", &state) && state == 1;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  while (GVariant* child = g_variant_iter_next_value(&iter)) {
    GVariant* inner = g_variant_get_variant(child);
    entry.children.push_back(hostEntry(inner));
    entry.shown.submenu.push_back(entry.children.back().shown);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(children);
  g_variant_unref(properties);
  return entry;
}

// The menu as the tray host reads it: the item names its menu object, whose layout it fetches.
base::Task<HostEntry> hostMenu(TrayItem item) {
  Variant menuPath =
      co_await callOnBus(item.name, item.path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)");
  GVariant* path = nullptr;
  g_variant_get(menuPath.get(), "(v)", &path);
  const std::string menu = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  Variant layout = co_await callOnBus(
      item.name, menu, "com.canonical.dbusmenu", "GetLayout",
      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  GVariant* root = g_variant_get_child_value(layout.get(), 1);
  HostEntry entry = hostEntry(root);
  g_variant_unref(root);
  entry.path = menu;
  co_return entry;
}

Value state(std::vector<std::pair<std::string, Value>> members) {
  return Value::map(std::move(members));
}

struct MenuCase {
  const char* name;
  std::vector<Value> published; // each sent with "setTrayState", in order
  std::vector<std::string> labels;
  std::vector<bool> sensitive;
  std::vector<std::string> modeLabels;
  std::vector<bool> modeMarked;
  std::vector<bool> modeSensitive;
  bool bootMarked;
};

const std::vector<std::string> kEnglishModes = {"Smart Rules", "Global Proxy",
                                                "Full Traffic (TUN)"};
std::vector<std::string> englishMenu(bool connected) {
  return {"Show main window",
          "Refresh data",
          connected ? "Connection status: Connected" : "Connection status: Disconnected",
          connected ? "Disconnect" : "Connect",
          "Mode",
          "Start on boot",
          "---",
          "Exit TOVIRA"};
}
// Show, refresh, status, connect, mode, start on boot, separator, exit.
const std::vector<bool> kIdle = {true, false, false, true, true, true, true, true};
const std::vector<bool> kIdleRefresh = {true, true, false, true, true, true, true, true};
const std::vector<bool> kBlocked = {true, false, false, false, true, true, true, true};

const std::vector<MenuCase> kMenuCases = {
    {"before any state: English, disconnected, rules, no refresh",
     {},
     englishMenu(false),
     kIdle,
     kEnglishModes,
     {true, false, false},
     {false, true, true},
     false},
    {"connected with refresh, global mode, start on boot",
     {state({{"connected", Value::boolean(true)},
             {"mode", Value::string("global")},
             {"startOnBoot", Value::boolean(true)},
             {"canRefresh", Value::boolean(true)}})},
     englishMenu(true),
     kIdleRefresh,
     kEnglishModes,
     {false, true, false},
     {true, false, true},
     true},
    {"tunnel marks and disables full traffic",
     {state({{"mode", Value::string("tunnel")}})},
     englishMenu(false),
     kIdle,
     kEnglishModes,
     {false, false, true},
     {true, true, false},
     false},
    {"an unknown mode counts as rules",
     {state({{"mode", Value::string("direct")}})},
     englishMenu(false),
     kIdle,
     kEnglishModes,
     {true, false, false},
     {false, true, true},
     false},
    {"busy disables connect, refresh and modes",
     {state({{"busy", Value::boolean(true)}, {"canRefresh", Value::boolean(true)}})},
     englishMenu(false),
     kBlocked,
     kEnglishModes,
     {true, false, false},
     {false, false, false},
     false},
    {"a required update blocks the same items",
     {state({{"requiredUpdate", Value::boolean(true)}, {"canRefresh", Value::boolean(true)}})},
     englishMenu(false),
     kBlocked,
     kEnglishModes,
     {true, false, false},
     {false, false, false},
     false},
    {"a later state without busy clears it; other members stay",
     {state({{"busy", Value::boolean(true)}, {"connected", Value::boolean(true)}}),
      state({{"canRefresh", Value::boolean(true)}})},
     englishMenu(true),
     kIdleRefresh,
     kEnglishModes,
     {true, false, false},
     {false, true, true},
     false},
    {"members of the wrong type: flags kept, busy false",
     {state({{"connected", Value::boolean(true)}, {"busy", Value::boolean(true)}}),
      state({{"connected", Value::string("no")}, {"busy", Value::string("yes")}})},
     englishMenu(true),
     kIdle,
     kEnglishModes,
     {true, false, false},
     {false, true, true},
     false},
    {"a list is no state: nothing changes",
     {state({{"connected", Value::boolean(true)}, {"mode", Value::string("global")}}),
      Value::list({Value::boolean(false)})},
     englishMenu(true),
     kIdle,
     kEnglishModes,
     {false, true, false},
     {true, false, true},
     false},
    {"German and a Chinese locale with a country fall back to English",
     {state({{"languageCode", Value::string("de")}}),
      state({{"languageCode", Value::string("zh-CN")}})},
     englishMenu(false),
     kIdle,
     kEnglishModes,
     {true, false, false},
     {false, true, true},
     false},
    {"Portuguese",
     {state({{"languageCode", Value::string("pt")}})},
     {"Mostrar janela principal", "Atualizar dados", "Status da conexão: Desconectado", "Conectar",
      "Modo", "Iniciar com o sistema", "---", "Sair do TOVIRA"},
     kIdle,
     {"Regras inteligentes", "Proxy global", "Tráfego completo (TUN)"},
     {true, false, false},
     {false, true, true},
     false},
    {"Chinese, connected",
     {state({{"languageCode", Value::string("zh")}, {"connected", Value::boolean(true)}})},
     {"显示主窗口", "刷新数据", "当前连接状态：已连接", "断开连接", "模式", "自启动", "---",
      "退出 TOVIRA"},
     kIdle,
     {"智能规则", "全局代理", "全流量代理 (TUN)"},
     {true, false, false},
     {false, true, true},
     false},
    {"Spanish",
     {state({{"languageCode", Value::string("es")}})},
     {"Mostrar ventana principal", "Actualizar datos", "Estado de conexión: Desconectado",
      "Conectar", "Modo", "Iniciar al arrancar", "---", "Salir de TOVIRA"},
     kIdle,
     {"Reglas inteligentes", "Proxy global", "Tráfico completo (TUN)"},
     {true, false, false},
     {false, true, true},
     false},
    {"Indonesian",
     {state({{"languageCode", Value::string("id")}})},
     {"Tampilkan jendela utama", "Segarkan data", "Status koneksi: Terputus", "Hubungkan", "Mode",
      "Mulai saat boot", "---", "Keluar dari TOVIRA"},
     kIdle,
     {"Aturan cerdas", "Proksi global", "Lalu lintas penuh (TUN)"},
     {true, false, false},
     {false, true, true},
     false},
};

class RunnerTray : public RunnerTest {
protected:
  // The menu needs no window manager.
  bool useWindowManager() const override { return false; }
};

// The desktop's tray shows the menu the indicator exports, not the GtkMenu itself: each state
// is read both ways.
TEST_F(RunnerTray, MenuMirrorsThePublishedStateInEveryLanguage) {
  std::vector<MenuView> views;
  std::vector<MenuView> hostViews;
  std::vector<int> nullAnswers;
  // Each case starts from the default state.
  const Value reset = state({{"connected", Value::boolean(false)},
                             {"mode", Value::string("rule")},
                             {"languageCode", Value::string("en")},
                             {"startOnBoot", Value::boolean(false)}});
  const int status = run([&](AppSide& side) -> base::Task<void> {
    const TrayItem item = co_await registeredItem();
    for (const auto& c : kMenuCases) {
      int answers = 0;
      co_await side.tray->invokeMethod("setTrayState", reset);
      for (const auto& published : c.published) {
        Value answer = co_await side.tray->invokeMethod("setTrayState", published);
        answers += answer.isNull() ? 1 : 0;
      }
      nullAnswers.push_back(answers);
      views.push_back(readMenu(side.trayMenu()));
      const HostEntry hostRoot = co_await hostMenu(item);
      hostViews.push_back(viewOf(hostRoot.shown.submenu));
    }
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(views.size(), kMenuCases.size());
  ASSERT_EQ(hostViews.size(), kMenuCases.size());
  for (std::size_t i = 0; i < kMenuCases.size(); ++i) {
    const MenuCase& c = kMenuCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nullAnswers[i], static_cast<int>(c.published.size()));
    for (const MenuView* view : {&views[i], &hostViews[i]}) {
      SCOPED_TRACE(view == &views[i] ? "the runner's menu" : "the menu the tray host reads");
      EXPECT_EQ(view->labels, c.labels);
      EXPECT_EQ(view->sensitive, c.sensitive);
      EXPECT_EQ(view->modeLabels, c.modeLabels);
      EXPECT_EQ(view->modeMarked, c.modeMarked);
      EXPECT_EQ(view->modeSensitive, c.modeSensitive);
      EXPECT_EQ(view->bootMarked, c.bootMarked);
    }
  }
}

// Chooses the entry at `index` (and within its submenu at `subIndex`) of the current menu.
void choose(AppSide& side, std::size_t index, int subIndex = -1) {
  auto entries = menuEntries(side.trayMenu());
  GtkWidget* item =
      subIndex < 0 ? entries.at(index).widget : entries.at(index).submenu.at(subIndex).widget;
  gtk_menu_item_activate(GTK_MENU_ITEM(item));
}

enum Item { kShow = 0, kRefresh = 1, kConnect = 3, kMode = 4, kBoot = 5, kExit = 7 };

// The calls the runner made on "tovira/tray" from the `from`th on that a menu choice makes (the
// window's visibility reports come on their own).
std::vector<std::string> choicesSince(const AppSide& side, std::size_t from) {
  std::vector<std::string> methods;
  for (std::size_t i = from; i < side.trayCalls.size(); ++i) {
    if (side.trayCalls[i].method != "windowVisibilityChanged") {
      methods.push_back(side.trayCalls[i].method);
    }
  }
  return methods;
}

// Clicks an entry of the exported menu, as the desktop's tray does when the user chooses it.
base::Task<void> clickInTray(TrayItem item, std::string menuPath, int id) {
  co_await callOnBus(item.name, menuPath, "com.canonical.dbusmenu", "Event",
                     g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
}

TEST_F(RunnerTray, MenuChoicesBecomeCallsOnlyWhileTheirConditionsHold) {
  std::vector<std::string> idleCalls, blockedCalls;
  std::string modeSent;
  const Value refreshable = state({{"canRefresh", Value::boolean(true)}});
  const Value busy = state({{"busy", Value::boolean(true)}, {"canRefresh", Value::boolean(true)}});
  const Value empty = state({});
  const int status = run([&](AppSide& side) -> base::Task<void> {
    co_await side.tray->invokeMethod("setTrayState", refreshable);
    auto sentSince = [&](std::size_t from) { return choicesSince(side, from); };
    std::size_t mark = side.trayCalls.size();
    choose(side, kRefresh);
    choose(side, kConnect);
    choose(side, kMode, 1);
    choose(side, kBoot);
    co_await waitUntil([&] { return sentSince(mark).size() == 4; }, "four calls");
    idleCalls = sentSince(mark);
    for (const auto& call : side.trayCalls) {
      if (call.method == "setMode")
        modeSent = call.arguments.asString();
    }

    // Disabled items cannot be chosen by hand; activating them anyway shows that each action
    // checks its condition again when chosen.
    co_await side.tray->invokeMethod("setTrayState", busy);
    mark = side.trayCalls.size();
    choose(side, kRefresh);
    choose(side, kConnect);
    choose(side, kMode, 2);
    choose(side, kBoot);
    co_await waitUntil([&] { return !sentSince(mark).empty(); }, "start on boot");
    // Let anything else that was (wrongly) sent arrive too.
    co_await side.tray->invokeMethod("setTrayState", empty);
    blockedCalls = sentSince(mark);
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(idleCalls, (std::vector<std::string>{"refreshData", "toggleConnection", "setMode",
                                                 "toggleStartOnBoot"}));
  EXPECT_EQ(modeSent, "global");
  EXPECT_EQ(blockedCalls, (std::vector<std::string>{"toggleStartOnBoot"}));
}

// The desktop's tray sends a choice as an event on the exported menu; each reaches the
// application as the same call as a choice in the runner's own menu.
TEST_F(RunnerTray, ChoicesInTheDesktopsTrayReachTheApplication) {
  std::vector<std::string> calls;
  std::string modeSent;
  const Value refreshable = state({{"canRefresh", Value::boolean(true)}});
  const int status = run([&](AppSide& side) -> base::Task<void> {
    const TrayItem item = co_await registeredItem();
    co_await side.tray->invokeMethod("setTrayState", refreshable);
    const HostEntry menu = co_await hostMenu(item);
    const std::size_t mark = side.trayCalls.size();
    for (const HostEntry* entry : {&menu.children.at(kRefresh), &menu.children.at(kConnect),
                                   &menu.children.at(kMode).children.at(1),
                                   &menu.children.at(kBoot), &menu.children.at(kExit)}) {
      co_await clickInTray(item, menu.path, entry->id);
    }
    co_await waitUntil([&] { return choicesSince(side, mark).size() == 5; }, "five calls");
    calls = choicesSince(side, mark);
    for (const auto& call : side.trayCalls) {
      if (call.method == "setMode")
        modeSent = call.arguments.asString();
    }
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(calls, (std::vector<std::string>{"refreshData", "toggleConnection", "setMode",
                                             "toggleStartOnBoot", "requestExit"}));
  EXPECT_EQ(modeSent, "global");
}

// The application may refuse a mode or start on boot (the core turns the mode down, the desktop
// refuses the autostart entry) and then publishes nothing new: the marks must not follow the click.
TEST_F(RunnerTray, MarksShowOnlyWhatTheApplicationPublishedNeverTheClick) {
  MenuView afterChoices, afterPublished;
  const Value confirmed =
      state({{"mode", Value::string("tunnel")}, {"startOnBoot", Value::boolean(true)}});
  const int status = run([&](AppSide& side) -> base::Task<void> {
    const std::size_t mark = side.trayCalls.size();
    auto sent = [&] {
      std::size_t count = 0;
      for (std::size_t i = mark; i < side.trayCalls.size(); ++i)
        count += side.trayCalls[i].method == "windowVisibilityChanged" ? 0 : 1;
      return count;
    };
    choose(side, kMode, 2);
    choose(side, kBoot);
    co_await waitUntil([&] { return sent() == 2; }, "mode and start on boot");
    afterChoices = readMenu(side.trayMenu());
    co_await side.tray->invokeMethod("setTrayState", confirmed);
    afterPublished = readMenu(side.trayMenu());
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(afterChoices.modeMarked, (std::vector<bool>{true, false, false}));
  EXPECT_FALSE(afterChoices.bootMarked);
  EXPECT_EQ(afterPublished.modeMarked, (std::vector<bool>{false, false, true}));
  EXPECT_TRUE(afterPublished.bootMarked);
}

TEST_F(RunnerTray, TwoExitChoicesSendOneRequestAndCompleteExitEndsWithZero) {
  int requests = 0;
  const Value empty = state({});
  const int status = run([&](AppSide& side) -> base::Task<void> {
    choose(side, kExit);
    choose(side, kExit);
    co_await waitUntil([&] { return side.count("requestExit") > 0; }, "requestExit");
    // Anything a second choice sent would have arrived by now.
    co_await side.tray->invokeMethod("setTrayState", empty);
    requests = side.count("requestExit");
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_EQ(requests, 1);
}

TEST_F(RunnerTray, CompleteExitWithoutARequestEndsTheProgramToo) {
  bool answered = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    Value answer = co_await side.tray->invokeMethod("completeExit");
    answered = answer.isNull();
  });
  EXPECT_EQ(status, 0);
  // The answer is given before the window goes.
  EXPECT_TRUE(answered);
}

TEST_F(RunnerTray, WithoutCompleteExitTheProgramEndsEightSecondsAfterTheRequest) {
  bool openJustBefore = false;
  bool secondChoiceRestarted = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    choose(side, kExit);
    co_await waitUntil([&] { return side.count("requestExit") == 1; }, "requestExit");
    // The application never confirms; the runner ends the program on its own, 8 s after the
    // first choice: a second choice does not start the limit again.
    side.clock->advance(4000);
    choose(side, kExit);
    side.clock->advance(3999);
    openJustBefore = side.window() != nullptr;
    side.clock->advance(1);
    secondChoiceRestarted = side.window() != nullptr;
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(openJustBefore);
  EXPECT_FALSE(secondChoiceRestarted);
}

TEST_F(RunnerTray, UnknownTrayMethodsAreNotImplemented) {
  bool missing = false;
  const int status = run([&](AppSide& side) -> base::Task<void> {
    try {
      co_await side.tray->invokeMethod("setIcon", Value::string("x"));
    } catch (const engine::MissingHandlerError&) {
      missing = true;
    }
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(missing);
}

} // namespace

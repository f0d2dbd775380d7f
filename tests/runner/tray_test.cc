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

MenuView readMenu(GtkMenu* menu) {
  MenuView view;
  for (const auto& entry : menuEntries(menu)) {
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

TEST_F(RunnerTray, MenuMirrorsThePublishedStateInEveryLanguage) {
  std::vector<MenuView> views;
  std::vector<int> nullAnswers;
  // Each case starts from the default state.
  const Value reset = state({{"connected", Value::boolean(false)},
                             {"mode", Value::string("rule")},
                             {"languageCode", Value::string("en")},
                             {"startOnBoot", Value::boolean(false)}});
  const int status = run([&](AppSide& side) -> base::Task<void> {
    for (const auto& c : kMenuCases) {
      int answers = 0;
      co_await side.tray->invokeMethod("setTrayState", reset);
      for (const auto& published : c.published) {
        Value answer = co_await side.tray->invokeMethod("setTrayState", published);
        answers += answer.isNull() ? 1 : 0;
      }
      nullAnswers.push_back(answers);
      views.push_back(readMenu(side.trayMenu()));
    }
    side.completeExit();
  });
  EXPECT_EQ(status, 0);
  ASSERT_EQ(views.size(), kMenuCases.size());
  for (std::size_t i = 0; i < kMenuCases.size(); ++i) {
    const MenuCase& c = kMenuCases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(nullAnswers[i], static_cast<int>(c.published.size()));
    EXPECT_EQ(views[i].labels, c.labels);
    EXPECT_EQ(views[i].sensitive, c.sensitive);
    EXPECT_EQ(views[i].modeLabels, c.modeLabels);
    EXPECT_EQ(views[i].modeMarked, c.modeMarked);
    EXPECT_EQ(views[i].modeSensitive, c.modeSensitive);
    EXPECT_EQ(views[i].bootMarked, c.bootMarked);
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

TEST_F(RunnerTray, MenuChoicesBecomeCallsOnlyWhileTheirConditionsHold) {
  std::vector<std::string> idleCalls, blockedCalls;
  std::string modeSent;
  const Value refreshable = state({{"canRefresh", Value::boolean(true)}});
  const Value busy = state({{"busy", Value::boolean(true)}, {"canRefresh", Value::boolean(true)}});
  const Value empty = state({});
  const int status = run([&](AppSide& side) -> base::Task<void> {
    co_await side.tray->invokeMethod("setTrayState", refreshable);
    auto sentSince = [&](std::size_t from) {
      std::vector<std::string> methods;
      for (std::size_t i = from; i < side.trayCalls.size(); ++i) {
        if (side.trayCalls[i].method != "windowVisibilityChanged") {
          methods.push_back(side.trayCalls[i].method);
        }
      }
      return methods;
    };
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

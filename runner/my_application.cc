/*
 * Runs the GTK shell around the engine view: one window, a tray icon with its menu, and the method
 * channels that link them to the application drawn in the view. Activation builds the window, then
 * the channels, then the tray. Tray items send requests over the tray channel; the application
 * answers by publishing its state, which is kept in MyApplication and from which the icons and the
 * menu are made anew. Exit takes the same path: a request goes out, and the answer or a timer
 * destroys the window, which ends the run.
 */
#include "my_application.h"

#include <csignal>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gdk/gdk.h>
#include <glib-unix.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include "base/loop.h"
#include "engine/channels.h"
#include "engine/method_channel.h"
#include "engine/value.h"
#include "engine/view.h"
#include "payment_channel.h"

namespace tovira::runner {

using engine::TovMethodCall;
using engine::TovMethodChannel;
namespace tray = engine::channels::tray;
namespace applications = engine::channels::applications;

namespace {

// Serves as the program name and as the GApplication id; the id is what lets a second launch find
// the instance already running.
constexpr const char* kApplicationId = "com.tovira.linux";
constexpr const char* kTitle = "TOVIRA";
// The indicator is given these names rather than images, and load_bundled_icon opens files of the
// same names with .png added, so names and files must change together.
constexpr const char* kIconName = "tovira";
constexpr const char* kConnectedIconName = "tovira-connected";
constexpr int kWindowWidth = 1280;
constexpr int kWindowHeight = 866;
// How long the application may take to answer an exit request: 8000 ms, eight seconds.
constexpr guint kExitLimitMs = 8000;
// How long a restored window is held above the others; clear_keep_above_cb then lets go, so it
// does not stay pinned on top.
constexpr guint kKeepAboveMs = 400;
constexpr int kApplicationIconSize = 48;
// The runner's own images of its icons come from the bundle's 128-pixel size, the largest a
// window manager or tray shows; the 512-pixel images serve the indicator through the icon theme.
// A 512-pixel window icon would cost a decode at every start, a megabyte to the X server and a
// scaling in the window manager before it maps the window.
constexpr const char* kBundledIconSize = "128x128";
// The sizes handed to the window manager, each scaled from the one before.
constexpr int kWindowIconSizes[] = {64, 48, 32, 16};

// The tray menu's texts in one language.
struct TrayTexts {
  const char* language;
  const char* showWindow;
  const char* refresh;
  const char* statusConnected;
  const char* statusDisconnected;
  const char* connect;
  const char* disconnect;
  const char* mode;
  const char* rule;
  const char* global;
  const char* tunnel;
  const char* startOnBoot;
  const char* exit;
};

// English must stay first, because trayTexts falls back to entry 0. The texts are matched to the
// fields by position. A further language needs a row here and its code in trayLanguage, which
// otherwise turns that code into "en" before it is looked up.
constexpr TrayTexts kTrayTexts[] = {
    {"en", "Show main window", "Refresh data", "Connection status: Connected",
     "Connection status: Disconnected", "Connect", "Disconnect", "Mode", "Smart Rules",
     "Global Proxy", "Full Traffic (TUN)", "Start on boot", "Exit TOVIRA"},
    {"es", "Mostrar ventana principal", "Actualizar datos", "Estado de conexión: Conectado",
     "Estado de conexión: Desconectado", "Conectar", "Desconectar", "Modo", "Reglas inteligentes",
     "Proxy global", "Tráfico completo (TUN)", "Iniciar al arrancar", "Salir de TOVIRA"},
    {"pt", "Mostrar janela principal", "Atualizar dados", "Status da conexão: Conectado",
     "Status da conexão: Desconectado", "Conectar", "Desconectar", "Modo", "Regras inteligentes",
     "Proxy global", "Tráfego completo (TUN)", "Iniciar com o sistema", "Sair do TOVIRA"},
    {"id", "Tampilkan jendela utama", "Segarkan data", "Status koneksi: Terhubung",
     "Status koneksi: Terputus", "Hubungkan", "Putuskan", "Mode", "Aturan cerdas", "Proksi global",
     "Lalu lintas penuh (TUN)", "Mulai saat boot", "Keluar dari TOVIRA"},
    {"zh", "显示主窗口", "刷新数据", "当前连接状态：已连接", "当前连接状态：未连接", "连接",
     "断开连接", "模式", "智能规则", "全局代理", "全流量代理 (TUN)", "自启动", "退出 TOVIRA"},
};

// The comparison accepts null, so a null language gets English as well. The reference points into
// the static table and stays valid.
const TrayTexts& trayTexts(const char* language) {
  for (const auto& texts : kTrayTexts) {
    if (g_strcmp0(texts.language, language) == 0)
      return texts;
  }
  return kTrayTexts[0];
}

// The menu's language: one of the four translations when named exactly, else English.
const char* trayLanguage(const char* code) {
  // Returns the literal from this list, not the argument, so the result outlives the caller's
  // string. "pt-BR" equals none of them and gives "en".
  for (const char* known : {"es", "pt", "id", "zh"}) {
    if (g_strcmp0(code, known) == 0)
      return known;
  }
  return "en";
}

// The mode the menu marks: "global" and "tunnel" as named, anything else counts as rules.
const char* trayMode(const char* mode) {
  // Null also falls through to "rule", so exactly one of the three mode items is marked whatever
  // was published.
  if (g_strcmp0(mode, "global") == 0)
    return "global";
  if (g_strcmp0(mode, "tunnel") == 0)
    return "tunnel";
  return "rule";
}

} // namespace

// GObject hands the instance out zeroed: pointers start null, flags FALSE and source ids 0, and
// my_application_init sets only what differs. Dispose releases what the fields own; window,
// window_image and clock are borrowed.
struct MyApplication {
  // Must stay the first member: GObject's casts treat a pointer to this struct as a pointer to its
  // parent.
  GtkApplication parent_instance;
  char** entrypoint_arguments;
  // A weak pointer, null before activation and after the window has gone. Other code tests it to
  // learn whether there is an application to talk to.
  GtkWindow* window;
  // make_tray fills either this or status_icon, so code that touches the tray tests each for null.
  AppIndicator* indicator;
  GtkStatusIcon* status_icon;
  // The menu the indicator shows now, with a reference of the runner's own. It stays null with a
  // status icon, whose menu is built at each click.
  GtkWidget* tray_menu;
  TovMethodChannel* tray_channel;
  TovMethodChannel* payment_channel;
  // Kept so the icon lookup stays served for the runner's whole life.
  TovMethodChannel* applications_channel;
  // Set once by complete_exit and never cleared; from then on a close request may really destroy
  // the window.
  gint exiting;
  gint exit_requested;
  // 0 when no timer runs. It must be zeroed whenever the source ends, or a later g_source_remove
  // would be given a dead id.
  guint exit_timer;
  // SIGTERM and SIGINT end the program through the application's exit, as the Exit item does.
  guint sigterm_source;
  guint sigint_source;
  // This and the other tray values, down to can_refresh and with mode and language, hold what the
  // application last published. Menu handlers read them and send requests but do not change them,
  // so the menu follows the application.
  gint connected;
  gint start_on_boot;
  gint busy;
  gint required_update;
  gint can_refresh;
  gchar* mode;
  gchar* language;
  // Null when the path of the executable could not be read; no image is loaded then, and icons are
  // looked up by name alone.
  gchar* icon_theme_path;
  GdkPixbuf* icon;
  GdkPixbuf* connected_icon;
  // The connected icon is loaded when the runner is first connected: the first frame never
  // shows it.
  gint connected_icon_tried;
  // The icons at window-icon sizes, and which image the windows show now.
  GList* window_icons;
  GList* connected_window_icons;
  // Points at icon or connected_icon without a reference and is only compared by address, to skip
  // work when the image stays the same.
  GdkPixbuf* window_image;
  // The visibility last reported to the application, so that only a change is sent.
  gint window_hidden;
  // The clock of the runner's own timers (the exit limit, the keep-above hold).
  tovira::base::Clock* clock;
};

// The macro defines my_application_get_type and my_application_parent_class, through which the
// overrides chain up, and expects my_application_init and my_application_class_init under exactly
// these names.
G_DEFINE_TYPE(MyApplication, my_application, GTK_TYPE_APPLICATION)

static void send_to_application(MyApplication* self, const char* method,
                                const engine::Value& args = engine::Value()) {
  // Without a channel, as before activation, the message is dropped and not queued.
  if (self->tray_channel == nullptr)
    return;
  engine::tov_method_channel_invoke_method(self->tray_channel, method, args.get());
}

// Starts a timer of the runner's clock; gives its source id, as g_timeout_add_full does.
static guint add_timeout(MyApplication* self, guint ms, GSourceFunc callback, gpointer data,
                         GDestroyNotify notify) {
  // The source comes from the clock, so a clock set through my_application_set_clock also decides
  // when these timers fire.
  GSource* source = self->clock->newTimeoutSource(ms);
  g_source_set_callback(source, callback, data, notify);
  // Null stands for the default main context, the one g_source_remove searches, so the returned id
  // can be passed to it. The context takes its own reference, which is why the local one is
  // released next.
  const guint id = g_source_attach(source, nullptr);
  g_source_unref(source);
  return id;
}

// ---------------------------------------------------------------------------------------------
// Bringing the window to the front

static gboolean clear_keep_above_cb(gpointer data) {
  // The window may have been destroyed while the timer ran. The timer's reference keeps the
  // pointer valid, and these checks skip a window that is going away or no longer has a native
  // window.
  GtkWidget* window = GTK_WIDGET(data);
  if (!gtk_widget_in_destruction(window) && gtk_widget_get_realized(window)) {
    gtk_window_set_keep_above(GTK_WINDOW(window), FALSE);
  }
  return G_SOURCE_REMOVE;
}

// Asks for the front in several ways, since a window manager may ignore any single one: show,
// deiconify, a short hold above the others, present with a time and, on X11, a direct raise and
// focus. A timestamp of 0 means that no user event stands behind the call.
static void restore_from_tray(MyApplication* self, guint32 timestamp) {
  GtkWindow* window = self->window;
  if (window == nullptr)
    return;
  GtkWidget* widget = GTK_WIDGET(window);
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gtk_widget_get_display(widget);
  const bool x11 = GDK_IS_X11_DISPLAY(display);
  if (x11) {
    // X errors arrive late and would by default end the program; setting the focus on a window
    // that is not yet viewable is enough to raise one. The push must be matched by the pop below,
    // which hangs on the same x11 condition.
    gdk_x11_display_error_trap_push(display);
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    // Window managers may refuse focus to a request without a time, so the server's current time
    // replaces 0. The query needs a native window; before the first realize the value stays 0.
    if (timestamp == 0 && gdk_window != nullptr)
      timestamp = gdk_x11_get_server_time(gdk_window);
  }
#endif
  if (!gtk_widget_get_visible(widget))
    gtk_widget_show(widget);
  gtk_window_deiconify(window);
  gtk_window_set_keep_above(window, TRUE);
  gtk_window_present_with_time(window, timestamp);
  // The timer holds a reference of its own and gives it back when its source is destroyed, so the
  // window may be destroyed within the 400 ms.
  add_timeout(self, kKeepAboveMs, clear_keep_above_cb, g_object_ref(window), g_object_unref);
#ifdef GDK_WINDOWING_X11
  if (x11) {
    // Looked up again, because showing the window may have created its native window only now.
    GdkWindow* gdk_window = gtk_widget_get_window(widget);
    if (gdk_window != nullptr && GDK_IS_X11_WINDOW(gdk_window)) {
      // The window manager compares this time with that of the focused window when it decides
      // whether the raise may take the focus.
      gdk_x11_window_set_user_time(gdk_window, timestamp);
      Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
      const Window xwindow = GDK_WINDOW_XID(gdk_window);
      XRaiseWindow(xdisplay, xwindow);
      XSetInputFocus(xdisplay, xwindow, RevertToParent, timestamp);
      XFlush(xdisplay);
    }
    gdk_display_flush(display);
    gdk_x11_display_error_trap_pop_ignored(display);
  }
#endif
}

// ---------------------------------------------------------------------------------------------
// Tray: icons, menu and exit

static GdkPixbuf* load_bundled_icon(const gchar* directory, gboolean connected);

// Each size is scaled from the next larger one, which costs a small part of scaling every size
// from the full image.
static GList* window_icon_list(GdkPixbuf* image) {
  // Prepending leaves the smallest first: a 128-pixel image gives 16, 32, 48, 64, 128. Each
  // element carries one reference, the full image through g_object_ref, so the list is freed with
  // g_list_free_full and g_object_unref. `source` only borrows the element added last.
  GList* icons = g_list_prepend(nullptr, g_object_ref(image));
  GdkPixbuf* source = image;
  for (int size : kWindowIconSizes) {
    source = gdk_pixbuf_scale_simple(source, size, size, GDK_INTERP_BILINEAR);
    icons = g_list_prepend(icons, source);
  }
  return icons;
}

// Shows `image` as the icon of every window, when it is not shown already.
static void set_window_icons(MyApplication* self, GdkPixbuf* image, GList* icons) {
  if (image == self->window_image)
    return;
  self->window_image = image;
  // The default list serves windows without icons of their own; the call below replaces those of
  // the main window, if it exists yet.
  gtk_window_set_default_icon_list(icons);
  if (self->window != nullptr)
    gtk_window_set_icon_list(self->window, icons);
}

static void refresh_native_icons(MyApplication* self) {
  if (self->connected && !self->connected_icon_tried && self->icon_theme_path != nullptr) {
    // Set before the attempt, so a missing file is tried and warned about once and not at every
    // state change.
    self->connected_icon_tried = TRUE;
    self->connected_icon = load_bundled_icon(self->icon_theme_path, TRUE);
    if (self->connected_icon != nullptr)
      self->connected_window_icons = window_icon_list(self->connected_icon);
  }
  // Image, list and name are chosen together. If the connected image could not be loaded, all
  // three stay with the plain icon even while connected.
  GdkPixbuf* image = self->icon;
  GList* icons = self->window_icons;
  const char* name = kIconName;
  if (self->connected && self->connected_icon != nullptr) {
    image = self->connected_icon;
    icons = self->connected_window_icons;
    name = kConnectedIconName;
  }
  if (self->indicator != nullptr)
    app_indicator_set_icon_full(self->indicator, name, kTitle);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (self->status_icon != nullptr) {
    if (image != nullptr) {
      gtk_status_icon_set_from_pixbuf(self->status_icon, image);
    } else {
      gtk_status_icon_set_from_icon_name(self->status_icon, name);
    }
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (image != nullptr) {
    set_window_icons(self, image, icons);
  } else if (self->window != nullptr) {
    // Without any image the window's icon is left to the icon theme.
    gtk_window_set_icon_name(self->window, name);
  }
}

// While this holds, the refresh, connect and mode items are greyed. Their handlers ask again,
// because the state may have changed since the menu was built. Show, start on boot and exit stay
// available.
static gboolean tray_blocked(MyApplication* self) {
  return self->busy || self->required_update;
}

// Reached from the application's answer or from the timer, whichever comes first; `exiting` turns
// a second call into nothing.
static void complete_exit(MyApplication* self) {
  if (self->exiting)
    return;
  self->exiting = TRUE;
  if (self->exit_timer != 0) {
    g_source_remove(self->exit_timer);
    self->exit_timer = 0;
  }
  if (self->indicator != nullptr) {
    app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_PASSIVE);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (self->status_icon != nullptr)
    gtk_status_icon_set_visible(self->status_icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (self->window != nullptr) {
    GtkWindow* window = self->window;
    // The field is cleared and the weak pointer withdrawn before the destroy, so code that runs
    // during the destruction already finds no window, for instance termination_signal_cb or the
    // getters.
    self->window = nullptr;
    g_object_remove_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&self->window));
    // With its last window gone the application's run ends, with status 0.
    gtk_widget_destroy(GTK_WIDGET(window));
  }
}

static gboolean exit_cleanup_timeout_cb(gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  // This source ends by returning G_SOURCE_REMOVE. Zeroing the id first keeps complete_exit from
  // removing it as well.
  self->exit_timer = 0;
  complete_exit(self);
  return G_SOURCE_REMOVE;
}

static void tray_show_cb(GtkMenuItem*, gpointer data) {
  restore_from_tray(MY_APPLICATION(data), gtk_get_current_event_time());
}

static void tray_refresh_cb(GtkMenuItem*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (self->can_refresh && !tray_blocked(self))
    send_to_application(self, tray::kRefreshData);
}

static void tray_toggle_connection_cb(GtkMenuItem*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  if (!tray_blocked(self))
    send_to_application(self, tray::kToggleConnection);
}

// GTK flips a check item's mark before its handler runs. The mark must show only what the
// application published: a change it refuses (the core turning a mode down, the desktop
// refusing start on boot) publishes nothing new, and the flipped mark would stay wrong.
static void keep_published_mark(GtkMenuItem* item, gboolean published, GCallback handler,
                                MyApplication* self) {
  // Example: start on boot is published as FALSE and a click flips the mark to TRUE. The mark is
  // put back to FALSE here, and only a newly published state, with its new menu, shows TRUE.
  // `published` must be exactly TRUE or FALSE, since it is compared with ==.
  GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(item);
  if (gtk_check_menu_item_get_active(check) == published)
    return;
  // Setting the mark activates the item again.
  g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(handler), self);
  // Without the block around this call the handler would run again and send a second request. The
  // block matches function and data, so just this one handler is held back.
  gtk_check_menu_item_set_active(check, published);
  g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(handler), self);
}

static void tray_toggle_start_on_boot_cb(GtkMenuItem* item, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  keep_published_mark(item, self->start_on_boot, G_CALLBACK(tray_toggle_start_on_boot_cb), self);
  // Sent without asking tray_blocked, in line with create_tray_menu, which leaves this item
  // enabled while the application is busy.
  send_to_application(self, tray::kToggleStartOnBoot);
}

static void tray_set_mode_cb(GtkMenuItem* item, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  // Attached by new_mode_item and owned by the item, so it is valid while the handler runs.
  const char* mode = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tovira-mode"));
  // Comes before the blocked check, because GTK has flipped the mark even when nothing will be
  // sent. With "rule" published, a click on the global item clears that item's mark again and then
  // asks for "global".
  keep_published_mark(item, g_strcmp0(trayMode(self->mode), mode) == 0,
                      G_CALLBACK(tray_set_mode_cb), self);
  if (tray_blocked(self))
    return;
  send_to_application(self, tray::kSetMode, tray::encodeMode(mode));
}

// The application restores the desktop and stops what it started, then answers with
// "completeExit"; the runner ends the program on its own once the limit has passed. A second
// request while one runs joins it.
static void request_exit(MyApplication* self) {
  if (self->exit_requested || self->exiting)
    return;
  self->exit_requested = TRUE;
  send_to_application(self, tray::kRequestExit);
  // Started whether or not the request could be sent, so an application that never answers cannot
  // hold the program open. The timer takes no reference to self; dispose removes it instead.
  self->exit_timer = add_timeout(self, kExitLimitMs, exit_cleanup_timeout_cb, self, nullptr);
}

static void tray_exit_cb(GtkMenuItem*, gpointer data) {
  request_exit(MY_APPLICATION(data));
}

// A termination signal (the session ending, a service manager, Ctrl+C) would otherwise kill the
// program with the desktop still pointed at a proxy that is gone.
static gboolean termination_signal_cb(gpointer data) {
  // GLib calls this from the main loop and not inside the signal handler itself, so GTK and
  // channel calls are allowed here.
  MyApplication* self = MY_APPLICATION(data);
  if (self->window == nullptr) {
    // No application runs yet (or any more): nothing to clean up.
    g_application_quit(G_APPLICATION(self));
  } else {
    request_exit(self);
  }
  // The source stays installed, so a second signal joins the exit under way; removing it would
  // give the signal back its default action, which kills the program at once.
  return G_SOURCE_CONTINUE;
}

// Called by shutdown and again by dispose; the zeroed ids make the second call do nothing.
static void remove_termination_signals(MyApplication* self) {
  if (self->sigterm_source != 0) {
    g_source_remove(self->sigterm_source);
    self->sigterm_source = 0;
  }
  if (self->sigint_source != 0) {
    g_source_remove(self->sigint_source);
    self->sigint_source = 0;
  }
}

static GtkWidget* append_item(GtkWidget* menu, const char* label, gboolean sensitive,
                              GCallback activate, MyApplication* self) {
  // A null handler makes a plain line of text, as the connection status is. The menu takes over
  // the item's floating reference, so the returned pointer is borrowed.
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_set_sensitive(item, sensitive);
  if (activate != nullptr)
    g_signal_connect(item, "activate", activate, self);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

static GtkWidget* new_mode_item(MyApplication* self, const char* label, const char* mode) {
  const gboolean current = g_strcmp0(trayMode(self->mode), mode) == 0;
  // Three separate check items drawn as radio buttons. A real radio group would move the mark
  // between items by itself, whereas here each mark follows the published mode.
  GtkWidget* item = gtk_check_menu_item_new_with_label(label);
  gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
  // The mark is set before the handler is connected: building a menu never sends anything.
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), current);
  // The current mode is greyed too, as choosing it would only ask for what is already set.
  gtk_widget_set_sensitive(item, !current && !tray_blocked(self));
  // The item keeps its own copy of the mode and frees it when it is destroyed.
  g_object_set_data_full(G_OBJECT(item), "tovira-mode", g_strdup(mode), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(tray_set_mode_cb), self);
  return item;
}

static GtkWidget* create_tray_menu(MyApplication* self) {
  // Built whole from the stored state at each call, so an open or older menu is never updated in
  // place. The result has a floating reference, which the caller must take over or end by
  // destroying the menu.
  const TrayTexts& texts = trayTexts(self->language);
  const gboolean blocked = tray_blocked(self);
  GtkWidget* menu = gtk_menu_new();
  append_item(menu, texts.showWindow, TRUE, G_CALLBACK(tray_show_cb), self);
  append_item(menu, texts.refresh, self->can_refresh && !blocked, G_CALLBACK(tray_refresh_cb),
              self);
  append_item(menu, self->connected ? texts.statusConnected : texts.statusDisconnected, FALSE,
              nullptr, self);
  append_item(menu, self->connected ? texts.disconnect : texts.connect, !blocked,
              G_CALLBACK(tray_toggle_connection_cb), self);

  GtkWidget* mode_item = gtk_menu_item_new_with_label(texts.mode);
  GtkWidget* modes = gtk_menu_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(modes), new_mode_item(self, texts.rule, "rule"));
  gtk_menu_shell_append(GTK_MENU_SHELL(modes), new_mode_item(self, texts.global, "global"));
  gtk_menu_shell_append(GTK_MENU_SHELL(modes), new_mode_item(self, texts.tunnel, "tunnel"));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(mode_item), modes);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), mode_item);

  GtkWidget* boot = gtk_check_menu_item_new_with_label(texts.startOnBoot);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(boot), self->start_on_boot);
  g_signal_connect(boot, "activate", G_CALLBACK(tray_toggle_start_on_boot_cb), self);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), boot);

  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  append_item(menu, texts.exit, TRUE, G_CALLBACK(tray_exit_cb), self);
  gtk_widget_show_all(menu);
  return menu;
}

// With a status icon there is nothing to do, since tray_popup_menu_cb builds a menu from the
// current state at each click.
static void refresh_app_indicator_menu(MyApplication* self) {
  if (self->indicator == nullptr)
    return;
  // The runner keeps its own reference to the menu it shows, so the old one can be destroyed
  // after the indicator has let go of it.
  GtkWidget* menu = GTK_WIDGET(g_object_ref_sink(create_tray_menu(self)));
  app_indicator_set_menu(self->indicator, GTK_MENU(menu));
  GtkWidget* previous = self->tray_menu;
  self->tray_menu = menu;
  if (previous != nullptr) {
    // Destroying detaches the old menu and its items from GTK; the unref after it gives back the
    // reference taken when that menu was made.
    gtk_widget_destroy(previous);
    g_object_unref(previous);
  }
}

static void tray_activate_cb(GtkStatusIcon*, gpointer data) {
  restore_from_tray(MY_APPLICATION(data), gtk_get_current_event_time());
}

static void tray_popup_menu_cb(GtkStatusIcon* icon, guint button, guint activate_time,
                               gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  GtkWidget* menu = create_tray_menu(self);
  // This menu is stored in no field, so it destroys itself once a choice is made or the popup is
  // cancelled.
  g_signal_connect(menu, "selection-done", G_CALLBACK(gtk_widget_destroy), nullptr);
  GdkEvent* event = gtk_get_current_event();
  // The event is a copy and has to be freed. If no event is being handled, the menu is placed at
  // the icon with the button and time that the signal delivered.
  if (event != nullptr) {
    gtk_menu_popup_at_pointer(GTK_MENU(menu), event);
    gdk_event_free(event);
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button,
                   activate_time);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
}

static void make_tray(MyApplication* self) {
  // The indicator is preferred, and the status icon is made only if none could be created. The
  // indicator turns active last, after its theme path, title and menu are in place.
  self->indicator =
      app_indicator_new("tovira", kIconName, APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (self->indicator != nullptr) {
    if (self->icon_theme_path != nullptr) {
      app_indicator_set_icon_theme_path(self->indicator, self->icon_theme_path);
    }
    app_indicator_set_title(self->indicator, kTitle);
    refresh_app_indicator_menu(self);
    app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_ACTIVE);
  } else {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    self->status_icon = gtk_status_icon_new();
    gtk_status_icon_set_tooltip_text(self->status_icon, kTitle);
    gtk_status_icon_set_visible(self->status_icon, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    g_signal_connect(self->status_icon, "activate", G_CALLBACK(tray_activate_cb), self);
    g_signal_connect(self->status_icon, "popup-menu", G_CALLBACK(tray_popup_menu_cb), self);
  }
  refresh_native_icons(self);
}

static void set_tray_state(MyApplication* self, GVariant* args) {
  // Arguments that cannot be decoded leave the state as it was. connected, mode, languageCode and
  // startOnBoot may be absent and then keep their earlier values, while busy, requiredUpdate and
  // canRefresh are replaced by each decoded message.
  const std::optional<tray::TrayState> state = tray::decodeTrayState(engine::Value(args));
  if (!state)
    return;
  if (state->connected)
    self->connected = *state->connected;
  if (state->mode) {
    g_free(self->mode);
    self->mode = g_strdup(state->mode->c_str());
  }
  if (state->languageCode) {
    g_free(self->language);
    // Only a code that the menu has texts for is stored: "fr" is kept as "en".
    self->language = g_strdup(trayLanguage(state->languageCode->c_str()));
  }
  if (state->startOnBoot)
    self->start_on_boot = *state->startOnBoot;
  self->busy = state->busy;
  self->required_update = state->requiredUpdate;
  self->can_refresh = state->canRefresh;
}

static void tray_method_call_cb(TovMethodChannel*, TovMethodCall* call, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  const gchar* method = engine::tov_method_call_get_name(call);
  if (g_strcmp0(method, tray::kSetTrayState) == 0) {
    // The state is stored first, because both refreshes read it back from self. They run, and
    // success is answered, even if the arguments could not be decoded.
    set_tray_state(self, engine::tov_method_call_get_args(call));
    refresh_native_icons(self);
    refresh_app_indicator_menu(self);
    engine::tov_method_call_respond_success(call, nullptr);
  } else if (g_strcmp0(method, tray::kCompleteExit) == 0) {
    // Answered before complete_exit, which destroys the window together with the view whose
    // messenger carries the reply.
    engine::tov_method_call_respond_success(call, nullptr);
    complete_exit(self);
  } else {
    engine::tov_method_call_respond_not_implemented(call);
  }
}

// ---------------------------------------------------------------------------------------------
// Application icons

static GdkPixbuf* load_application_icon(const gchar* wanted) {
  // Compares the full strings and also the base names, so "/usr/bin/foo" finds an entry whose
  // executable is just "foo". The first match whose icon loads wins; a match without a usable icon
  // lets the search go on. The caller owns the result, which is null if nothing fits.
  gchar* wanted_name = g_path_get_basename(wanted);
  GdkPixbuf* found = nullptr;
  GList* apps = g_app_info_get_all();
  for (GList* entry = apps; entry != nullptr && found == nullptr; entry = entry->next) {
    GAppInfo* info = G_APP_INFO(entry->data);
    const char* executable = g_app_info_get_executable(info);
    if (executable == nullptr || *executable == '\0')
      continue;
    gchar* executable_name = g_path_get_basename(executable);
    const gboolean matches =
        g_strcmp0(executable, wanted) == 0 || g_strcmp0(executable_name, wanted_name) == 0;
    g_free(executable_name);
    if (!matches)
      continue;
    // Borrowed from the entry, so it is not released here; the entries themselves are released
    // with the list.
    GIcon* icon = g_app_info_get_icon(info);
    if (icon == nullptr)
      continue;
    GtkIconInfo* icon_info = gtk_icon_theme_lookup_by_gicon(
        gtk_icon_theme_get_default(), icon, kApplicationIconSize, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (icon_info == nullptr)
      continue;
    found = gtk_icon_info_load_icon(icon_info, nullptr);
    g_object_unref(icon_info);
  }
  g_list_free_full(apps, g_object_unref);
  g_free(wanted_name);
  return found;
}

static void application_method_call_cb(TovMethodChannel*, TovMethodCall* call, gpointer) {
  const gchar* method = engine::tov_method_call_get_name(call);
  if (g_strcmp0(method, applications::kGetApplicationIcon) != 0) {
    engine::tov_method_call_respond_not_implemented(call);
    return;
  }
  const std::optional<std::string> path =
      applications::decodeIconRequest(engine::Value(engine::tov_method_call_get_args(call)));
  // Stays empty if the request cannot be decoded, no icon is found or the PNG encoding fails. The
  // call is still answered with success, so a missing icon is no error to the application.
  std::optional<std::vector<std::uint8_t>> png;
  GdkPixbuf* pixbuf = path ? load_application_icon(path->c_str()) : nullptr;
  if (pixbuf != nullptr) {
    gchar* buffer = nullptr;
    gsize size = 0;
    if (gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr)) {
      png.emplace(reinterpret_cast<std::uint8_t*>(buffer),
                  reinterpret_cast<std::uint8_t*>(buffer) + size);
      g_free(buffer);
    }
    g_object_unref(pixbuf);
  }
  engine::tov_method_call_respond_success(call, applications::encodeIcon(png).get());
}

// ---------------------------------------------------------------------------------------------
// Main window

static gboolean iconify_window_idle_cb(gpointer data) {
  // Runs later than the close request, and the window may be gone by then. The idle source's
  // reference keeps the pointer valid for these checks.
  GtkWidget* window = GTK_WIDGET(data);
  if (!gtk_widget_in_destruction(window) && gtk_widget_get_realized(window)) {
    gtk_window_iconify(GTK_WINDOW(window));
  }
  return G_SOURCE_REMOVE;
}

static gboolean window_delete_event_cb(GtkWidget* window, GdkEvent*, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  // FALSE lets GTK go on and destroy the window, while TRUE at the end stops it.
  if (self->exiting)
    return FALSE;
  // Closing keeps the application running in the tray: the window is only minimised.
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, iconify_window_idle_cb, g_object_ref(window),
                  g_object_unref);
  return TRUE;
}

static gboolean window_state_event_cb(GtkWidget*, GdkEventWindowState* event, gpointer data) {
  MyApplication* self = MY_APPLICATION(data);
  const gboolean hidden =
      (event->new_window_state & (GDK_WINDOW_STATE_WITHDRAWN | GDK_WINDOW_STATE_ICONIFIED)) != 0;
  // State events also come for changes such as focus or maximising; the comparison drops those.
  // FALSE below lets other handlers see the event.
  if (hidden != self->window_hidden) {
    self->window_hidden = hidden;
    send_to_application(self, tray::kWindowVisibilityChanged, tray::encodeWindowVisible(!hidden));
  }
  return FALSE;
}

static void first_frame_cb(engine::TovEngineView* view, gpointer) {
  gtk_widget_show(gtk_widget_get_toplevel(GTK_WIDGET(view)));
}

// On X11 only GNOME Shell gets the header bar; elsewhere the window manager draws the title. Any
// other display, such as Wayland, gets the header bar.
static gboolean use_header_bar(GtkWindow* window) {
#ifdef GDK_WINDOWING_X11
  GdkScreen* screen = gtk_window_get_screen(window);
  if (GDK_IS_X11_SCREEN(screen)) {
    const gchar* wm_name = gdk_x11_screen_get_window_manager_name(screen);
    return g_strcmp0(wm_name, "GNOME Shell") == 0;
  }
#endif
  (void)window;
  return TRUE;
}

static void my_application_activate(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  // A second launch ends up here in the running instance, where the existing window is brought
  // forward. The 0 says that there is no event time.
  if (self->window != nullptr) {
    restore_from_tray(self, 0);
    return;
  }

  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(GTK_APPLICATION(application)));
  if (use_header_bar(window)) {
    GtkWidget* header_bar = gtk_header_bar_new();
    gtk_widget_show(header_bar);
    gtk_header_bar_set_title(GTK_HEADER_BAR(header_bar), kTitle);
    gtk_header_bar_set_show_close_button(GTK_HEADER_BAR(header_bar), TRUE);
    gtk_window_set_titlebar(window, header_bar);
  } else {
    gtk_window_set_title(window, kTitle);
  }
  gtk_window_set_icon_name(window, kIconName);
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  g_signal_connect(window, "delete-event", G_CALLBACK(window_delete_event_cb), self);
  g_signal_connect(window, "window-state-event", G_CALLBACK(window_state_event_cb), self);
  self->window = window;
  // Lets GObject clear the field when the window is destroyed by another route than complete_exit,
  // which withdraws this pointer first.
  g_object_add_weak_pointer(G_OBJECT(window), reinterpret_cast<gpointer*>(&self->window));

  engine::TovEngineProject* project = engine::tov_engine_project_new();
  engine::tov_engine_project_set_entrypoint_arguments(project, self->entrypoint_arguments);
  engine::TovEngineView* view = engine::tov_engine_view_new(project);
  g_object_unref(project);
  GdkRGBA background;
  gdk_rgba_parse(&background, "#000000");
  engine::tov_engine_view_set_background_color(view, &background);
  gtk_widget_show(GTK_WIDGET(view));
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // The window appears only once the application has drawn its first frame.
  g_signal_connect(view, "first-frame", G_CALLBACK(first_frame_cb), self);
  // The window is still hidden, so nothing else would realize the view yet. This creates the
  // native windows without showing the toplevel, and it follows the connect above so that the
  // first frame cannot be missed.
  gtk_widget_realize(GTK_WIDGET(view));

  engine::Messenger* messenger = engine::tov_engine_view_get_messenger(view);
  self->payment_channel = tovira_payment_channel(messenger, window);
  self->applications_channel = engine::tov_method_channel_new(messenger, applications::kName);
  engine::tov_method_channel_set_method_call_handler(self->applications_channel,
                                                     application_method_call_cb, self, nullptr);
  self->tray_channel = engine::tov_method_channel_new(messenger, tray::kName);
  engine::tov_method_channel_set_method_call_handler(self->tray_channel, tray_method_call_cb, self,
                                                     nullptr);

  make_tray(self);
  gtk_widget_grab_focus(GTK_WIDGET(view));
}

static gboolean my_application_local_command_line(GApplication* application, gchar*** arguments,
                                                  int* exit_status) {
  MyApplication* self = MY_APPLICATION(application);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  // Leaves out the program name. Stored before the activation below, because building the window
  // hands these arguments to the engine project.
  self->entrypoint_arguments = g_strdupv(*arguments + 1);

  GError* error = nullptr;
  // Registering settles whether this process is the primary instance; in the primary it also runs
  // my_application_startup, so startup is done before activation.
  if (!g_application_register(application, nullptr, &error)) {
    g_warning("Failed to register: %s", error->message);
    g_error_free(error);
    *exit_status = 1;
    return TRUE;
  }
  // The primary opens its window; a second launch asks the running instance to present its
  // window (the only way back to it on a desktop without a tray) and ends, its arguments
  // dropped.
  g_application_activate(application);
  *exit_status = 0;
  // TRUE says that the command line is fully handled, so GApplication does no option parsing or
  // activation of its own, and the status set here counts.
  return TRUE;
}

static void my_application_startup(GApplication* application) {
  // The parent comes first because it initialises GTK, which the window icon calls below need.
  G_APPLICATION_CLASS(my_application_parent_class)->startup(application);
  MyApplication* self = MY_APPLICATION(application);
  gtk_window_set_default_icon_name(kIconName);
  if (self->icon != nullptr)
    set_window_icons(self, self->icon, self->window_icons);
  // Only the primary instance starts up; a second launch leaves the signals alone.
  self->sigterm_source = g_unix_signal_add(SIGTERM, termination_signal_cb, self);
  self->sigint_source = g_unix_signal_add(SIGINT, termination_signal_cb, self);
}

static void my_application_shutdown(GApplication* application) {
  MyApplication* self = MY_APPLICATION(application);
  // Removed first, so no signal starts an exit during the teardown. The tray is hidden here again
  // for runs that end without complete_exit, as through g_application_quit.
  remove_termination_signals(self);
  if (self->indicator != nullptr) {
    app_indicator_set_status(self->indicator, APP_INDICATOR_STATUS_PASSIVE);
  }
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (self->status_icon != nullptr)
    gtk_status_icon_set_visible(self->status_icon, FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  G_APPLICATION_CLASS(my_application_parent_class)->shutdown(application);
}

static void my_application_dispose(GObject* object) {
  MyApplication* self = MY_APPLICATION(object);
  // GObject may run dispose more than once, so each field is cleared as it is released.
  remove_termination_signals(self);
  if (self->exit_timer != 0) {
    g_source_remove(self->exit_timer);
    self->exit_timer = 0;
  }
  g_clear_object(&self->tray_channel);
  g_clear_object(&self->payment_channel);
  g_clear_object(&self->applications_channel);
  // The indicator goes before the menu it shows, so the menu is destroyed when this reference no
  // longer uses it.
  g_clear_object(&self->indicator);
  if (self->tray_menu != nullptr) {
    gtk_widget_destroy(self->tray_menu);
    g_clear_object(&self->tray_menu);
  }
  g_clear_object(&self->status_icon);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  g_clear_pointer(&self->mode, g_free);
  g_clear_pointer(&self->language, g_free);
  g_clear_object(&self->icon);
  g_clear_object(&self->connected_icon);
  self->window_image = nullptr;
  // The lists hold references of their own, so they are freed apart from the two images above.
  // Taking the pointer out first leaves the field null for a second dispose.
  g_list_free_full(g_steal_pointer(&self->window_icons), g_object_unref);
  g_list_free_full(g_steal_pointer(&self->connected_window_icons), g_object_unref);
  g_clear_pointer(&self->icon_theme_path, g_free);
  if (self->window != nullptr) {
    // If the window outlives this object, a weak pointer left in place would later write into
    // freed memory.
    g_object_remove_weak_pointer(G_OBJECT(self->window),
                                 reinterpret_cast<gpointer*>(&self->window));
    self->window = nullptr;
  }
  G_OBJECT_CLASS(my_application_parent_class)->dispose(object);
}

static void my_application_class_init(MyApplicationClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = my_application_dispose;
  G_APPLICATION_CLASS(klass)->startup = my_application_startup;
  G_APPLICATION_CLASS(klass)->activate = my_application_activate;
  G_APPLICATION_CLASS(klass)->local_command_line = my_application_local_command_line;
  G_APPLICATION_CLASS(klass)->shutdown = my_application_shutdown;
}

// The path follows the icon theme layout, as in hicolor/128x128/apps/tovira.png, so the tree that
// serves the indicator by name serves here too. The caller owns the image; null means the load
// failed and a warning was logged.
static GdkPixbuf* load_bundled_icon(const gchar* directory, gboolean connected) {
  gchar* path = g_build_filename(directory, "hicolor", kBundledIconSize, "apps",
                                 connected ? "tovira-connected.png" : "tovira.png", nullptr);
  GError* error = nullptr;
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(path, &error);
  if (pixbuf == nullptr) {
    if (connected) {
      g_warning("Failed to load bundled TOVIRA connected icon at %s: %s", path, error->message);
    } else {
      g_warning("Failed to load bundled TOVIRA icon at %s: %s", path, error->message);
    }
    g_error_free(error);
  }
  g_free(path);
  return pixbuf;
}

static void my_application_init(MyApplication* self) {
  // Set before the early return below, because add_timeout uses the clock without a null check.
  self->clock = &tovira::base::loopClock();
  self->mode = g_strdup("rule");
  self->language = g_strdup("en");

  GError* error = nullptr;
  gchar* executable = g_file_read_link("/proc/self/exe", &error);
  if (executable == nullptr) {
    g_warning("Failed to resolve TOVIRA executable path: %s", error->message);
    g_error_free(error);
    // The application still works from here, with icon_theme_path and both images null and the
    // icons found by name.
    return;
  }
  gchar* directory = g_path_get_dirname(executable);
  // The icons lie beside the executable: /opt/app/runner gives /opt/app/data/icons, wherever the
  // program was started from.
  self->icon_theme_path = g_build_filename(directory, "data", "icons", nullptr);
  g_free(directory);
  g_free(executable);
  // Instance init runs before GTK is initialised, so the images are only loaded and scaled here;
  // my_application_startup hands them to GTK.
  self->icon = load_bundled_icon(self->icon_theme_path, FALSE);
  if (self->icon != nullptr)
    self->window_icons = window_icon_list(self->icon);
}

// Null brings back the loop's clock. The clock is not owned and must outlive its use here. Timers
// already started keep the source they were made with, so it should be set before the first one.
void my_application_set_clock(MyApplication* self, tovira::base::Clock* clock) {
  g_return_if_fail(MY_IS_APPLICATION(self));
  self->clock = clock != nullptr ? clock : &tovira::base::loopClock();
}

// Borrowed, and null before activation and once the exit has destroyed the window.
GtkWindow* my_application_get_window(MyApplication* self) {
  return self->window;
}

// The view is the only child that activation adds to the window; a header bar is set as the title
// bar and is not returned here.
GtkWidget* my_application_get_view(MyApplication* self) {
  return self->window != nullptr ? gtk_bin_get_child(GTK_BIN(self->window)) : nullptr;
}

// Borrowed, and replaced at each published tray state, so callers should fetch it again and not
// keep it. Null when a status icon is used.
GtkMenu* my_application_get_tray_menu(MyApplication* self) {
  return self->tray_menu != nullptr ? GTK_MENU(self->tray_menu) : nullptr;
}

// The plain icon, borrowed, even while the connected one is shown; null if it could not be loaded.
GdkPixbuf* my_application_get_icon(MyApplication* self) {
  return self->icon;
}

const gchar* my_application_get_icon_theme_path(MyApplication* self) {
  return self->icon_theme_path;
}

MyApplication* my_application_new() {
  // Has to come before GTK starts, because GDK takes the class of its windows from the program
  // name, and desktops use that to match a window to its launcher entry.
  g_set_prgname(kApplicationId);
  return MY_APPLICATION(g_object_new(my_application_get_type(), "application-id", kApplicationId,
                                     "flags", G_APPLICATION_DEFAULT_FLAGS, nullptr));
}

} // namespace tovira::runner

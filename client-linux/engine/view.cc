#include "engine/view.h"

#include <exception>

#include "base/errors.h"
#include "base/loop.h"

namespace tovira::engine {

// ---------------------------------------------------------------------------------------------
// Project

struct TovEngineProject {
  GObject parent_instance;
  gchar** entrypoint_arguments;
};

G_DEFINE_TYPE(TovEngineProject, tov_engine_project, G_TYPE_OBJECT)

static void tov_engine_project_finalize(GObject* object) {
  TovEngineProject* self = TOV_ENGINE_PROJECT(object);
  g_clear_pointer(&self->entrypoint_arguments, g_strfreev);
  G_OBJECT_CLASS(tov_engine_project_parent_class)->finalize(object);
}

static void tov_engine_project_class_init(TovEngineProjectClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = tov_engine_project_finalize;
}

static void tov_engine_project_init(TovEngineProject*) {}

TovEngineProject* tov_engine_project_new() {
  return TOV_ENGINE_PROJECT(g_object_new(tov_engine_project_get_type(), nullptr));
}

void tov_engine_project_set_entrypoint_arguments(TovEngineProject* project, char** arguments) {
  g_return_if_fail(TOV_IS_ENGINE_PROJECT(project));
  g_clear_pointer(&project->entrypoint_arguments, g_strfreev);
  project->entrypoint_arguments = g_strdupv(arguments);
}

char** tov_engine_project_get_entrypoint_arguments(TovEngineProject* project) {
  g_return_val_if_fail(TOV_IS_ENGINE_PROJECT(project), nullptr);
  return project->entrypoint_arguments;
}

// ---------------------------------------------------------------------------------------------
// Engine

namespace {

EntryPoint& entryOverride() {
  static EntryPoint entry;
  return entry;
}

} // namespace

void setEntryPointForTesting(EntryPoint entry) {
  entryOverride() = std::move(entry);
}

Engine::Engine(std::vector<std::string> arguments, std::shared_ptr<Messenger> messenger)
    : arguments_(std::move(arguments)), messenger_(std::move(messenger)) {}

Engine::~Engine() {
  detach();
}

void Engine::attach(GtkWidget* view) {
  view_ = view;
}

void Engine::start() {
  if (!view_)
    return;
  try {
    if (entryOverride()) {
      entryOverride()(shared_from_this());
    } else {
      applicationMain(shared_from_this());
    }
  } catch (...) {
    g_warning("The application's entry point failed: %s",
              base::describeException(std::current_exception()).c_str());
  }
}

void Engine::detach() {
  firstFrameIdle_.cancel();
  postFrameIdle_.cancel();
  if (afterPaintHandler_ != 0 && frameClock_) {
    g_signal_handler_disconnect(frameClock_, afterPaintHandler_);
  }
  afterPaintHandler_ = 0;
  g_clear_object(&frameClock_);
  if (root_ && !firstFrameDrawn_)
    g_object_unref(root_);
  root_ = nullptr;
  postFrameCallbacks_.clear();
  view_ = nullptr;
}

GtkWindow* Engine::hostWindow() const {
  if (!view_)
    return nullptr;
  GtkWidget* toplevel = gtk_widget_get_toplevel(view_);
  return GTK_IS_WINDOW(toplevel) ? GTK_WINDOW(toplevel) : nullptr;
}

void Engine::runApp(GtkWidget* root) {
  g_return_if_fail(GTK_IS_WIDGET(root));
  if (!view_ || root_) {
    g_warning("runApp ignored: %s", view_ ? "the application runs already" : "no view");
    // A floating root was handed over to us: release it rather than leak it.
    if (g_object_is_floating(root)) {
      g_object_ref_sink(root);
      g_object_unref(root);
    }
    return;
  }
  root_ = GTK_WIDGET(g_object_ref_sink(root));
  // Whatever else the application builds in this turn of the loop belongs to the first frame:
  // it is drawn only once the loop has nothing more urgent to do (layout and redraws run at
  // higher priorities).
  firstFrameIdle_.start([this] { drawFirstFrame(); }, G_PRIORITY_DEFAULT_IDLE);
}

void Engine::drawFirstFrame() {
  if (!view_ || !root_ || firstFrameDrawn_)
    return;
  auto keep = shared_from_this();
  // The frame goes straight into the view and is measured there, in the window that will show
  // it: styles, fonts and sizes are worked out once, and the window's first paint after it is
  // mapped shows the frame. (GTK draws only what is on screen; a frame drawn in an off-screen
  // window first would be styled and laid out twice, for pixels nobody sees.)
  gtk_container_add(GTK_CONTAINER(view_), root_);
  g_object_unref(root_); // the view holds it now
  firstFrameDrawn_ = true;
  gtk_widget_show(root_);
  gtk_widget_get_preferred_size(gtk_widget_get_toplevel(view_), nullptr, nullptr);
  g_signal_emit_by_name(view_, "first-frame");
  if (!postFrameCallbacks_.empty() && !postFrameIdle_.active())
    schedulePostFrameCallbacks(G_PRIORITY_DEFAULT_IDLE);
}

void Engine::schedulePostFrameCallbacks(int priority) {
  postFrameIdle_.start(
      [this] {
        // Done with this source before the callbacks run: one of them may ask for the next
        // frame.
        postFrameIdle_.cancel();
        runPostFrameCallbacks();
      },
      priority);
}

void Engine::addPostFrameCallback(std::function<void()> callback) {
  if (!view_ || !callback)
    return;
  postFrameCallbacks_.push_back(std::move(callback));
  if (firstFrameDrawn_)
    requestFrame();
}

void Engine::requestFrame() {
  if (afterPaintHandler_ != 0 || postFrameIdle_.active())
    return;
  GdkWindow* window = gtk_widget_get_window(view_);
  GdkWindow* toplevel = window ? gdk_window_get_toplevel(window) : nullptr;
  const bool drawable =
      gtk_widget_is_drawable(view_) && toplevel && gdk_window_is_viewable(toplevel) &&
      !(gdk_window_get_state(toplevel) & (GDK_WINDOW_STATE_ICONIFIED | GDK_WINDOW_STATE_WITHDRAWN));
  GdkFrameClock* clock = drawable ? gtk_widget_get_frame_clock(view_) : nullptr;
  if (!clock) {
    schedulePostFrameCallbacks(G_PRIORITY_DEFAULT_IDLE);
    return;
  }
  frameClock_ = GDK_FRAME_CLOCK(g_object_ref(clock));
  afterPaintHandler_ = g_signal_connect(
      clock, "after-paint", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
        auto* engine = static_cast<Engine*>(self);
        g_signal_handler_disconnect(engine->frameClock_, engine->afterPaintHandler_);
        engine->afterPaintHandler_ = 0;
        g_clear_object(&engine->frameClock_);
        // Run outside the paint cycle: callbacks may change widgets.
        engine->schedulePostFrameCallbacks(G_PRIORITY_HIGH_IDLE);
      }),
      this);
  gtk_widget_queue_draw(view_);
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_PAINT);
}

void Engine::runPostFrameCallbacks() {
  auto keep = shared_from_this();
  auto callbacks = std::move(postFrameCallbacks_);
  postFrameCallbacks_.clear();
  for (auto& callback : callbacks) {
    try {
      callback();
    } catch (...) {
      base::logDetachedFailure("post-frame callback", std::current_exception());
    }
  }
}

// ---------------------------------------------------------------------------------------------
// View

struct TovEngineView {
  GtkBin parent_instance;
  GdkRGBA background;
  std::shared_ptr<Engine>* engine;
  // Starts the application from the loop once the view is realised.
  base::IdleCallback* start;
  gboolean started;
  gboolean focus_requested;
};

G_DEFINE_TYPE(TovEngineView, tov_engine_view, GTK_TYPE_BIN)

enum { SIGNAL_FIRST_FRAME, SIGNAL_COUNT };
static guint view_signals[SIGNAL_COUNT];

static void tov_engine_view_dispose(GObject* object) {
  TovEngineView* self = TOV_ENGINE_VIEW(object);
  delete self->start;
  self->start = nullptr;
  if (self->engine) {
    std::shared_ptr<Engine> engine = std::move(*self->engine);
    delete self->engine;
    self->engine = nullptr;
    engine->detach();
    // Handlers are released here (the runner's channels close their windows); nothing more is
    // delivered afterwards.
    engine->messenger()->shutdown();
  }
  G_OBJECT_CLASS(tov_engine_view_parent_class)->dispose(object);
}

static void tov_engine_view_realize(GtkWidget* widget) {
  GTK_WIDGET_CLASS(tov_engine_view_parent_class)->realize(widget);
  TovEngineView* self = TOV_ENGINE_VIEW(widget);
  if (self->started || self->start == nullptr || self->start->active())
    return;
  // The application starts from the loop, after the runner has finished setting up the window
  // and its channels.
  self->start->start(
      [self] {
        self->started = TRUE;
        if (self->engine) {
          std::shared_ptr<Engine> engine = *self->engine;
          engine->start();
        }
      },
      G_PRIORITY_DEFAULT);
}

static gboolean tov_engine_view_draw(GtkWidget* widget, cairo_t* cr) {
  TovEngineView* self = TOV_ENGINE_VIEW(widget);
  gdk_cairo_set_source_rgba(cr, &self->background);
  cairo_rectangle(cr, 0, 0, gtk_widget_get_allocated_width(widget),
                  gtk_widget_get_allocated_height(widget));
  cairo_fill(cr);
  return GTK_WIDGET_CLASS(tov_engine_view_parent_class)->draw(widget, cr);
}

static void tov_engine_view_grab_focus(GtkWidget* widget) {
  TovEngineView* self = TOV_ENGINE_VIEW(widget);
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(widget));
  if (child) {
    gtk_widget_child_focus(child, GTK_DIR_TAB_FORWARD);
  } else {
    // Focus asked for before the application's widgets are in place goes to them on arrival.
    self->focus_requested = TRUE;
  }
}

static void tov_engine_view_add(GtkContainer* container, GtkWidget* child) {
  GTK_CONTAINER_CLASS(tov_engine_view_parent_class)->add(container, child);
  TovEngineView* self = TOV_ENGINE_VIEW(container);
  if (self->focus_requested) {
    self->focus_requested = FALSE;
    gtk_widget_child_focus(child, GTK_DIR_TAB_FORWARD);
  }
}

static void tov_engine_view_class_init(TovEngineViewClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = tov_engine_view_dispose;
  GTK_WIDGET_CLASS(klass)->realize = tov_engine_view_realize;
  GTK_WIDGET_CLASS(klass)->draw = tov_engine_view_draw;
  GTK_WIDGET_CLASS(klass)->grab_focus = tov_engine_view_grab_focus;
  GTK_CONTAINER_CLASS(klass)->add = tov_engine_view_add;
  view_signals[SIGNAL_FIRST_FRAME] =
      g_signal_new("first-frame", tov_engine_view_get_type(), G_SIGNAL_RUN_LAST, 0, nullptr,
                   nullptr, nullptr, G_TYPE_NONE, 0);
}

static void tov_engine_view_init(TovEngineView* self) {
  self->start = new base::IdleCallback();
  gtk_widget_set_has_window(GTK_WIDGET(self), FALSE);
  self->background = GdkRGBA{0, 0, 0, 1};
}

TovEngineView* tov_engine_view_new(TovEngineProject* project) {
  auto* self = TOV_ENGINE_VIEW(g_object_new(tov_engine_view_get_type(), nullptr));
  std::vector<std::string> arguments;
  if (char** list = project ? tov_engine_project_get_entrypoint_arguments(project) : nullptr) {
    for (char** item = list; *item; ++item)
      arguments.emplace_back(*item);
  }
  self->engine = new std::shared_ptr<Engine>(
      std::make_shared<Engine>(std::move(arguments), Messenger::create()));
  (*self->engine)->attach(GTK_WIDGET(self));
  return self;
}

void tov_engine_view_set_background_color(TovEngineView* view, const GdkRGBA* color) {
  g_return_if_fail(TOV_IS_ENGINE_VIEW(view) && color != nullptr);
  view->background = *color;
  gtk_widget_queue_draw(GTK_WIDGET(view));
}

Messenger* tov_engine_view_get_messenger(TovEngineView* view) {
  g_return_val_if_fail(TOV_IS_ENGINE_VIEW(view), nullptr);
  return view->engine ? (*view->engine)->messenger().get() : nullptr;
}

std::shared_ptr<Engine> tov_engine_view_get_engine(TovEngineView* view) {
  g_return_val_if_fail(TOV_IS_ENGINE_VIEW(view), nullptr);
  return view->engine ? *view->engine : nullptr;
}

} // namespace tovira::engine

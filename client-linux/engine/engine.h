#pragma once

// The running engine as the application sees it: the entry arguments, the messenger of the
// channels, the view to build into, frame notifications and the host window for dialogs.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtk/gtk.h>

#include "base/loop.h"
#include "engine/messenger.h"

namespace tovira::engine {

class Engine : public std::enable_shared_from_this<Engine> {
public:
  Engine(std::vector<std::string> arguments, std::shared_ptr<Messenger> messenger);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The runner's command-line arguments after the program name.
  const std::vector<std::string>& entrypointArguments() const { return arguments_; }
  const std::shared_ptr<Messenger>& messenger() const { return messenger_; }
  // False once the view is gone; the engine then ignores further requests.
  bool running() const { return view_ != nullptr; }

  // Hands over the application's root widget. The engine puts it into the view, lays it out
  // in the window that will show it (still hidden) and then reports the first frame, which the
  // window paints once it is shown. Only the first call counts.
  void runApp(GtkWidget* root);
  // Runs `callback` once after the next frame has been drawn (after the first frame when that
  // has not happened yet). While the view cannot be drawn (its window hidden or minimised) no
  // frame comes, and the callback runs from the loop instead.
  void addPostFrameCallback(std::function<void()> callback);
  bool firstFrameDrawn() const { return firstFrameDrawn_; }
  // The window that holds the view, as the parent of dialogs; none before realisation or after
  // the view is gone.
  GtkWindow* hostWindow() const;

  // For the view only.
  void attach(GtkWidget* view);
  void detach();
  void start();

private:
  void drawFirstFrame();
  void runPostFrameCallbacks();
  void requestFrame();
  // Runs the post-frame callbacks from the loop at `priority`.
  void schedulePostFrameCallbacks(int priority);

  std::vector<std::string> arguments_;
  std::shared_ptr<Messenger> messenger_;
  GtkWidget* view_ = nullptr;
  GtkWidget* root_ = nullptr;
  bool firstFrameDrawn_ = false;
  base::IdleCallback firstFrameIdle_;
  base::IdleCallback postFrameIdle_;
  gulong afterPaintHandler_ = 0;
  GdkFrameClock* frameClock_ = nullptr;
  std::vector<std::function<void()>> postFrameCallbacks_;
};

using EntryPoint = std::function<void(std::shared_ptr<Engine>)>;

// Replaces the application's entry point for the rest of the process; for tests that play the
// application's side themselves.
void setEntryPointForTesting(EntryPoint entry);

} // namespace tovira::engine

namespace tovira {
// The application's entry point, defined by the application library; the engine calls it from
// the main loop once the view is realised.
void applicationMain(std::shared_ptr<engine::Engine> engine);
} // namespace tovira

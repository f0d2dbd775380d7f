/*
 * Stacks a window's content, one anchored panel, one modal card and the toast layer in a GTK
 * overlay, and routes outside presses and Escape to the dismiss callbacks. Showing a panel or
 * modal first closes the one before it, then adds its event box and moves the toast layer back to
 * the top. GTK asks onGetChildPosition where a layer goes, and the toast layer answers for
 * whatever is not the catcher, scrim or panel. A dismissed panel is closed here before its
 * callback runs, while a modal stays until its owner calls closeModal.
 */
#include "ui/kit/root_overlay.h"

#include <gdk/gdkkeysyms.h>
#include <gtkmm/window.h>

#include "ui/kit/mono_toast.h"
#include "ui/kit/widget_keys.h"

namespace tovira {

namespace {

constexpr const char* kOverlayData = "tovira-root-overlay";

} // namespace

RootOverlay::RootOverlay(base::Clock& clock)
    : clock_(clock), theme_(detail::_buildTOVIRATheme(Brightness::light, 0xFF2563EB)),
      toasts_(std::make_unique<ToastLayer>(*this, clock)) {
  // A plain pointer to this object, which of() reads back while it walks up the parents; nothing
  // is freed through it.
  g_object_set_data(G_OBJECT(gobj()), kOverlayData, this);
  // Passing false connects ahead of GTK's own handler, so the rectangles computed here win over
  // the default placement.
  signal_get_child_position().connect(sigc::mem_fun(*this, &RootOverlay::onGetChildPosition),
                                      false);
  // A press outside an anchored panel closes it; the catcher lies under the panel.
  panelCatcher_.set_visible_window(false);
  panelCatcher_.add_events(Gdk::BUTTON_PRESS_MASK);
  panelCatcher_.signal_button_press_event().connect([this](GdkEventButton*) {
    // closePanel clears panelDismiss_, so the callback is copied first; it then runs with the
    // panel already gone and may show another one.
    auto dismiss = panelDismiss_;
    closePanel();
    if (dismiss)
      dismiss();
    return true;
  });
  scrim_.set_app_paintable(true);
  scrim_.signal_draw().connect(
      [this](const Cairo::RefPtr<Cairo::Context>& cr) {
        // The colour is 0xAARRGGBB while Cairo takes alpha last: 0x80000000 gives black at
        // 128/255, about half opaque. Returning false lets GTK go on to draw the card over it.
        const theme::Argb c = scrimColor_;
        cr->set_source_rgba(((c >> 16) & 0xFF) / 255.0, ((c >> 8) & 0xFF) / 255.0,
                            (c & 0xFF) / 255.0, ((c >> 24) & 0xFF) / 255.0);
        cr->paint();
        return false;
      },
      false);
  scrim_.add_events(Gdk::BUTTON_PRESS_MASK | Gdk::KEY_PRESS_MASK);
  setKey(scrim_, "mono-modal-scrim");
  scrim_.signal_button_press_event().connect([this](GdkEventButton* event) {
    if (!modalCard_)
      return true;
    // Only a press on the scrim itself, outside the card, dismisses.
    const Gtk::Allocation card = modalCard_->get_allocation();
    const Gtk::Allocation scrim = scrim_.get_allocation();
    const int x = static_cast<int>(event->x) + scrim.get_x();
    const int y = static_cast<int>(event->y) + scrim.get_y();
    // The right and bottom edges are exclusive: a card at x 100 that is 420 wide covers 100 to
    // 519, and a press at 520 dismisses.
    const bool inside = x >= card.get_x() && x < card.get_x() + card.get_width() &&
                        y >= card.get_y() && y < card.get_y() + card.get_height();
    if (!inside && modalDismiss_) {
      // Called through a copy, because a callback that calls closeModal clears modalDismiss_ while
      // it is still running.
      auto dismiss = modalDismiss_;
      dismiss();
    }
    return true;
  });
  add_events(Gdk::KEY_PRESS_MASK);
  signal_key_press_event().connect(
      [this](GdkEventKey* event) {
        if (event->keyval != GDK_KEY_Escape)
          return false;
        // The modal lies above the panel, so Escape goes to it first and one press dismisses one
        // layer. With nothing to dismiss the key is passed on.
        if (modalCard_ && modalDismiss_) {
          auto dismiss = modalDismiss_;
          dismiss();
          return true;
        }
        if (panel_) {
          auto dismiss = panelDismiss_;
          closePanel();
          if (dismiss)
            dismiss();
          return true;
        }
        return false;
      },
      false);
}

RootOverlay::~RootOverlay() {
  // The toast goes first: its view lives in this overlay.
  toasts_.reset();
}

RootOverlay* RootOverlay::of(Gtk::Widget& widget) {
  for (GtkWidget* at = widget.gobj(); at; at = gtk_widget_get_parent(at)) {
    if (void* overlay = g_object_get_data(G_OBJECT(at), kOverlayData))
      return static_cast<RootOverlay*>(overlay);
  }
  return nullptr;
}

void RootOverlay::setContent(Gtk::Widget& content) {
  if (content_ == &content)
    return;
  if (content_)
    remove();
  content_ = &content;
  add(content);
  content.show();
}

void RootOverlay::showPanel(Gtk::Widget& panel, int x, int y, std::function<void()> onDismiss) {
  // A replaced panel goes without its onDismiss being called. The catcher is added before the new
  // panel because later overlays lie on top; the other way round it would take the panel's own
  // presses.
  closePanel();
  panel_ = &panel;
  panelX_ = x;
  panelY_ = y;
  panelDismiss_ = std::move(onDismiss);
  add_overlay(panelCatcher_);
  panelCatcher_.show();
  add_overlay(panel);
  panel.show();
  // The toast stays on top.
  if (Gtk::Widget* layer = toasts_->layerWidget())
    reorder_overlay(*layer, -1);
}

void RootOverlay::closePanel() {
  if (!panel_)
    return;
  Gtk::Widget* panel = panel_;
  panel_ = nullptr;
  panelDismiss_ = nullptr;
  // Named in full because Gtk::Bin's remove() without arguments hides the container's version that
  // takes a child.
  Gtk::Container::remove(*panel);
  Gtk::Container::remove(panelCatcher_);
}

void RootOverlay::showModal(Gtk::Widget& card, theme::Argb scrim, std::function<void()> onDismiss) {
  closeModal();
  modalCard_ = &card;
  modalDismiss_ = std::move(onDismiss);
  scrimColor_ = scrim;
  card.set_halign(Gtk::ALIGN_CENTER);
  card.set_valign(Gtk::ALIGN_CENTER);
  scrim_.add(card);
  card.show();
  add_overlay(scrim_);
  scrim_.show();
  if (Gtk::Widget* layer = toasts_->layerWidget())
    reorder_overlay(*layer, -1);
  // Input below the scrim is shut off; the keyboard starts inside the dialog.
  scrim_.add_modal_grab();
  card.child_focus(Gtk::DIR_TAB_FORWARD);
}

void RootOverlay::closeModal() {
  if (!modalCard_)
    return;
  scrim_.remove_modal_grab();
  Gtk::Widget* card = modalCard_;
  modalCard_ = nullptr;
  modalDismiss_ = nullptr;
  scrim_.remove();
  (void)card;
  Gtk::Container::remove(scrim_);
}

bool RootOverlay::modalShown() const {
  return modalCard_ != nullptr;
}

void RootOverlay::setTheme(const TOVIRATheme& theme) {
  theme_ = theme;
}

bool RootOverlay::onGetChildPosition(Gtk::Widget* child, Gdk::Rectangle& rect) {
  const int width = get_allocated_width();
  const int height = get_allocated_height();
  if (child == &panelCatcher_ || child == &scrim_) {
    rect = Gdk::Rectangle(0, 0, width, height);
    return true;
  }
  if (child == panel_) {
    int minimum = 0, natural = 0, minimumHeight = 0, naturalHeight = 0;
    child->get_preferred_width(minimum, natural);
    child->get_preferred_height_for_width(natural, minimumHeight, naturalHeight);
    // The x is pulled left so the panel fits: in a width of 400, a panel 150 wide asked for at 300
    // lands at 250. One wider than the overlay starts at 0.
    rect = Gdk::Rectangle(std::max(0, std::min(panelX_, width - natural)), panelY_, natural,
                          naturalHeight);
    return true;
  }
  return toasts_->place(child, rect, width, height);
}

} // namespace tovira

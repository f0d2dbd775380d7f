#include "ui/kit/widget_keys.h"

#include <atkmm/object.h>
#include <gtk/gtk.h>

namespace tovira {

namespace {

constexpr const char* kKeyData = "tovira-key";

const char* rawKey(GtkWidget* widget) {
  return static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kKeyData));
}

// Depth first, the widget before its children; internal children (a button's label, an
// overlay's layers) are walked too. Stops when `visit` returns true.
template <class F> bool walk(GtkWidget* widget, F& visit) {
  if (visit(widget))
    return true;
  if (!GTK_IS_CONTAINER(widget))
    return false;
  GList* children = nullptr;
  gtk_container_forall(
      GTK_CONTAINER(widget),
      [](GtkWidget* child, gpointer list) {
        *static_cast<GList**>(list) = g_list_prepend(*static_cast<GList**>(list), child);
      },
      &children);
  children = g_list_reverse(children);
  bool found = false;
  for (GList* item = children; item && !found; item = item->next)
    found = walk(GTK_WIDGET(item->data), visit);
  g_list_free(children);
  return found;
}

} // namespace

void setKey(Gtk::Widget& widget, std::string_view key) {
  if (key.empty())
    g_object_set_data(G_OBJECT(widget.gobj()), kKeyData, nullptr);
  else
    g_object_set_data_full(G_OBJECT(widget.gobj()), kKeyData, g_strndup(key.data(), key.size()),
                           g_free);
  // The same key is the accessible id, so an accessibility client (a screen reader's scripts,
  // the end-to-end tests through AT-SPI) finds the control by it whatever the language; the
  // accessible name stays the words a screen reader speaks.
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_accessible_id(accessible, std::string(key).c_str());
}

std::string keyOf(const Gtk::Widget& widget) {
  const char* key = rawKey(const_cast<GtkWidget*>(widget.gobj()));
  return key ? key : "";
}

Gtk::Widget* findByKey(Gtk::Widget& root, std::string_view key) {
  GtkWidget* found = nullptr;
  auto visit = [&](GtkWidget* widget) {
    const char* own = rawKey(widget);
    if (own && key == own) {
      found = widget;
      return true;
    }
    return false;
  };
  walk(root.gobj(), visit);
  return found ? Glib::wrap(found) : nullptr;
}

std::vector<Gtk::Widget*> findAllByKeyPrefix(Gtk::Widget& root, std::string_view prefix) {
  std::vector<Gtk::Widget*> found;
  auto visit = [&](GtkWidget* widget) {
    const char* own = rawKey(widget);
    if (own && std::string_view(own).starts_with(prefix))
      found.push_back(Glib::wrap(widget));
    return false;
  };
  walk(root.gobj(), visit);
  return found;
}

void setAccessibleName(Gtk::Widget& widget, const std::string& name) {
  if (AtkObject* accessible = gtk_widget_get_accessible(widget.gobj()))
    atk_object_set_name(accessible, name.c_str());
}

void setLinkMarkup(Gtk::Label& label, const Glib::ustring& markup) {
  // The accessible is made now, so the destroy handler finds it rather than making one (and its
  // links) as the label goes.
  gtk_widget_get_accessible(GTK_WIDGET(label.gobj()));
  label.set_markup(markup);
  static constexpr const char* kDetachingData = "tovira-detaches-link-accessibles";
  if (g_object_get_data(G_OBJECT(label.gobj()), kDetachingData))
    return;
  g_object_set_data(G_OBJECT(label.gobj()), kDetachingData, GINT_TO_POINTER(1));
  // Handlers run before GTK's own destroy handling, which lets go of the accessible.
  g_signal_connect(label.gobj(), "destroy", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     // Plain text drops the links while the accessible is alive: an
                     // accessibility bridge may hold it past the label, and GTK's own release
                     // of the links in its finalization signals on a dead object.
                     gtk_label_set_text(GTK_LABEL(widget), "");
                     AtkObject* accessible = gtk_widget_get_accessible(widget);
                     for (int i = atk_object_get_n_accessible_children(accessible); i-- > 0;)
                       if (AtkObject* link = atk_object_ref_accessible_child(accessible, i)) {
                         atk_object_set_parent(link, nullptr);
                         g_object_unref(link);
                       }
                   }),
                   nullptr);
}

std::string accessibleName(Gtk::Widget& widget) {
  AtkObject* accessible = gtk_widget_get_accessible(widget.gobj());
  const char* name = accessible ? atk_object_get_name(accessible) : nullptr;
  return name ? name : "";
}

} // namespace tovira

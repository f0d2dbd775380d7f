#pragma once

// An owned reference to a GObject, so GLib objects follow C++ lifetimes.

#include <utility>

#include <glib-object.h>

namespace tovira::base {

// Reference to a GObject that unrefs on destruction.
template <class T> class GObjectRef {
public:
  GObjectRef() = default;
  // Takes over a reference the caller owns (a `_new` or `_finish` result).
  static GObjectRef adopt(T* object) { return GObjectRef(object); }
  // Adds a reference of its own.
  static GObjectRef share(T* object) {
    if (object)
      g_object_ref(object);
    return GObjectRef(object);
  }
  GObjectRef(const GObjectRef& other) : object_(other.object_) {
    if (object_)
      g_object_ref(object_);
  }
  GObjectRef(GObjectRef&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  GObjectRef& operator=(GObjectRef other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~GObjectRef() {
    if (object_)
      g_object_unref(object_);
  }
  T* get() const noexcept { return object_; }
  T* operator->() const noexcept { return object_; }
  explicit operator bool() const noexcept { return object_ != nullptr; }
  T* release() noexcept { return std::exchange(object_, nullptr); }

private:
  explicit GObjectRef(T* object) : object_(object) {}
  T* object_ = nullptr;
};

} // namespace tovira::base

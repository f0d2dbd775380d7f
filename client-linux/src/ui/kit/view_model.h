#pragma once

// How plain view models reach retained gtkmm widgets. A page or component keeps its widgets
// alive and, on every render, is handed a view model: a struct of plain data with
// `operator==` plus a separate struct of `std::function` callbacks. The data is applied only
// where it changed (`Applied`), the callbacks are simply rebound, and values set by code never
// reach the user's callbacks (`Silencer`): a handler that sees `silencer.active()` returns at
// once.
//
//   struct SwitchRowVm { std::string title; bool value; bool operator==(const SwitchRowVm&) const =
//   default; }; Applied<SwitchRowVm> applied_;  Silencer silencer_; void apply(const SwitchRowVm&
//   vm) {
//     applied_.apply(vm, [&](const SwitchRowVm& v) {
//       auto quiet = silencer_.scope();
//       title_.set_text(v.title);
//       switch_.set_active(v.value);   // its handler sees silencer_.active() and returns
//     });
//   }

#include <optional>
#include <utility>

namespace tovira {

// Remembers the last value applied to a widget so an equal value costs nothing.
template <class T> class Applied {
public:
  // Calls `fn(value)` and keeps `value` when it differs from the last one applied (or when
  // nothing was applied yet); returns whether `fn` ran.
  template <class F> bool apply(const T& value, F&& fn) {
    if (last_ && *last_ == value)
      return false;
    last_ = value;
    std::forward<F>(fn)(*last_);
    return true;
  }
  // Whether `value` differs from the last one applied.
  bool changed(const T& value) const { return !last_ || !(*last_ == value); }
  const std::optional<T>& last() const { return last_; }
  // The next apply runs whatever it is given (after a theme change, say).
  void reset() { last_.reset(); }

private:
  std::optional<T> last_;
};

// Marks "code is changing this widget now": signal handlers that would call the user's
// callbacks check `active()` first. Scopes nest.
class Silencer {
public:
  class Scope {
  public:
    explicit Scope(Silencer& owner) : owner_(&owner) { ++owner_->depth_; }
    Scope(Scope&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    Scope& operator=(Scope&&) = delete;
    ~Scope() {
      if (owner_)
        --owner_->depth_;
    }

  private:
    Silencer* owner_;
  };

  [[nodiscard]] Scope scope() { return Scope(*this); }
  bool active() const { return depth_ > 0; }

private:
  int depth_ = 0;
};

// Runs `fn` only when the change came from the user (no silencing scope is open). Handlers are
// written `signal_toggled().connect([this] { userOnly(silencer_, [&] { ... }); })`.
template <class F> void userOnly(const Silencer& silencer, F&& fn) {
  if (!silencer.active())
    std::forward<F>(fn)();
}

} // namespace tovira

#pragma once

// A list shared by reference until it is changed (copy on write): a copy costs a reference
// count, not the elements, so records holding thousands of elements (a manifest's nodes) stay
// cheap to copy, keep and let go on the main loop. Iteration only reads; changes go through the
// members that say so, which first take a list of their own when the list is shared. A large
// list whose last reference the main loop's thread drops is freed on a thread of its own.

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <memory>
#include <utility>
#include <vector>

namespace tovira::base {

namespace detail {
// Runs `release` on a thread of its own when called on the main loop's thread (freeing a large
// container takes milliseconds the loop need not spend), else right here.
void releaseOffLoop(std::function<void()> release) noexcept;
} // namespace detail

template <class T> class SharedList {
public:
  using value_type = T;
  using size_type = std::size_t;
  using const_iterator = typename std::vector<T>::const_iterator;
  using iterator = const_iterator;
  using const_reference = const T&;

  SharedList() = default;
  SharedList(std::vector<T> items) // NOLINT(google-explicit-constructor): a list converts freely
      : items_(make(std::move(items))) {}
  SharedList(std::initializer_list<T> items) : SharedList(std::vector<T>(items)) {}
  SharedList& operator=(std::vector<T> items) {
    items_ = make(std::move(items));
    return *this;
  }
  SharedList& operator=(std::initializer_list<T> items) { return *this = std::vector<T>(items); }

  // ---- reading ----
  const std::vector<T>& get() const noexcept { return items_ ? *items_ : none(); }
  operator const std::vector<T>&() const noexcept { return get(); } // NOLINT
  const_iterator begin() const noexcept { return get().begin(); }
  const_iterator end() const noexcept { return get().end(); }
  const_iterator cbegin() const noexcept { return get().begin(); }
  const_iterator cend() const noexcept { return get().end(); }
  size_type size() const noexcept { return get().size(); }
  bool empty() const noexcept { return get().empty(); }
  const T& operator[](size_type i) const { return get()[i]; }
  const T& at(size_type i) const { return get().at(i); }
  const T& front() const { return get().front(); }
  const T& back() const { return get().back(); }

  // ---- changing: the list of its own first ----
  std::vector<T>& mutate() {
    if (!items_)
      items_ = make({});
    else if (items_.use_count() > 1)
      items_ = make(std::vector<T>(*items_));
    return *items_;
  }
  T& operator[](size_type i) { return mutate()[i]; }
  T& front() { return mutate().front(); }
  T& back() { return mutate().back(); }
  void push_back(const T& item) { mutate().push_back(item); }
  void push_back(T&& item) { mutate().push_back(std::move(item)); }
  template <class... Args> T& emplace_back(Args&&... args) {
    return mutate().emplace_back(std::forward<Args>(args)...);
  }
  void pop_back() { mutate().pop_back(); }
  void reserve(size_type count) { mutate().reserve(count); }
  void clear() { items_.reset(); }
  // Removes [first, last), iterators of this list.
  void erase(const_iterator first, const_iterator last) {
    const auto from = first - begin(), to = last - begin();
    auto& items = mutate();
    items.erase(items.begin() + from, items.begin() + to);
  }
  void erase(const_iterator at) { erase(at, at + 1); }

  bool operator==(const SharedList& other) const {
    return items_ == other.items_ || get() == other.get();
  }

private:
  // Lists of this many elements are freed off the main loop.
  static constexpr std::size_t kLargeList = 256;

  static const std::vector<T>& none() {
    static const std::vector<T> empty;
    return empty;
  }
  static std::shared_ptr<std::vector<T>> make(std::vector<T> items) {
    return std::shared_ptr<std::vector<T>>(new std::vector<T>(std::move(items)),
                                           [](std::vector<T>* list) {
                                             if (list->size() < kLargeList)
                                               delete list;
                                             else
                                               detail::releaseOffLoop([list] { delete list; });
                                           });
  }

  std::shared_ptr<std::vector<T>> items_;
};

} // namespace tovira::base

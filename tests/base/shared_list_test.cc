/*
 * Checks two promises of SharedList. A change through one holder must not show in another, tried
 * with a table of changes, each on a fresh copy. A large list let go by its last holder on the
 * main loop must be destroyed on another thread, which the elements' destructors record.
 */
#include "base/shared_list.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

namespace tovira::base {
namespace {

// Every change a holder can make, each on a copy of a shared list: the copy sees it, the list
// it was copied from never does.
TEST(SharedListTest, AChangeToACopyLeavesTheOtherHoldersAlone) {
  const std::vector<std::string> original = {"a", "b", "c"};
  struct Case {
    const char* name;
    std::function<void(SharedList<std::string>&)> change;
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      {"push_back", [](auto& l) { l.push_back("d"); }, {"a", "b", "c", "d"}},
      {"emplace_back", [](auto& l) { l.emplace_back("d"); }, {"a", "b", "c", "d"}},
      {"pop_back", [](auto& l) { l.pop_back(); }, {"a", "b"}},
      {"element", [](auto& l) { l[1] = "x"; }, {"a", "x", "c"}},
      {"front", [](auto& l) { l.front() = "x"; }, {"x", "b", "c"}},
      {"back", [](auto& l) { l.back() = "x"; }, {"a", "b", "x"}},
      {"erase", [](auto& l) { l.erase(l.begin() + 1); }, {"a", "c"}},
      {"erase range", [](auto& l) { l.erase(l.begin(), l.end() - 1); }, {"c"}},
      {"clear", [](auto& l) { l.clear(); }, {}},
      {"assign", [](auto& l) { l = {"z"}; }, {"z"}},
      {"mutate", [](auto& l) { l.mutate().insert(l.mutate().begin(), "x"); }, {"x", "a", "b", "c"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SharedList<std::string> first(original);
    SharedList<std::string> second = first;
    c.change(second);
    EXPECT_EQ(second.get(), c.expected);
    EXPECT_EQ(first.get(), original);
    // Every row alters the contents, so the two lists must compare unequal each time.
    EXPECT_EQ(first == second, c.expected == original);
  }
}

// Freeing thousands of elements is work the main loop does not wait for.
TEST(SharedListTest, ALargeListLetGoOnTheLoopIsFreedOffIt) {
  struct Record {
    std::mutex lock;
    std::condition_variable done;
    int freed = 0;
    std::thread::id where;
  };
  // Each element shares ownership of the record, so it outlives the test body if elements are
  // still being freed on another thread.
  auto record = std::make_shared<Record>();
  struct Element {
    std::shared_ptr<Record> record;
    ~Element() {
      // Elements without a record are not counted; the count covers just the 1000 filled below.
      if (!record)
        return;
      std::lock_guard hold(record->lock);
      record->where = std::this_thread::get_id();
      ++record->freed;
      record->done.notify_all();
    }
  };
  constexpr int kElements = 1000;
  {
    std::vector<Element> elements(kElements);
    for (auto& element : elements)
      element.record = record;
    SharedList<Element> list(std::move(elements));
    SharedList<Element> copy = list;
    // Owning the default context makes this thread the one that stands for the main loop.
    ASSERT_TRUE(g_main_context_acquire(g_main_context_default()));
    // Nothing may be freed yet, because copy still holds the same elements.
    list = std::vector<Element>();
    copy.clear(); // the last holder
    g_main_context_release(g_main_context_default());
  }
  std::unique_lock hold(record->lock);
  // Only a bound for a hang.
  ASSERT_TRUE(record->done.wait_for(hold, std::chrono::seconds(30),
                                    [&] { return record->freed == kElements; }));
  // Reading the thread id needs no further locking, as hold owns the mutex again after the wait.
  EXPECT_NE(record->where, std::this_thread::get_id());
}

} // namespace
} // namespace tovira::base

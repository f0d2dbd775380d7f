/*
 * Exercises the engine's value type, its method channels and its GTK view from both ends, host C
 * API and application C++ classes. Application calls go through track, which turns a task's result
 * or exception into an Outcome the tests can compare. Handlers and answers run from the main loop,
 * so each channel test sends first, then runs the loop until a task or condition is met, and then
 * checks what was recorded. The channel tests share one messenger per test; the view test builds a
 * real window and follows one engine from start to destruction.
 */
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/async.h"
#include "engine/engine.h"
#include "engine/messenger.h"
#include "engine/method_channel.h"
#include "engine/value.h"
#include "engine/view.h"

using namespace tovira;
using namespace tovira::engine;

namespace {

// What the application side learned from one call.
struct Outcome {
  // Stays false for as long as the call is pending, which is how the tests tell an unanswered call
  // from one that ended with an empty error.
  bool done = false;
  Value value;
  std::string error; // "platform:<code>:<message>", "missing" or another failure's text
};

// Holds outcome by reference across the suspension, so the Outcome must outlive the task. The
// specific exceptions are caught before std::exception, since the general clause would otherwise
// take whatever derives from it and lose the distinction.
base::Task<void> track(base::Task<Value> call, Outcome& outcome) {
  try {
    outcome.value = co_await call;
  } catch (const PlatformError& e) {
    // Code "bad" with message "went wrong" gives "platform:bad:went wrong".
    outcome.error = "platform:" + e.code() + ":" + e.errorMessage();
  } catch (const MissingHandlerError&) {
    outcome.error = "missing";
  } catch (const std::exception& e) {
    outcome.error = e.what();
  }
  // Reached after success and after a caught failure alike, so done says the call ended, not that
  // it succeeded.
  outcome.done = true;
}

TEST(EngineValue, CarriesEveryChannelKindAndRefusesOthers) {
  const std::vector<std::uint8_t> bytes{0, 1, 255};
  Value map = Value::map({{"flag", Value::boolean(true)},
                          {"n", Value::integer(-5)},
                          {"x", Value::real(1.5)},
                          {"s", Value::string("héllo")},
                          {"b", Value::bytes(bytes)},
                          {"l", Value::list({Value(), Value::integer(1)})},
                          {"none", Value()}});
  EXPECT_TRUE(Value::isChannelValue(map.get()));
  EXPECT_EQ(map.boolMember("flag"), true);
  EXPECT_EQ(map.member("n")->asInt(), -5);
  EXPECT_EQ(map.member("x")->asDouble(), 1.5);
  EXPECT_EQ(map.stringMember("s"), "héllo");
  EXPECT_EQ(map.member("b")->asBytes(), bytes);
  auto list = map.member("l")->asList();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[0].isNull());
  EXPECT_EQ(list[1].asInt(), 1);
  EXPECT_TRUE(map.member("none")->isNull());
  // An absent key gives an empty result, whereas "none" above is present and holds a null value;
  // callers can tell the two apart.
  EXPECT_FALSE(map.member("absent"));
  EXPECT_FALSE(map.stringMember("n")) << "a member of another kind is no text";
  EXPECT_FALSE(Value::string("x").member("x")) << "only maps have members";
  // Asking a value directly for the wrong kind throws, unlike stringMember, which returns nothing
  // for a mismatch.
  EXPECT_THROW(Value::integer(1).asString(), base::StateError);

  EXPECT_FALSE(Value::isChannelValue(g_variant_new("(ii)", 1, 2)));
  EXPECT_FALSE(Value::isChannelValue(g_variant_new_uint32(3)));
  GVariantBuilder builder;
  // The container is an ordinary array of variants, so the refusal has to come from looking inside
  // at the 16-bit element.
  g_variant_builder_init(&builder, G_VARIANT_TYPE("av"));
  g_variant_builder_add(&builder, "v", g_variant_new_uint16(1));
  EXPECT_FALSE(Value::isChannelValue(g_variant_builder_end(&builder)))
      << "a list element of another kind";
}

// Gives each test its own messenger, so handlers registered on "tovira/test" in one test can't
// answer calls in another. The shutdown test has already shut the messenger down when TearDown
// runs, so shutdown must accept a second call.
class EngineChannels : public ::testing::Test {
protected:
  void TearDown() override { messenger->shutdown(); }
  std::shared_ptr<Messenger> messenger = Messenger::create();
};

TEST_F(EngineChannels, CallsArriveFromTheLoopInOrderNeverInsideTheSend) {
  std::vector<std::string> seen;
  TovMethodChannel* host = tov_method_channel_new(messenger.get(), "tovira/test");
  // The handler gets the address of a local vector as its data, hence no destroy function; the
  // vector has to stay in scope while the loop can still deliver calls.
  tov_method_channel_set_method_call_handler(
      host,
      [](TovMethodChannel*, TovMethodCall* call, gpointer data) {
        static_cast<std::vector<std::string>*>(data)->push_back(tov_method_call_get_name(call));
        tov_method_call_respond_success(call, g_variant_new_string("ok"));
      },
      &seen, nullptr);
  MethodChannel app(messenger, "tovira/test");
  Outcome a, b, c;
  auto ta = track(app.invokeMethod("first"), a);
  auto tb = track(app.invokeMethod("second"), b);
  auto tc = track(app.invokeMethod("third"), c);
  // Three calls have been made but the loop hasn't run yet, so no handler may have been entered.
  EXPECT_TRUE(seen.empty());
  base::runUntilComplete(base::whenAll(std::vector<base::Task<void>>{ta, tb, tc}));
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second", "third"}));
  EXPECT_EQ(a.value.asString(), "ok");
  g_object_unref(host);
}

TEST_F(EngineChannels, TheApplicationTellsAnErrorFromAMissingHandler) {
  TovMethodChannel* host = tov_method_channel_new(messenger.get(), "tovira/test");
  tov_method_channel_set_method_call_handler(
      host,
      [](TovMethodChannel*, TovMethodCall* call, gpointer) {
        const std::string name = tov_method_call_get_name(call);
        if (name == "ok") {
          // Echoes the arguments, so the integer 3 must survive the trip in both directions.
          tov_method_call_respond_success(call, tov_method_call_get_args(call));
        } else if (name == "fail") {
          tov_method_call_respond_error(call, "bad", "went wrong", g_variant_new_int64(7));
        } else {
          tov_method_call_respond_not_implemented(call);
        }
      },
      nullptr, nullptr);
  MethodChannel app(messenger, "tovira/test");
  // No handler is ever set on this channel. The application should see the same failure here as
  // when a handler exists but responds not implemented.
  MethodChannel nobody(messenger, "tovira/nobody");
  Outcome ok, fail, unknown, unserved;
  base::runUntilComplete(base::whenAll(std::vector<base::Task<void>>{
      track(app.invokeMethod("ok", Value::integer(3)), ok),
      track(app.invokeMethod("fail"), fail),
      track(app.invokeMethod("other"), unknown),
      track(nobody.invokeMethod("anything"), unserved),
  }));
  EXPECT_EQ(ok.value.asInt(), 3);
  EXPECT_EQ(fail.error, "platform:bad:went wrong");
  EXPECT_EQ(unknown.error, "missing");
  EXPECT_EQ(unserved.error, "missing");
  g_object_unref(host);
}

TEST_F(EngineChannels, AHeldCallIsAnsweredOnceLaterAndADroppedOneAsAnError) {
  // Filled by the handler with its own reference. That reference keeps the call alive after the
  // handler returns; without it the call would end like "drop", with the no-answer error.
  TovMethodCall* held = nullptr;
  TovMethodChannel* host = tov_method_channel_new(messenger.get(), "tovira/test");
  tov_method_channel_set_method_call_handler(
      host,
      [](TovMethodChannel*, TovMethodCall* call, gpointer data) {
        // "keep" is held for later; anything else is dropped without an answer.
        if (std::string(tov_method_call_get_name(call)) == "keep") {
          *static_cast<TovMethodCall**>(data) = TOV_METHOD_CALL(g_object_ref(call));
        }
      },
      &held, nullptr);
  MethodChannel app(messenger, "tovira/test");
  Outcome kept, dropped;
  auto keptTask = track(app.invokeMethod("keep"), kept);
  // Waiting for the second call also gets the first one handled, since calls arrive in order; held
  // is therefore set by the time it is checked.
  base::runUntilComplete(track(app.invokeMethod("drop"), dropped));
  EXPECT_EQ(dropped.error, "platform:no-answer:The method call was dropped without an answer");
  ASSERT_NE(held, nullptr);
  EXPECT_FALSE(kept.done);
  EXPECT_TRUE(tov_method_call_respond_success(held, g_variant_new_boolean(TRUE)));
  // The return value reports whether the answer was accepted. The first answer settles the call,
  // so this one is turned away and kept still receives TRUE.
  EXPECT_FALSE(tov_method_call_respond_error(held, "late", "second answer", nullptr));
  base::runUntilComplete(keptTask);
  EXPECT_TRUE(kept.value.asBool());
  g_object_unref(held);
  g_object_unref(host);
}

TEST_F(EngineChannels, ApplicationHandlersAnswerWithTheirResultOrTheirFailure) {
  MethodChannel app(messenger, "tovira/test");
  // Each way of leaving the handler maps to one response kind: a returned value to success,
  // NotImplementedError to not implemented, and other exceptions to an error.
  app.setMethodCallHandler([](const MethodCall& call) -> base::Task<Value> {
    if (call.method == "echo")
      co_return call.arguments;
    if (call.method == "refuse")
      throw PlatformError("refused", "no way");
    if (call.method == "crash")
      throw base::StateError("broken");
    throw NotImplementedError();
  });
  TovMethodChannel* host = tov_method_channel_new(messenger.get(), "tovira/test");
  std::vector<std::string> answers;
  for (const char* method : {"echo", "refuse", "crash", "other"}) {
    tov_method_channel_invoke_method(host, method, g_variant_new_string("hi"),
                                     [&answers](const MethodResponse& response) {
                                       switch (response.kind) {
                                       case MethodResponse::Kind::success:
                                         answers.push_back("ok:" + response.result.asString());
                                         break;
                                       case MethodResponse::Kind::error:
                                         // A PlatformError keeps its own code, giving "refused:no
                                         // way". The StateError has none, so it arrives under the
                                         // code "error" with its text "Bad state: broken".
                                         answers.push_back(response.code + ":" + response.message);
                                         break;
                                       case MethodResponse::Kind::notImplemented:
                                         answers.push_back("not implemented");
                                         break;
                                       }
                                     });
  }
  EXPECT_TRUE(base::runLoopUntil([&] { return answers.size() == 4; }));
  EXPECT_EQ(answers, (std::vector<std::string>{"ok:hi", "refused:no way", "error:Bad state: broken",
                                               "not implemented"}));
  g_object_unref(host);
}

TEST_F(EngineChannels, ArgumentsOfAnotherKindAreRefusedAtOnce) {
  MethodChannel app(messenger, "tovira/test");
  Outcome refused;
  // The refusal must travel through the returned task: an exception thrown by invokeMethod itself
  // would escape before track is entered. Nobody handles this channel, so the text check also
  // separates a refusal from "missing".
  base::runUntilComplete(track(app.invokeMethod("x", Value(g_variant_new_uint32(1))), refused));
  EXPECT_NE(refused.error.find("not a channel value"), std::string::npos) << refused.error;
}

TEST_F(EngineChannels, ShutdownReleasesHandlersAndDropsLateAnswers) {
  // Shared by the handler and its destroy function: call doubles as the signal that "later" has
  // arrived, and released records that the handler's data was let go.
  struct Held {
    TovMethodCall* call = nullptr;
    bool released = false;
  } held;
  TovMethodChannel* host = tov_method_channel_new(messenger.get(), "tovira/test");
  tov_method_channel_set_method_call_handler(
      host,
      [](TovMethodChannel*, TovMethodCall* call, gpointer data) {
        auto* h = static_cast<Held*>(data);
        if (std::string(tov_method_call_get_name(call)) == "now") {
          tov_method_call_respond_success(call, nullptr);
        } else {
          h->call = TOV_METHOD_CALL(g_object_ref(call));
        }
      },
      &held, [](gpointer data) { static_cast<Held*>(data)->released = true; });
  MethodChannel app(messenger, "tovira/test");
  Outcome answeredBefore, late, afterwards;
  auto lateTask = track(app.invokeMethod("later"), late);
  auto beforeTask = track(app.invokeMethod("now"), answeredBefore);
  EXPECT_TRUE(base::runLoopUntil([&] { return held.call != nullptr; }));
  // "now" has been answered, but its answer still waits in the loop when the engine stops.
  messenger->shutdown();
  // The host channel still holds its own reference here, so it is the shutdown that released the
  // handler data, not the channel's destruction.
  EXPECT_TRUE(held.released);
  // The held call had no answer yet, so it accepts this one, but the messenger no longer delivers
  // it and late stays unfinished.
  EXPECT_TRUE(tov_method_call_respond_success(held.call, nullptr));
  auto afterTask = track(app.invokeMethod("after"), afterwards);
  base::runUntilComplete(beforeTask);
  // Gives leftover work a chance to run, so that the two false checks below mean the answers were
  // dropped and not merely delayed. Waiting on lateTask or afterTask instead would never end.
  base::drainLoop();
  EXPECT_TRUE(answeredBefore.done);
  EXPECT_FALSE(late.done);
  EXPECT_FALSE(afterwards.done);
  g_object_unref(held.call);
  g_object_unref(host);
}

class EngineView : public ::testing::Test {
protected:
  void SetUp() override {
    // Unlike gtk_init, this returns FALSE when no display can be opened instead of ending the
    // process, so the test can be skipped.
    if (!gtk_init_check(nullptr, nullptr))
      GTEST_SKIP() << "no display";
  }
  // The entry point outlives the test, while the installed lambda refers to the test's locals;
  // clearing it prevents a later start from using them.
  void TearDown() override { setEntryPointForTesting({}); }
};

TEST_F(EngineView, StartsTheApplicationDrawsOneFirstFrameAndRunsPostFrameCallbacks) {
  std::shared_ptr<Engine> started;
  std::vector<std::string> order;
  setEntryPointForTesting([&](std::shared_ptr<Engine> engine) {
    started = engine;
    order.push_back("entry");
    // Registered before there is a root widget, yet it has to wait for the first frame, so "built"
    // is recorded ahead of it.
    engine->addPostFrameCallback([&] { order.push_back("after first frame"); });
    GtkWidget* label = gtk_label_new("application");
    engine->runApp(label);
    engine->runApp(gtk_label_new("ignored")); // only the first root counts
    order.push_back("built");
  });
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  TovEngineProject* project = tov_engine_project_new();
  char* arguments[] = {const_cast<char*>("--flag"), nullptr};
  tov_engine_project_set_entrypoint_arguments(project, arguments);
  TovEngineView* view = tov_engine_view_new(project);
  // The view was created from the project already; the arguments must still reach the engine,
  // which starts later.
  g_object_unref(project);
  int firstFrames = 0;
  // The unary plus turns the captureless lambda into a plain function pointer, which G_CALLBACK
  // can cast.
  g_signal_connect(view, "first-frame",
                   G_CALLBACK(+[](TovEngineView*, gpointer count) { ++*static_cast<int*>(count); }),
                   &firstFrames);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  // Realizing a child also realizes its parents, so the view gets its window resources while the
  // toplevel stays hidden.
  gtk_widget_realize(GTK_WIDGET(view));
  EXPECT_FALSE(started) << "the application starts from the loop, not inside realize";

  // Waits for both the signal and the third entry, as either may come first. A fatal check is
  // needed because started is dereferenced next.
  ASSERT_TRUE(base::runLoopUntil([&] { return firstFrames == 1 && order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"entry", "built", "after first frame"}));
  EXPECT_EQ(started->entrypointArguments(), std::vector<std::string>{"--flag"});
  EXPECT_EQ(Engine::current(), started);
  EXPECT_EQ(started->hostWindow(), GTK_WINDOW(window));
  // The application's root now lives in the view, and the window was never shown for it.
  GtkWidget* child = gtk_bin_get_child(GTK_BIN(view));
  ASSERT_TRUE(GTK_IS_LABEL(child));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(child)), "application");
  EXPECT_FALSE(gtk_widget_get_visible(window));

  // After the first frame, a callback waits for the next frame of the shown window.
  gtk_widget_show(window);
  bool next = false;
  started->addPostFrameCallback([&] { next = true; });
  EXPECT_FALSE(next);
  EXPECT_TRUE(base::runLoopUntil([&] { return next; }));
  // A hidden window draws no frames: the callback still runs, from the loop.
  gtk_widget_hide(window);
  bool hidden = false;
  started->addPostFrameCallback([&] { hidden = true; });
  EXPECT_TRUE(base::runLoopUntil([&] { return hidden; }));
  // Showing and hiding the window, with further frames in between, must not emit the signal again.
  EXPECT_EQ(firstFrames, 1);

  // Destroying the window takes the view with it and stops the engine. The test's shared pointer
  // keeps the Engine object alive, so its stopped state can still be queried.
  gtk_widget_destroy(window);
  EXPECT_FALSE(started->running());
  EXPECT_EQ(Engine::current(), nullptr);
  EXPECT_EQ(started->hostWindow(), nullptr);
  EXPECT_TRUE(started->messenger()->isShutDown());
}

} // namespace

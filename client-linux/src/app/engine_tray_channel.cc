/*
 * Carries tray traffic both ways over one method channel. Outgoing calls are started on the
 * channel and wrapped by discardingAnswer, so callers wait for completion without seeing a value.
 * Incoming calls are turned into a TrayCommand through commandArgument and passed to the installed
 * handler.
 */
#include "app/engine_tray_channel.h"

#include "engine/channels.h"

namespace tovira {

namespace tray = engine::channels::tray;

namespace {

// Taking the task by value puts it in this coroutine's frame, which keeps the call alive until it
// has been answered.
base::Task<void> discardingAnswer(base::Task<engine::Value> call) {
  (void)co_await call;
}

} // namespace

EngineTrayChannel::EngineTrayChannel(std::shared_ptr<engine::Messenger> messenger)
    : channel_(std::move(messenger), tray::kName) {}

base::Task<void> EngineTrayChannel::setTrayState(TrayStateRecord state) {
  tray::TrayState published{
      .connected = state.connected,
      .mode = state.mode,
      .languageCode = state.languageCode,
      .startOnBoot = state.startOnBoot,
      .busy = state.busy,
      .requiredUpdate = state.requiredUpdate,
      .canRefresh = state.canRefresh,
  };
  // The record is encoded before this function returns, so the pending call does not refer to the
  // local one.
  return discardingAnswer(
      channel_.invokeMethod(tray::kSetTrayState, tray::encodeTrayState(published)));
}

base::Task<void> EngineTrayChannel::completeExit() {
  return discardingAnswer(channel_.invokeMethod(tray::kCompleteExit));
}

void EngineTrayChannel::setHandler(Handler handler) {
  channel_.setMethodCallHandler([handler = std::move(handler)](
                                    engine::MethodCall call) -> base::Task<engine::Value> {
    base::Task<void> handling =
        handler(TrayCommand{.method = call.method, .argument = commandArgument(call.arguments)});
    // Awaited before the empty value is returned, so the runner's answer waits for the handling to
    // finish.
    co_await handling;
    co_return engine::Value();
  });
}

void EngineTrayChannel::removeHandler() {
  channel_.removeMethodCallHandler();
}

base::Json EngineTrayChannel::commandArgument(const engine::Value& argument) {
  if (argument.isNull())
    return nullptr;
  if (argument.isBool())
    return argument.asBool();
  if (argument.isString())
    return argument.asString();
  return base::Json::object();
}

} // namespace tovira

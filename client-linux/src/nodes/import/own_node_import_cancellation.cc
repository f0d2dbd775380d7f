/*
 * Puts GLib's GCancellable behind a small value type, whose const methods can still fire the
 * signal because the state lives in the shared GObject, not in the wrapper.
 */
#include "nodes/import/own_node_import_cancellation.h"

namespace tovira {

OwnNodeImportCancellation::OwnNodeImportCancellation()
    : cancellable_(base::GObjectRef<GCancellable>::adopt(g_cancellable_new())) {}

void OwnNodeImportCancellation::cancel() const {
  g_cancellable_cancel(cancellable_.get());
}

bool OwnNodeImportCancellation::isCancelled() const {
  return g_cancellable_is_cancelled(cancellable_.get());
}

void OwnNodeImportCancellation::check() const {
  if (isCancelled())
    throw OwnNodeImportCancelled();
}

} // namespace tovira

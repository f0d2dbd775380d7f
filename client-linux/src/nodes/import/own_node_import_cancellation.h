#pragma once

// The cancellation of one own-node import: a one-shot signal the coordinator fires when the
// user cancels or a newer import supersedes this one. The importer checks it between its steps
// and hands its GCancellable to the download, so firing it also aborts a request in flight.

#include <memory>

#include <gio/gio.h>

#include "base/errors.h"
#include "base/gobject_ref.h"

namespace tovira {

// The import or removal was cancelled or superseded; whoever receives it reports nothing.
class OwnNodeImportCancelled : public base::Error {
public:
  OwnNodeImportCancelled() : Error("Import cancelled", "Import cancelled") {}
};

// Copies share one signal.
class OwnNodeImportCancellation {
public:
  OwnNodeImportCancellation();

  // Fires the signal unless it has fired already.
  void cancel() const;
  bool isCancelled() const;
  // Raises `OwnNodeImportCancelled` once the signal has fired.
  void check() const;
  // Cancelled when the signal fires: a download in flight is aborted through it.
  GCancellable* cancellable() const { return cancellable_.get(); }

  bool operator==(const OwnNodeImportCancellation& other) const {
    return cancellable_.get() == other.cancellable_.get();
  }

private:
  base::GObjectRef<GCancellable> cancellable_;
};

} // namespace tovira

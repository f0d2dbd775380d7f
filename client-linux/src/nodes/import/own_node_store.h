#pragma once

// The user's imported own nodes as they are kept: the state record with its stored form, and
// the per-user store over the desktop keyring. The import coordinator is the one writer; the
// controller reads through the coordinator too, so every access is one step of its chain.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/date_time.h"
#include "base/task.h"
#include "models/client_manifest.h"
#include "models/json_readers.h"
#include "nodes/import/own_node_importer.h"

namespace tovira {

// The stored name of a source type.
std::string_view name(OwnNodeImportSourceType type);

// The imported nodes of one user. The default value is the empty state: a user without
// imported nodes.
struct OwnNodeImportState {
  OwnNodeImportSourceType sourceType = OwnNodeImportSourceType::configuration;
  std::string source; // the subscription URL, or the whole configuration text, trimmed
  std::string name;   // may be empty
  std::optional<base::DateTime> updatedAt;
  std::vector<ManifestNode> nodes;
  // Sentences the user can read about the nodes the import left out because the core could
  // not run them. Reported once by the import; not stored.
  std::vector<std::string> leftOut;

  bool isEmpty() const { return nodes.empty(); }
  // Only a subscription whose source is an http or https URL can be downloaded again.
  bool canRefresh() const;

  // The stored form (the left-out notes are not part of it).
  Json toJson() const;
  // None unless the value is an object with a known "source_type", a non-blank "source" and at
  // least one readable node.
  static std::optional<OwnNodeImportState> fromJson(const Json& value);

  bool operator==(const OwnNodeImportState&) const = default;
};

// The per-user store of imported nodes.
class OwnNodeStore {
public:
  virtual ~OwnNodeStore() = default;
  // The stored state, or none (also when the stored value is unreadable).
  virtual base::Task<std::optional<OwnNodeImportState>> load(std::string userId) = 0;
  // Replaces the user's stored state.
  virtual base::Task<void> save(std::string userId, OwnNodeImportState state) = 0;
  // Deletes the user's stored state.
  virtual base::Task<void> clear(std::string userId) = 0;
};

// The store in the desktop keyring: one entry per user, under a key made from a digest of the
// user id, holding the JSON of the stored form. Keyring failures pass to the caller.
class SecureOwnNodeStore : public OwnNodeStore {
public:
  // "tovira.own_nodes." and the SHA-256 of the trimmed user id in lower-case hex.
  static std::string keyFor(std::string_view userId);

  base::Task<std::optional<OwnNodeImportState>> load(std::string userId) override;
  base::Task<void> save(std::string userId, OwnNodeImportState state) override;
  base::Task<void> clear(std::string userId) override;
};

} // namespace tovira

#pragma once

// What every own-node fuzz target holds its reader to: an input either gives nodes or is
// refused with a reason (`OwnNodeImportException`, or a malformed percent escape), and every
// node the import-time check lets through is one the configuration checks keep and the
// configuration writer can quote. Anything else (another exception, a crash, a sanitizer
// report, a hang, unbounded memory) is a finding.

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/errors.h"
#include "nodes/import/own_node_importer.h"
#include "runtime/checked_nodes.h"
#include "runtime/yaml_emission.h"

namespace tovira::fuzz {

inline void checkNode(const ManifestNode& node) {
  if (node.protocols.size() != 1)
    std::abort();
  if (OwnNodeImporter::_importProblem(node))
    return;
  const auto checked = detail::_checkedManifestNodes({node});
  if (checked.nodes.size() != 1 || !checked.dropped.empty())
    std::abort();
  const auto& v = node.protocols.front();
  for (const std::string* text : {&node.name, &v.server, &v.password, &v.uuid, &v.serverName,
                                  &v.transportPath, &v.transportHost, &v.privateKey})
    (void)detail::_yamlQuote(*text); // throws on text the writer cannot quote
  for (const auto& [key, value] : v.pluginOptions)
    (void)detail::_yamlToken(key), (void)detail::_yamlQuote(value);
}

// Runs `read` on the input when it is UTF-8 text (what the importer hands its readers).
inline void run(const uint8_t* data, size_t size,
                const std::function<std::vector<ManifestNode>(std::string_view)>& read) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!base::isValidUtf8(text))
    return;
  try {
    for (const auto& node : read(text))
      checkNode(node);
  } catch (const OwnNodeImportException&) {
  } catch (const base::FormatError&) {
  }
}

} // namespace tovira::fuzz

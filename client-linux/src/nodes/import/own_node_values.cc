#include "nodes/import/own_node_importer.h"

namespace tovira {

std::string OwnNodeImporter::_stripCidr(std::string_view text) {
  return base::trimText(text.substr(0, text.find('/')));
}

} // namespace tovira

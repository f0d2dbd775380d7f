#pragma once

// Records of the window in each overview state, for the gallery and the overview bench: what
// the window composition would hand the frame and the overview page.

#include <string>

#include "ui/pages/app_frame.h"
#include "ui/pages/overview/overview_page.h"

namespace tovira::gallery {

enum class OverviewState { disconnected, connecting, connected, error, guest, blocked };

struct OverviewFixture {
  AppFrameVm frame;
  OverviewVm overview;
};

// `nodes` nodes in several countries; the first twelve are named after their cities.
std::vector<NodeInfo> fixtureNodes(int count);
OverviewFixture overviewFixture(OverviewState state, const std::string& language, int nodes = 12);

} // namespace tovira::gallery

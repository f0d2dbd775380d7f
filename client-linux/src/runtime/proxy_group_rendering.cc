#include "runtime/proxy_group_rendering.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <limits>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include <glib.h>

#include "base/errors.h"
#include "base/text.h"
#include "models/utf16.h"

namespace tovira::detail {

namespace {

using base::trimView;
using base::upperText;

using Index = std::uint32_t;
constexpr Index kNone = std::numeric_limits<Index>::max();

const char* flag(bool value) {
  return value ? "true" : "false";
}

std::string upperTrim(std::string_view text) {
  return upperText(trimView(text));
}

// The names the core's built-in outbounds take; no proxy or group may take them.
constexpr std::string_view kBuiltInNames[] = {"DIRECT", "REJECT", "REJECT-DROP", "PASS",
                                              "COMPATIBLE"};

// Every name a group member may be written as, in one order: DIRECT, REJECT, the proxies, the
// groups, the scene groups. A member is found by its exact spelling first; ignoring case (and
// surrounding blanks) only when no name is spelled so, and then the first in that order wins.
class MemberNames {
public:
  Index add(const std::string& name) {
    const auto index = static_cast<Index>(names_.size());
    // The tables' keys view the names kept here, which a deque never moves.
    const std::string& kept = names_.emplace_back(name);
    quoted_.push_back(_yamlQuote(name));
    exact_.emplace(kept, index);
    folded_.clear(); // made again on the next search that ignores case
    return index;
  }

  Index find(std::string_view option) const {
    if (Index exact = findExact(option); exact != kNone)
      return exact;
    const std::string_view trimmed = trimView(option);
    if (Index exact = findExact(trimmed); exact != kNone)
      return exact;
    // Most members are spelled as their names are: the names ignoring case are made only once
    // one is not.
    if (folded_.empty()) {
      folded_.reserve(names_.size());
      for (std::size_t i = 0; i < names_.size(); ++i) {
        if (std::string folded = upperTrim(names_[i]); !folded.empty())
          folded_.emplace(std::move(folded), static_cast<Index>(i));
      }
    }
    auto found = folded_.find(upperText(trimmed));
    return found != folded_.end() ? found->second : kNone;
  }

  Index findExact(std::string_view name) const {
    auto found = exact_.find(name);
    return found != exact_.end() ? found->second : kNone;
  }

  const std::string& name(Index i) const { return names_[i]; }
  const std::string& quoted(Index i) const { return quoted_[i]; }
  std::size_t size() const { return names_.size(); }

private:
  std::deque<std::string> names_;
  std::vector<std::string> quoted_;
  std::unordered_map<std::string_view, Index> exact_;
  mutable std::unordered_map<std::string, Index> folded_; // first wins
};

// A member written under a group: "      - " and the quoted name.
std::size_t memberLineBytes(const MemberNames& names, Index i) {
  return 9 + names.quoted(i).size();
}

// Why the core would refuse a group, or none.
std::optional<std::string> groupProblem(const ManifestProxyGroup& group) {
  if (std::find(std::begin(kProxyGroupTypes), std::end(kProxyGroupTypes), group.type) ==
      std::end(kProxyGroupTypes)) {
    return "its type " + _readableText(group.type) + " is not one the core knows";
  }
  if (!group.url.empty() && !group.url.starts_with("http://") &&
      !group.url.starts_with("https://")) {
    return "its probe URL is not an http or https URL";
  }
  if (group.interval > std::numeric_limits<std::int32_t>::max())
    return "its interval " + std::to_string(group.interval) + " is too long";
  return std::nullopt;
}

std::vector<ProtocolScenePlan>
sortedScenePlans(const std::vector<NodeProtocolPhysicalProxies>& nodes,
                 const std::string& selectionName) {
  std::vector<ProtocolScenePlan> plans;
  for (const auto& node : nodes) {
    for (auto& plan : _protocolScenePlans(node))
      plans.push_back(std::move(plan));
  }
  const auto isSelected = [&](std::size_t i) {
    return !selectionName.empty() && plans[i].groupName() == selectionName;
  };
  // Names ordered by their UTF-16 code units. Valid UTF-8 without a character from U+E000 on
  // orders the same byte by byte, as most names do: they are compared as they are.
  const bool byBytes = std::all_of(plans.begin(), plans.end(), [](const ProtocolScenePlan& plan) {
    const std::string& name = plan.groupName();
    return std::all_of(name.begin(), name.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0xEE; }) &&
           g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr);
  });
  if (byBytes) {
    std::vector<std::size_t> order(plans.size());
    for (std::size_t i = 0; i < order.size(); ++i)
      order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
      const bool aFirst = isSelected(a), bFirst = isSelected(b);
      if (aFirst != bFirst)
        return aFirst;
      return plans[a].groupName() < plans[b].groupName();
    });
    std::vector<ProtocolScenePlan> sorted;
    sorted.reserve(plans.size());
    for (std::size_t i : order)
      sorted.push_back(std::move(plans[i]));
    return sorted;
  }
  // Sort keys are made once per group: converting on every comparison dominated large
  // manifests.
  std::vector<std::pair<std::u16string, std::size_t>> keys;
  keys.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i)
    keys.emplace_back(toUtf16(plans[i].groupName()), i);
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    const bool aFirst = isSelected(a.second), bFirst = isSelected(b.second);
    if (aFirst != bFirst)
      return aFirst;
    return a.first < b.first;
  });
  std::vector<ProtocolScenePlan> sorted;
  sorted.reserve(plans.size());
  for (const auto& key : keys)
    sorted.push_back(std::move(plans[key.second]));
  return sorted;
}

std::string readableName(const std::string& name) {
  return _readableText(name);
}

bool isBuiltInName(std::string_view name) {
  return std::find(std::begin(kBuiltInNames), std::end(kBuiltInNames), name) !=
         std::end(kBuiltInNames);
}

} // namespace

namespace {

// Why a group the manifest names is left out, or none; `seen` holds the names kept before it.
std::optional<std::string> groupLeftOutReason(const ManifestProxyGroup& group,
                                              std::unordered_set<std::string>& seen) {
  if (auto problem = groupProblem(group))
    return problem;
  if (isBuiltInName(group.name))
    return "its name is the core's own";
  if (!seen.insert(group.name).second)
    return "an earlier group has its name";
  return std::nullopt;
}

} // namespace

std::vector<ManifestProxyGroup>
_acceptedProxyGroups(const std::vector<ManifestProxyGroup>& manifestGroups,
                     const std::vector<std::string>& nodeNames, std::vector<std::string>* dropped) {
  std::vector<ManifestProxyGroup> wanted =
      manifestGroups.empty() ? _fallbackProxyGroups(nodeNames) : manifestGroups;
  std::unordered_set<std::string> seen;
  std::erase_if(wanted, [&](const ManifestProxyGroup& group) {
    auto problem = groupLeftOutReason(group, seen);
    if (problem && dropped)
      dropped->push_back("group " + readableName(group.name) + " is left out: " + *problem);
    return problem.has_value();
  });
  return _ensureGlobalProxyGroup(std::move(wanted));
}

std::vector<std::string>
_acceptedProxyGroupNames(const std::vector<ManifestProxyGroup>& manifestGroups) {
  std::vector<ManifestProxyGroup> named; // names only: the members are not needed here
  if (manifestGroups.empty()) {
    named = _fallbackProxyGroups({});
  } else {
    std::unordered_set<std::string> seen;
    for (const auto& group : manifestGroups) {
      if (!groupLeftOutReason(group, seen))
        named.push_back(ManifestProxyGroup{group.name, group.type, {}, {}, 0});
    }
  }
  std::vector<std::string> names;
  for (auto& group : _ensureGlobalProxyGroup(std::move(named)))
    names.push_back(std::move(group.name));
  return names;
}

std::vector<NodeProtocolPhysicalProxies>
_nodesWithFreeNames(CheckedNodes& checked, const std::vector<std::string>& groupNames) {
  const std::size_t count = checked.nodes.size();
  // Names a proxy may not take ignoring case, and names a scene group may not take exactly.
  std::unordered_set<std::string> reservedFolded, reservedExact;
  for (auto name : kBuiltInNames) {
    reservedFolded.insert(std::string(name));
    reservedExact.insert(std::string(name));
  }
  for (const auto& name : groupNames) {
    reservedFolded.insert(upperTrim(name));
    reservedExact.insert(name);
  }
  // What kept nodes have taken: every name exactly, proxies and scene groups ignoring case.
  // Sized once: growing them node by node cost as much as the rest of the stage.
  std::unordered_set<std::string> takenExact, proxyFolded, sceneFolded;
  takenExact.reserve(2 * count);
  proxyFolded.reserve(2 * count);
  std::vector<NodeProtocolPhysicalProxies> kept;
  kept.reserve(count);
  std::size_t keptCount = 0; // the kept nodes move to the front of `checked.nodes`
  // One node's own names: a handful, so plain lists.
  std::vector<std::string> ownProxies, ownProxiesFolded, ownScenes, ownScenesFolded;
  const auto in = [](const std::vector<std::string>& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  for (auto& node : checked.nodes) {
    // The proxies carry their variants; the node beside them is copied without its own, which
    // would be a second copy of every variant.
    std::vector<PhysicalManifestProxy> physical = _protocolPhysicalProxies(node);
    std::vector<ManifestProtocolVariant> variants = std::move(node.protocols);
    node.protocols.clear();
    NodeProtocolPhysicalProxies proxies(node, std::move(physical));
    node.protocols = std::move(variants);
    ownProxies.clear();
    ownProxiesFolded.clear();
    ownScenes.clear();
    ownScenesFolded.clear();
    std::string clash;
    for (const auto& proxy : proxies.proxies()) {
      std::string folded = upperTrim(proxy.name);
      if (reservedFolded.count(folded) || sceneFolded.count(folded) ||
          takenExact.count(proxy.name) || in(ownProxies, proxy.name)) {
        clash = proxy.name;
        break;
      }
      ownProxies.push_back(proxy.name);
      ownProxiesFolded.push_back(std::move(folded));
    }
    if (clash.empty() && proxies.hasProtocolScene()) {
      for (const auto& plan : _protocolScenePlans(proxies)) {
        const std::string& name = plan.groupName();
        std::string folded = upperTrim(name);
        if (reservedExact.count(name) || proxyFolded.count(folded) ||
            in(ownProxiesFolded, folded) || takenExact.count(name) || in(ownProxies, name) ||
            in(ownScenes, name)) {
          clash = name;
          break;
        }
        ownScenes.push_back(name);
        ownScenesFolded.push_back(std::move(folded));
      }
    }
    const ManifestNode& own = proxies.node();
    if (!clash.empty()) {
      checked.dropped.push_back({own.name, "node " + readableName(own.name) +
                                               " is left out: the name " + readableName(clash) +
                                               " is taken by a built-in, a group or another node"});
      continue;
    }
    for (auto& name : ownProxies)
      takenExact.insert(std::move(name));
    for (auto& name : ownScenes)
      takenExact.insert(std::move(name));
    for (auto& name : ownProxiesFolded)
      proxyFolded.insert(std::move(name));
    for (auto& name : ownScenesFolded)
      sceneFolded.insert(std::move(name));
    if (&checked.nodes[keptCount] != &node)
      checked.nodes[keptCount] = std::move(node);
    ++keptCount;
    kept.push_back(std::move(proxies));
  }
  checked.nodes.erase(checked.nodes.begin() + static_cast<std::ptrdiff_t>(keptCount),
                      checked.nodes.end());
  return kept;
}

void _renderProtocolSceneGroup(YamlDocument& doc, const ProtocolScenePlan& plan,
                               bool isSelectedAutomaticGroup) {
  doc.line({"  - name: ", _yamlQuote(plan.groupName())});
  doc.line({"    type: ", name(plan.groupType())});
  if (plan.groupType() == ProtocolSceneGroupType::fallback) {
    doc.line({"    url: ", kProxyGroupProbeUrl});
    doc.line("    interval: 15");
    doc.line({"    lazy: ", flag(!isSelectedAutomaticGroup)});
  }
  doc.line("    proxies:");
  for (const auto& member : plan.members())
    doc.line({"      - ", _yamlQuote(member)});
}

std::vector<ManifestProxyGroup> _fallbackProxyGroups(const std::vector<std::string>& nodeNames) {
  std::vector<std::string> proxyOptions{"Auto"};
  proxyOptions.insert(proxyOptions.end(), nodeNames.begin(), nodeNames.end());
  return {ManifestProxyGroup{"PROXY", "select", std::move(proxyOptions), "", 0},
          ManifestProxyGroup{"Auto", "url-test", nodeNames, std::string(kProxyGroupProbeUrl), 300}};
}

std::vector<ManifestProxyGroup> _ensureGlobalProxyGroup(std::vector<ManifestProxyGroup> groups) {
  // The core's names are case-sensitive, and the rules, the GLOBAL group and the runtime
  // controller name exactly "PROXY" and "GLOBAL": a "Proxy" group cannot stand in for them.
  const auto named = [&](std::string_view wanted) {
    return std::any_of(groups.begin(), groups.end(),
                       [&](const ManifestProxyGroup& g) { return trimView(g.name) == wanted; });
  };
  if (!named("GLOBAL")) {
    groups.push_back(ManifestProxyGroup{"GLOBAL", "select", {"PROXY", "DIRECT"}, "", 0});
  }
  if (!named("PROXY")) {
    groups.insert(groups.begin(), ManifestProxyGroup{"PROXY", "select", {}, "", 0});
  }
  return groups;
}

void _renderProxyGroups(YamlDocument& doc, const ProxyGroupsInput& input,
                        std::vector<std::string>& dropped) {
  const std::string selectionName =
      input.selected ? _selectionName(*input.selected, input.selectedScene) : std::string();
  const std::string selectedAutomatic =
      input.selected
          ? _protocolSceneGroupName(input.selected->node().name, ProtocolScene::automatic)
          : std::string();
  // 1. Scene groups of every node; the selected node's group first, the rest by name.
  const std::vector<ProtocolScenePlan> scenePlans = sortedScenePlans(input.nodes, selectionName);

  // 2. The manifest's groups (or the built-in ones) that the core can take, with PROXY and
  // GLOBAL guaranteed.
  std::vector<std::string> nodeNames;
  std::vector<const std::string*> proxyNames;
  nodeNames.reserve(input.nodes.size());
  for (const auto& node : input.nodes) {
    nodeNames.push_back(node.node().name);
    for (const auto& proxy : node.proxies())
      proxyNames.push_back(&proxy.name);
  }
  // The nodes' names are free (`_nodesWithFreeNames`), and so are the groups'.
  const std::vector<ManifestProxyGroup> groups =
      _acceptedProxyGroups(input.manifestGroups, nodeNames, &dropped);

  // 3. The names table, built once.
  MemberNames names;
  names.add("DIRECT");
  names.add("REJECT");
  const Index firstProxy = static_cast<Index>(names.size());
  for (const auto* name : proxyNames)
    names.add(*name);
  const Index endProxies = static_cast<Index>(names.size());
  std::vector<std::size_t> groupOfEntry; // by entry - endProxies; groups.size() for scene groups
  std::vector<Index> entryOfGroup(groups.size(), kNone);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (trimView(groups[g].name).empty())
      continue;
    entryOfGroup[g] = names.add(groups[g].name);
    groupOfEntry.push_back(g);
  }
  for (const auto& plan : scenePlans) {
    names.add(plan.groupName());
    groupOfEntry.push_back(groups.size());
  }
  std::size_t allProxiesBytes = 0;
  for (Index i = firstProxy; i < endProxies; ++i)
    allProxiesBytes += memberLineBytes(names, i);

  // Node names stand for their primary proxy: exact spelling first, then ignoring case, where
  // the first node wins.
  std::unordered_map<std::string_view, Index> nodeExact; // views the nodes' own names
  std::unordered_map<std::string, Index> nodeFolded;
  nodeExact.reserve(input.nodes.size());
  nodeFolded.reserve(input.nodes.size());
  for (const auto& node : input.nodes) {
    if (const auto* primary = node.primary()) {
      const Index primaryIndex = names.findExact(primary->name);
      nodeExact.emplace(node.node().name, primaryIndex);
      nodeFolded.emplace(upperTrim(node.node().name), primaryIndex);
    }
  }
  const auto resolve = [&](const std::string& option) -> Index {
    const std::string_view trimmed = trimView(option);
    if (trimmed.empty())
      return kNone;
    if (auto found = nodeExact.find(option); found != nodeExact.end())
      return found->second;
    if (auto found = nodeExact.find(trimmed); found != nodeExact.end())
      return found->second;
    if (Index exact = names.findExact(option); exact != kNone)
      return exact;
    if (Index exact = names.findExact(trimmed); exact != kNone)
      return exact;
    const std::string folded = upperText(trimmed);
    if (auto found = nodeFolded.find(folded); found != nodeFolded.end())
      return found->second;
    return names.find(trimmed);
  };

  // 4. Members. Each entry appears once per group (a stamp per entry instead of a set).
  std::vector<std::uint32_t> stamps(names.size(), 0);
  std::uint32_t stamp = 0;
  std::vector<Index> members;
  const auto begin = [&] {
    ++stamp;
    members.clear();
  };
  const auto append = [&](Index i) {
    if (i != kNone && stamps[i] != stamp) {
      stamps[i] = stamp;
      members.push_back(i);
    }
  };
  const Index selectedEntry =
      input.canonicalSelectedName.empty() ? kNone : names.findExact(input.canonicalSelectedName);
  const bool proxyFirst = input.mode == ProxyMode::global || input.mode == ProxyMode::tunnel;
  // The members of a group written from its options (every proxy when it has none).
  const auto orderedMembers = [&](const ManifestProxyGroup& group, bool asProxy) {
    const std::string upper = upperTrim(group.name);
    begin();
    if (group.options.empty()) {
      for (Index i = firstProxy; i < endProxies; ++i)
        append(i);
    } else {
      for (const auto& option : group.options)
        append(resolve(option));
    }
    if (asProxy || upper == "AUTO") {
      for (Index i = firstProxy; i < endProxies; ++i)
        append(i);
    }
    if (asProxy && selectedEntry != kNone) {
      std::erase(members, selectedEntry);
      if (selectedEntry >= firstProxy && selectedEntry < endProxies)
        members.insert(members.begin(), selectedEntry);
    }
    if (upper == "GLOBAL" && proxyFirst) {
      auto proxy = std::find_if(members.begin(), members.end(),
                                [&](Index i) { return upperTrim(names.name(i)) == "PROXY"; });
      if (proxy != members.end() && proxy != members.begin())
        std::rotate(members.begin(), proxy, proxy + 1);
    }
    return members;
  };
  // Every PROXY group gets the members computed from the first one.
  const auto proxyMembers = [&](const ManifestProxyGroup& group) {
    std::vector<Index> list;
    if (!scenePlans.empty()) {
      for (Index i = endProxies; i < names.size(); ++i) {
        if (groupOfEntry[i - endProxies] == groups.size())
          list.push_back(i);
      }
      for (const auto& node : input.nodes) {
        if (node.hasProtocolScene())
          continue;
        if (auto* primary = node.primary(); primary && !primary->name.empty())
          list.push_back(names.findExact(primary->name));
      }
    } else {
      list = orderedMembers(group, true);
    }
    if (!selectionName.empty()) {
      const Index selection = names.findExact(selectionName);
      auto found = std::find(list.begin(), list.end(), selection);
      if (found != list.end())
        std::rotate(list.begin(), found, found + 1);
    }
    return list;
  };

  // Member lists of the groups that have them; a group without options and not PROXY lists every
  // proxy and is written straight from the table, never copied.
  std::vector<std::vector<Index>> lists;
  std::vector<std::size_t> listOfGroup(groups.size(), std::numeric_limits<std::size_t>::max());
  std::size_t proxyList = std::numeric_limits<std::size_t>::max();
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    if (upperTrim(group.name) == "PROXY") {
      if (proxyList == std::numeric_limits<std::size_t>::max()) {
        proxyList = lists.size();
        lists.push_back(proxyMembers(group));
      }
      listOfGroup[g] = proxyList;
    } else if (!group.options.empty()) {
      listOfGroup[g] = lists.size();
      lists.push_back(orderedMembers(group, false));
    }
  }

  // 5. The core refuses a group that lists itself or a loop of groups: a member that would
  // close one is left out of its group (depth-first, in group order).
  {
    enum class Mark : std::uint8_t { unseen, open, done };
    std::vector<Mark> marks(groups.size(), Mark::unseen);
    const auto groupOf = [&](Index entry) -> std::size_t {
      if (entry < endProxies)
        return groups.size();
      return groupOfEntry[entry - endProxies];
    };
    struct Frame {
      std::size_t group;
      std::size_t next;
    };
    // GLOBAL first, then PROXY: their members are what the rules and the runtime controller
    // select, so an edge back into them is the one left out.
    std::vector<std::size_t> roots;
    roots.reserve(groups.size());
    for (std::string_view first : {"GLOBAL", "PROXY"}) {
      for (std::size_t g = 0; g < groups.size(); ++g) {
        if (trimView(groups[g].name) == first)
          roots.push_back(g);
      }
    }
    for (std::size_t g = 0; g < groups.size(); ++g)
      roots.push_back(g);
    for (std::size_t root : roots) {
      if (marks[root] != Mark::unseen)
        continue;
      std::vector<Frame> stack{{root, 0}};
      marks[root] = Mark::open;
      while (!stack.empty()) {
        auto& frame = stack.back();
        const std::size_t list = listOfGroup[frame.group];
        if (list == std::numeric_limits<std::size_t>::max() || frame.next >= lists[list].size()) {
          marks[frame.group] = Mark::done;
          stack.pop_back();
          continue;
        }
        const Index member = lists[list][frame.next];
        const std::size_t target = groupOf(member);
        if (target == groups.size() || marks[target] == Mark::done) {
          ++frame.next;
        } else if (marks[target] == Mark::open) {
          dropped.push_back("group " + readableName(groups[frame.group].name) + " leaves out " +
                            readableName(names.name(member)) + ": it would make a loop of groups");
          lists[list].erase(lists[list].begin() + static_cast<std::ptrdiff_t>(frame.next));
        } else {
          ++frame.next;
          marks[target] = Mark::open;
          stack.push_back({target, 0});
        }
      }
    }
  }

  // 6. Write them, refusing before the document outgrows what the service takes: the members
  // alone are counted first, so a manifest far too large stops before any is written.
  std::size_t memberBytes = 0;
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const std::size_t list = listOfGroup[g];
    if (list == std::numeric_limits<std::size_t>::max()) {
      memberBytes += allProxiesBytes;
    } else {
      for (Index i : lists[list])
        memberBytes += memberLineBytes(names, i);
    }
  }
  doc.require(memberBytes);
  doc.line("proxy-groups:");
  for (const auto& plan : scenePlans)
    _renderProtocolSceneGroup(doc, plan, plan.groupName() == selectedAutomatic);
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const auto& group = groups[g];
    doc.line({"  - name: ", _yamlQuote(group.name)});
    doc.line({"    type: ", _yamlToken(group.type)});
    doc.line("    proxies:");
    const std::size_t list = listOfGroup[g];
    if (list == std::numeric_limits<std::size_t>::max()) {
      doc.require(allProxiesBytes);
      for (Index i = firstProxy; i < endProxies; ++i)
        doc.line({"      - ", names.quoted(i)});
      if (firstProxy == endProxies)
        doc.line("      - DIRECT");
    } else {
      std::size_t bytes = 0;
      for (Index i : lists[list])
        bytes += memberLineBytes(names, i);
      doc.require(bytes);
      for (Index i : lists[list])
        doc.line({"      - ", names.quoted(i)});
      if (lists[list].empty())
        doc.line("      - DIRECT");
    }
    if (!group.url.empty())
      doc.line({"    url: ", _yamlUrl(group.url)});
    if (group.interval > 0)
      doc.line({"    interval: ", std::to_string(group.interval)});
  }
}

} // namespace tovira::detail

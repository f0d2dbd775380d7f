/*
 * Turns a tool's raw error output into one short line for a message. The text is split into views,
 * blank lines are dropped, and the first few others are joined, then cut by characters rather than
 * bytes. The exit message puts the program and its status in front of that summary. The time-out
 * helper stands apart and only does arithmetic.
 */
#include "base/tool_output.h"

#include <algorithm>

#include "base/encoding.h"
#include "base/text.h"

namespace tovira::base {

// The views point into `text`, which must outlive them. Empty text gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos)
      end = text.size();
    std::string_view line = text.substr(start, end - start);
    // A carriage return that ends the text with no line feed after it stays in the line.
    if (end < text.size() && line.ends_with('\r'))
      line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

namespace {

constexpr std::size_t kSummaryLines = 3;
constexpr std::size_t kSummaryMaxLength = 240;
constexpr std::size_t kSummaryCutLength = 237;

// Where the first `count` characters of `text` end, and how many characters it holds in all;
// a byte that is not UTF-8 counts as one character.
std::size_t characterCut(std::string_view text, std::size_t count, std::size_t* total) {
  std::size_t at = 0;
  std::size_t seen = 0;
  std::size_t cut = text.size();
  while (at < text.size()) {
    // Tested before the character is consumed, so the cut never splits one; it stays at the text's
    // end when there are no more than `count`.
    if (seen == count)
      cut = at;
    if (nextCodePoint(text, at) < 0)
      ++at;
    ++seen;
  }
  *total = seen;
  return cut;
}

} // namespace

std::string toolErrorSummary(std::string_view output) {
  std::string joined;
  std::size_t kept = 0;
  for (std::string_view line : splitLines(output)) {
    const std::string_view trimmed = trimView(line);
    if (trimmed.empty())
      continue;
    if (kept++ == kSummaryLines)
      break;
    if (!joined.empty())
      joined += " | ";
    joined += trimmed;
  }
  std::size_t length = 0;
  const std::size_t cut = characterCut(joined, kSummaryCutLength, &length);
  // 240 characters pass whole; 241 become 237 plus three dots, 240 again.
  if (length > kSummaryMaxLength)
    return joined.substr(0, cut) + "...";
  return joined;
}

std::string toolExitMessage(std::string_view program, const ProcessResult& run) {
  std::string message = std::string(program) + " exit " + std::to_string(run.exitCode);
  const std::string summary = toolErrorSummary(run.stderrText);
  if (!summary.empty())
    message += ": " + summary;
  return message;
}

std::int64_t toolTimeoutSeconds(std::chrono::milliseconds timeout) {
  const std::int64_t ms = timeout.count();
  // 1500 ms gives 1 + 1 = 2, and 2000 ms stays 2; zero or less ends up as 1 below.
  const std::int64_t seconds = ms / 1000 + (ms % 1000 > 0 ? 1 : 0);
  return std::max<std::int64_t>(1, seconds);
}

} // namespace tovira::base

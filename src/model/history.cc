/*
 * Answers questions about a plugin's action history: which errors one action met, which action ran
 * last and when the latest failure was. The methods are independent reads over Actions. The last
 * two look just at the front entry of a list, so they count on the newest entry standing first.
 */
#include <algorithm>
#include <cctype>

#include "model/model.h"
#include "pkg/stringutils/stringutils.h"

namespace zelk::model {
namespace {

std::string Lower(std::string_view s) { return pkg::stringutils::AsciiLower(s); }

}  // namespace

// Matches case-insensitively by substring and stops at the first match, so "LOAD" also picks
// "unload" if Actions yields that first.
std::vector<std::optional<Error>> TaskPluginHistory::ActionErrs(std::string_view action) const {
  std::vector<std::optional<Error>> out;
  const std::string wanted = Lower(action);
  for (const auto& [name, history] : Actions) {
    if (Lower(name).find(wanted) == std::string::npos) continue;
    for (const auto& item : history.RecentEvents) {
      if (item.Err == "<nil>") {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(Error(item.Err));
      }
    }
    break;
  }
  return out;
}

std::string TaskPluginHistory::LastAction() const {
  std::string last;
  TimePoint latest = pkg::timefmt::kZeroTime;
  for (const auto& [name, history] : Actions) {
    if (name == "info" || name == "health-check" || history.RecentEvents.empty()) continue;
    const ActionHistoryItem& first = history.RecentEvents.front();
    // An action that is still running is the last one whatever finished after it started.
    if (first.UnlockedTime.IsZero() && !first.LockedTime.IsZero()) return name;
    // The empty check lets the first candidate in even when its time equals kZeroTime.
    if (last.empty() || first.UnlockedTime.time > latest) {
      last = name;
      latest = first.UnlockedTime.time;
    }
  }
  return last;
}

Timestamp TaskPluginHistory::LastFailureTime() const {
  Timestamp latest;
  for (const auto& [name, history] : Actions) {
    if (history.RecentErrors.empty()) continue;
    const Timestamp& t = history.RecentErrors.front().UnlockedTime;
    if (t.time > latest.time) latest = t;
  }
  return latest;
}

}  // namespace zelk::model

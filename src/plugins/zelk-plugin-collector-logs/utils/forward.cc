/*
 * Passes one batch of lines to a sender and updates its counters around the call, so a batch still
 * waiting in WriteLines is in LinesTotal but not yet in LinesForwarded.
 */
#include "plugins/zelk-plugin-collector-logs/utils/forward.h"

namespace zelk::plugins::collectorlogs::utils {

void ForwardLines(sender::Sender& logger, const std::vector<std::string>& lines,
                  std::string_view tag, size_t skipped) {
  const std::shared_ptr<sender::Stats> stats = logger.LoggerStats();
  const auto n = static_cast<int64_t>(lines.size());
  // With 3 lines and 2 skipped, the total grows by 5, the skipped by 2 and the forwarded by 3.
  stats->LinesTotal.fetch_add(n + static_cast<int64_t>(skipped), std::memory_order_relaxed);
  if (skipped > 0) {
    stats->LinesSkipped.fetch_add(static_cast<int64_t>(skipped), std::memory_order_relaxed);
  }
  if (n == 0) return;
  // The views borrow the text of `lines`, which must stay unchanged until WriteLines returns.
  const std::vector<std::string_view> views(lines.begin(), lines.end());
  logger.WriteLines(views, tag);
  stats->LinesForwarded.fetch_add(n, std::memory_order_relaxed);
}

}  // namespace zelk::plugins::collectorlogs::utils

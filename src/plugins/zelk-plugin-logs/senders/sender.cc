#include "plugins/zelk-plugin-logs/senders/sender.h"

namespace zelk::plugins::logs::senders {

void OneLine::Send(std::string line, std::string, plugin::TagMap tags, pkg::chrono::TimePoint) {
  Handler->AddMetric(*PlgCtx, line, tags);
}

}  // namespace zelk::plugins::logs::senders

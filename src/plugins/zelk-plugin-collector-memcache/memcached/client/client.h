// The statistics client: reads one memcached server's statistics during one collect call. It
// makes a template of the requested metrics (matched against the statistics catalogue), reads
// the general group and every further group the template names over one connection, and keeps
// the requested readings in one result tree per group. Values that are not numbers become tags.
//
//   mcClient c("127.0.0.1:11211", "text", std::make_shared<mcValueParser>(), requested);
//   auto [trees, err] = c.All();  // trees read so far, and the failures of the others
//   c.Close();
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/client/conn.h"
#include "plugins/zelk-plugin-collector-memcache/metrictree/metric_tree.h"
#include "zelk-plugin-lib/v1/plugin/metric.h"

namespace zelk::plugins::memcache::client {

namespace plugin = ::zelk::plugin_lib::v1::plugin;

class ValueParser {
 public:
  virtual ~ValueParser() = default;
  virtual Result<plugin::Data> Parse(const std::string& s) const = 0;
};

// Unsigned, then signed 64-bit integers, truth values, then 64-bit floats.
class mcValueParser : public ValueParser {
 public:
  Result<plugin::Data> Parse(const std::string& s) const override;
};

inline constexpr std::chrono::seconds kConnectTimeout{3};

class mcClient {
 public:
  mcClient(std::string address, std::string proto, std::shared_ptr<const ValueParser> parser,
           const std::vector<plugin::Metric>& requested);

  // One tree per group read, in group order, and one error for all groups that failed.
  std::pair<std::vector<metrictree::MetricTree>, std::optional<Error>> All();
  void Close() { conn_.reset(); }

 private:
  Result<metrictree::MetricTree> gather(const std::string& key, const std::string& prefix);
  Result<metrictree::MetricTree> statsConns();

  std::string address_;
  std::string proto_;
  std::shared_ptr<const ValueParser> valueParser_;
  metrictree::MetricTree mTreeTemplate_;
  std::unique_ptr<Conn> conn_;
  std::map<std::string, std::string> tags_;
};

inline std::unique_ptr<mcClient> NewMcClient(std::string address, std::string proto,
                                             std::shared_ptr<const ValueParser> parser,
                                             const std::vector<plugin::Metric>& requested) {
  return std::make_unique<mcClient>(std::move(address), std::move(proto), std::move(parser),
                                    requested);
}

}  // namespace zelk::plugins::memcache::client

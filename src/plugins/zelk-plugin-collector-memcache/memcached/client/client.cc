/*
 * Turns a memcached server's statistics listings into metric trees. The constructor makes a
 * template from the requested metrics; All then runs gather once for each group wanted, over a
 * connection that the first gather opens and later ones reuse. A value goes from the protocol
 * reader through the parser into the tree if the template admits it, or into tags_ if it is no
 * number. tags_ is shared by all groups, so the general group, which carries the version, has to
 * be read first.
 */
#include "plugins/zelk-plugin-collector-memcache/memcached/client/client.h"

#include <charconv>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "pkg/log/log.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/client/proto.h"
#include "plugins/zelk-plugin-collector-memcache/memcached/metrics/metrics.h"
#include "zelk-nvutils/metrictree/metric_tree.h"

namespace zelk::plugins::memcache::client {

namespace {

pkg::log::Entry Log() { return pkg::log::Entry().With("module", "memcached_client"); }

template <typename T>
bool ReadWhole(std::string_view s, T& out) {
  if (s.empty()) return false;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The number must use up the whole text: "1.6.9" reads as 1.6 with ".9" left over, and is
  // therefore refused.
  return ec == std::errc() && end == s.data() + s.size();
}

// A leading "+" is allowed where a sign is, as long as a number follows it.
std::string_view WithoutPlus(std::string_view s) {
  // from_chars takes no leading plus. "+5" becomes "5", while "+-3" and a lone "+" stay as they
  // are and fail later.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-' && s[1] != '+') s.remove_prefix(1);
  return s;
}

}  // namespace

// The order of the attempts decides the type: "1" is the unsigned number 1 rather than true, and
// "12" never becomes a float.
Result<plugin::Data> mcValueParser::Parse(const std::string& s) const {
  const std::string_view t = WithoutPlus(s);
  // The size check holds only if no plus was removed, so "+5" skips this line and becomes a signed
  // 5.
  if (uint64_t u = 0; t.size() == s.size() && ReadWhole(t, u)) return plugin::Data(u);
  if (int64_t i = 0; ReadWhole(t, i)) return plugin::Data(i);
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto b : kTrue) {
    if (s == b) return plugin::Data(true);
  }
  for (auto b : kFalse) {
    if (s == b) return plugin::Data(false);
  }
  // Integers too large for 64 bits also end up here and become floats.
  if (double d = 0; ReadWhole(t, d)) return plugin::Data(d);
  return Unexpected(Errorf("not supported conversion type, s={}", s));
}

mcClient::mcClient(std::string address, std::string proto,
                   std::shared_ptr<const ValueParser> parser,
                   const std::vector<plugin::Metric>& requested)
    : address_(std::move(address)),
      proto_(std::move(proto)),
      valueParser_(std::move(parser)),
      mTreeTemplate_(metrictree::NewMetricTree("memcached")) {
  // The catalogue filters the requests here in the way the template later filters the readings.
  // AddMetric's result is dropped, so a request it refuses raises no error.
  const metrictree::MetricTree& catalogue = metrics::StatisticsTree();
  for (const plugin::Metric& m : requested) {
    // A namespace of the root alone names no statistic, and would turn the template's root into
    // a leaf that admits everything.
    if (m.Namespace.size() < 2) {
      Log().With("namespace", m.Namespace.String()).Debug("Skipping requested metric");
      continue;
    }
    (void)mTreeTemplate_.AddMetric(nvutils::metrictree::NamespaceToPath(m.Namespace), {}, {},
                                   &catalogue);
  }
}

// Reads one group to its end. `key` is the name sent to the server, `prefix` the path element the
// group is filed under; they differ for connections. It fails only for a refused connection or an
// unknown protocol: a read that breaks off later is logged, and the readings so far are returned
// as a success.
Result<metrictree::MetricTree> mcClient::gather(const std::string& key, const std::string& prefix) {
  // conn_ stays empty when dialling fails, so the next group tries again.
  if (!conn_) {
    auto c = DialTCP(address_, kConnectTimeout);
    if (!c) return std::unexpected(c.error());
    conn_ = std::move(*c);
  }
  std::unique_ptr<McClientProto> reader;
  if (proto_ == "text") {
    reader = newMcClientProtoText(*conn_, key);
  } else if (proto_ == "binary") {
    reader = std::make_unique<mcClientProtoBinary>(*conn_, key);
  } else {
    return Unexpected(Errorf("unknown protocol {}", proto_));
  }
  metrictree::MetricTree tree = metrictree::NewMetricTree("memcached");
  const pkg::log::Entry lg = Log();
  while (true) {
    auto s = reader->GetNext();
    if (!s) {
      // The readers report the regular end of a listing as EOF, so this is the normal way out of
      // the loop.
      if (s.error().SameIdentity(ErrEOF())) {
        lg.Debug("Received EOF");
      } else {
        lg.WithError(s.error()).Error("Error getting statistics");
      }
      break;
    }
    if (s->keys.empty()) {
      lg.Warn("Received empty statistic");
      continue;
    }
    // The items listing names its keys items:<class>:<name>; its prefix already says items.
    if (key == "items" && s->keys.size() > 1 && s->keys[0] == "items") {
      // items:1:number is filed as items/1/number under the address, not with items twice. The
      // size check above makes sure that a key remains.
      s->keys.erase(s->keys.begin());
    }
    metrictree::Path path{"memcached", address_};
    if (!prefix.empty()) path.push_back(prefix);
    path.insert(path.end(), s->keys.begin(), s->keys.end());
    auto v = valueParser_->Parse(s->value);
    if (!v) {
      // Stored before the template is asked, so the version is kept even when nobody requested it.
      // The parts are joined with ":" again, the form in which statsConns looks for them.
      tags_[fmt::format("{}", fmt::join(s->keys, ":"))] = s->value;
      lg.WithError(v.error()).Debug("Could not parse line, adding as tag");
      continue;
    }
    // An empty template would admit every reading: it was made of no requested statistic.
    if (mTreeTemplate_.root().IsLeaf()) {
      lg.With("path", fmt::format("[{}]", fmt::join(path, " "))).Debug("Statistic not requested");
      continue;
    }
    // A refusal is the ordinary fate of a statistic nobody requested, hence only a debug entry,
    // whose texts are put together only at that level.
    if (auto r = tree.AddMetric(path, *v, {}, &mTreeTemplate_); !r) {
      if (lg.Enabled(pkg::log::Level::kDebug)) {
        lg.WithError(r.error())
            .With("path", fmt::format("[{}]", fmt::join(path, " ")))
            .With("value", v->Text())
            .Debug("Could not add metric");
      }
    }
  }
  // Looked up after the loop, because the version may stand anywhere in the listing. Later groups
  // find the one the general group left in tags_.
  const auto version = tags_.find("version");
  const metrictree::Tags common{{"version", version == tags_.end() ? "" : version->second}};
  (void)tree.SetMetricTags({"memcached", "*"}, &common);
  return tree;
}

// The peer addresses are no numbers, so gather leaves them in tags_; this puts each on the metrics
// of its own connection.
Result<metrictree::MetricTree> mcClient::statsConns() {
  auto tree = gather("conns", "connection");
  if (!tree) return tree;
  for (const auto& [key, value] : tags_) {
    // Connection keys are <fd>:<name>; the peer's address is named addr (or address).
    const size_t colon = key.find(':');
    // Names without a colon, such as version, belong to no connection.
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(key).substr(colon + 1);
    if (name != "addr" && name.find("address") == std::string_view::npos) continue;
    // The tag "27:addr" is set on all metrics below connection/27.
    const metrictree::Tags addr{{"addr", value}};
    (void)tree->SetMetricTags({"memcached", "*", "connection", key.substr(0, colon), "*"}, &addr);
  }
  return tree;
}

// A group that fails leaves its error text and the next one is still read, so trees and an error
// can come back together.
std::pair<std::vector<metrictree::MetricTree>, std::optional<Error>> mcClient::All() {
  std::vector<metrictree::MetricTree> trees;
  std::vector<std::string> errors;
  const auto keep = [&](Result<metrictree::MetricTree> t) {
    if (t) {
      trees.push_back(std::move(*t));
    } else {
      errors.push_back(t.error().Text());
    }
  };
  // Read whatever was requested, since the version tag of the later groups comes from it.
  keep(gather("", ""));
  for (const char* group : {"items", "slabs", "settings", "sizes"}) {
    // A path check that itself fails counts as not requested.
    if (auto asked = mTreeTemplate_.CheckPath({"memcached", "*", group}); asked && *asked) {
      keep(gather(group, group));
    }
  }
  // The template knows the group by its path name, connection, while the server is asked for
  // conns.
  if (auto asked = mTreeTemplate_.CheckPath({"memcached", "*", "connection"}); asked && *asked) {
    keep(statsConns());
  }
  if (errors.empty()) return {std::move(trees), std::nullopt};
  return {std::move(trees), Error(fmt::format("[{}]", fmt::join(errors, " ")))};
}

}  // namespace zelk::plugins::memcache::client

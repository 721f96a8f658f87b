// Small helpers the parts of plugin control share: field-carrying errors around ordinary ones,
// version values for error fields, and the printable forms of metrics and plugins for debug lines,
// with secret configuration values masked.
#pragma once

#include "core/cdata/node.h"
#include "core/metric/metric.h"
#include "core/plugin_views.h"
#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/semverutil/semverutil.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

// A ZelkError without fields around `err`. An error that came from a ZelkError is carried by its
// text, since one ZelkError never wraps another.
inline core::serror::ZelkErrorPtr AsZelkError(const Error& err) {
  if (err.Kind() == core::serror::kKind) return core::serror::New(Error(err.Text()));
  return core::serror::New(err);
}

// A version as an error or log field ("1.0.0").
inline pkg::value::Value VersionValue(const pkg::semverutil::Version& v) {
  return pkg::value::Value::Stringer(v.String(), "*semver.Version");
}

// The items of a configuration node as a map; the value of every key that names a secret is
// "<redacted>". A null node is nil.
pkg::value::Value DescribeConfig(const core::cdata::ConfigDataNode* node);
// A metric as a record (namespace, version, configuration masked, tags, data, times, unit), for
// its "%#v" form in debug lines.
pkg::value::Value DescribeMetric(const core::metric::Metric& m);
pkg::value::Value DescribeMetrics(const std::vector<std::shared_ptr<core::metric::Metric>>& ms);
// A subscribed plugin as a record (type word, name, version, configuration masked).
pkg::value::Value DescribePlugin(const core::SubscribedPlugin& p);
pkg::value::Value DescribePlugins(const core::SubscribedPlugins& ps);

}  // namespace zelk::control::v1

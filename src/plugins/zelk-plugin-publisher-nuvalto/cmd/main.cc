// zelk-plugin-publisher-nuvalto: the metrics-service publisher as a plugin program of either
// plugin API. Started with "--plugin-api-v2" (anywhere in an argument) it runs the publisher the
// daemon also compiles in, under plugin library v2, as "publisher-nuvalto" 49.2.9; otherwise the
// v1 front end under plugin library v1, as "publisher-nuvalto" 49.
#include <memory>
#include <string>

#include "pkg/semverutil/semverutil.h"
#include "pkg/sync/context.h"
#include "plugins/zelk-plugin-publisher-nuvalto/nuvalto.h"
#include "plugins/zelk-plugin-publisher-nuvalto/v1/publisher.h"
#include "zelk-plugin-lib/args/args.h"
#include "zelk-plugin-lib/v1/plugin/start.h"
#include "zelk-plugin-lib/v2/runner/runner.h"

namespace {

constexpr char kVersionText[] = "v49.2.9";

}  // namespace

int main(int argc, char** argv) {
  namespace nuvalto = zelk::plugins::nuvalto;
  // A version text that does not read stands for 0.0.0.
  const zelk::pkg::semverutil::Version version =
      zelk::pkg::semverutil::FromString(kVersionText).value_or(zelk::pkg::semverutil::Version{});
  const std::string name(nuvalto::kName);
  // The start function's status is the program's, so that a start that failed does not end
  // as a success.
  if (zelk::plugin_lib::args::UsePluginAPIv2(argc, argv)) {
    return zelk::plugin_lib::v2::runner::StartPublisherWithContext(
        zelk::pkg::sync::Context::Background(), nuvalto::New(), name, version.String());
  }
  return zelk::plugin_lib::v1::plugin::StartPublisher(nuvalto::v1::NewPublisher(), name,
                                                      static_cast<int64_t>(version.major));
}

// Translation between a jex message and the PluginsService's Message.
#pragma once

#include <memory>
#include <string>

#include "holt-api-public/holt-client/grpc/plugins.pb.h"
#include "jex/jex.h"

namespace zelk::holt_plugin_lib::holt {

// A jex message of `msg`'s headers (each entry appended by its name, in the table's order; an
// entry without values becomes a header with one empty value) and payload.
jex::JexMessage TranslateMsgToJex(const quorvel::holtclient::plugins::Message& msg);

// A new protocol message: one entry per header of `headers` (lower-case name, a copy of its
// values in order; a later header of one name replaces the entry) and `payload`.
quorvel::holtclient::plugins::Message TranslateJexToMsg(
    const std::shared_ptr<jex::JexHeaders>& headers, const std::string& payload);

}  // namespace zelk::holt_plugin_lib::holt

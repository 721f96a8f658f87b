// The configuration policy a v1 plugin reports, turned into the daemon's policy tree.
//
//   auto policy = ToConfigPolicy(reply);        // the caller checks reply.error() first
//   policy->Get({"intel", "cpu"})->Defaults();
#pragma once

#include <memory>

#include "core/cpolicy/policy.h"

namespace rpc {
class GetConfigPolicyReply;
}  // namespace rpc

namespace zelk::control::v1::plugin::rpc {

// One policy node per key text of the reply, holding the rules that every kind of policy gives
// under that key text (bool, then string, then integer, then float rules; a later kind's rule
// replaces an earlier one of the same rule key). A node is stored at the first non-empty `key`
// list among the bool, string, float and integer policies of its key text, else at the key text
// split at ".". A rule with an empty key is dropped with the warning "Empty key found with value
// <rule>". The reply's error text is not looked at.
std::shared_ptr<core::cpolicy::ConfigPolicy> ToConfigPolicy(
    const ::rpc::GetConfigPolicyReply& reply);

}  // namespace zelk::control::v1::plugin::rpc

// Names for metric namespaces and tag values made from free text a monitored service reports (a
// status word, a query column, a server name).
//
//   metrics::Sanitize("L7OK/200", "_")   // "l7ok_200"
//   metrics::Sanitize("(Primary)", "_")  // "_primary_"
//
// The text is lower-cased (full Unicode, whatever the process's locale), every run of the
// characters ( ) [ ] { } < > blank , . / ? ; ' : " | ^ ! - _ + \ becomes one copy of the
// replacement (runs at either end too, nothing is trimmed), and the result is lower-cased again
// so that the replacement comes out lower case as well. Safe to call from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zelk::nvutils::metrics {

std::string Sanitize(std::string_view text, std::string_view replacement);

}  // namespace zelk::nvutils::metrics

// The jex envelope: the message unit every component exchanges with the holt service. A message
// is an ordered list of named, multi-valued text headers and an opaque payload.
//
//   auto headers = jex::NewEmptyHeaders();
//   headers->AppendValue(jex::kHeaderContentType, "health-check-response");
//   jex::JexMessage message = jex::NewJexMessage(headers, payload);
//   auto type = message.Headers->GetValue("Qv-Jex-Content-Type");  // lookup ignores case
//
// Guarantees a caller relies on:
//   - a name is stored in lower case (Unicode mapping) and appears once in a list built through
//     these operations; the newest name is first, and adding values to a present name keeps its
//     place;
//   - a header's newest value is first and wins (GetWinningValue);
//   - Get and GetValue ignore case; Delete and GetSubTree compare the stored name exactly;
//   - a sub-tree holds the very header objects of its source, so a change through one is seen
//     through the other.
// There are no locks: a list and its headers belong to one thread at a time, and a message is
// not changed once it was sent or handed to a handler.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::jex {

// Well-known header names.
inline constexpr char kHeaderContentType[] = "qv-jex-content-type";
inline constexpr char kHeaderMessageID[] = "qv-jex-message-id";
inline constexpr char kHeaderMessageDestination[] = "qv-jex-message-destination";
inline constexpr char kHeaderMessageDestinationPluginID[] = "qv-jex-message-destination-plugin-id";
inline constexpr char kHeaderMessageDestinationPluginInstanceID[] =
    "qv-jex-message-destination-plugin-instance-id";
inline constexpr char kHeaderRPCPackage[] = "qv-holt-rpc-package";
inline constexpr char kHeaderRPCInterface[] = "qv-holt-rpc-interface";
inline constexpr char kHeaderRPCMethod[] = "qv-holt-rpc-method";
inline constexpr char kHeaderRPCCallID[] = "qv-holt-rpc-call-id";
inline constexpr char kHeaderPluginID[] = "qv-vornclient-plugin-id";
inline constexpr char kHeaderPluginInstanceID[] = "qv-vornclient-plugin-instance-id";
inline constexpr char kHeaderPluginConfigurationType[] = "qv-vornclient-plugin-configuration-type";
inline constexpr char kHeaderPluginConfigurationRecordID[] =
    "qv-vornclient-plugin-configuration-record-id";

// One header: a lower-case name and its values, newest first.
class JexHeader {
 public:
  virtual ~JexHeader() = default;

  // The stored name, lower-cased; empty when no name was ever set.
  virtual std::string GetHeaderName() const = 0;
  virtual void SetHeaderName(std::string_view name) = 0;
  // The stored value list; empty when none was ever set.
  virtual std::vector<std::string> GetHeaderValues() const = 0;
  virtual void SetHeaderValues(std::vector<std::string> values) = 0;
  // Puts `value` in front of all previous values.
  virtual void AppendValue(std::string value) = 0;
  // The first value; "header values empty" when there is none.
  virtual Result<std::string> GetWinningValue() const = 0;
  // The only value; "header values empty" or "header has multiple values" otherwise.
  virtual Result<std::string> GetValue() const = 0;
};

// An ordered list of headers, newest name first.
class JexHeaders {
 public:
  virtual ~JexHeaders() = default;

  // Merges into the header of the same name (the given values go in front of its own, and the
  // given object is not stored) or inserts `header` itself at the front.
  virtual void Append(std::shared_ptr<JexHeader> header) = 0;
  virtual void AppendValue(std::string_view name, std::string value) = 0;
  virtual void AppendValues(std::string_view name, std::vector<std::string> values) = 0;
  // Afterwards the list holds exactly `header` for its name, at the front.
  virtual void Set(std::shared_ptr<JexHeader> header) = 0;
  // Removes the first header whose stored name is `name` byte for byte.
  virtual void Delete(std::string_view name) = 0;
  // The first header whose name equals `name` ignoring case; "can't get header value: <name>".
  virtual Result<std::shared_ptr<JexHeader>> Get(std::string_view name) const = 0;
  virtual Result<std::string> GetValue(std::string_view name) const = 0;
  // The headers named `prefix` or `prefix` + "-" + anything (exact comparison), sharing the
  // header objects, in the reverse of this list's order; "subtree not found for prefix: <prefix>".
  virtual Result<std::shared_ptr<JexHeaders>> GetSubTree(std::string_view prefix) const = 0;
  virtual std::vector<std::shared_ptr<JexHeader>> GetAllHeaders() const = 0;
  virtual std::map<std::string, std::vector<std::string>> GetAllHeadersAsMap() const = 0;
};

// A message, passed by value; copies share the header list.
struct JexMessage {
  std::shared_ptr<JexHeaders> Headers;
  std::string Message;
};

std::shared_ptr<JexHeaders> NewEmptyHeaders();
std::shared_ptr<JexHeader> NewHeader(std::string_view name, std::vector<std::string> values);
JexMessage NewJexMessage(std::shared_ptr<JexHeaders> headers, std::string message);

// Lower-cases `text` with the Unicode lower-case mapping (glibc's table of the C.UTF-8 locale).
// Bytes that are not UTF-8 become U+FFFD.
std::string ToLower(std::string_view text);

}  // namespace zelk::jex

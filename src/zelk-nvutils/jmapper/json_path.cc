/*
 * Parses a JSON text into a shared tree and walks it key by key for a dotted path. Parse builds
 * the tree, Get returns a PathResult holding either a pointer to a node or the length of an array,
 * and the result's methods convert that on demand. A count has no node, so those methods test
 * is_count_ before they look at node_.
 */
#include "zelk-nvutils/jmapper/json_path.h"

#include <charconv>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "pkg/json/to_value.h"

namespace zelk::nvutils::jmapper {

namespace {

// The element a decimal key names, or nothing when the key is not a plain decimal number.
std::optional<size_t> Index(std::string_view key) {
  // Eighteen digits fit 64 bits, so the number cannot overflow there; a longer key selects
  // nothing.
  if (key.empty() || key.size() > 18) return std::nullopt;
  size_t i = 0;
  const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), i);
  // The whole key must be used up, so "1x" is refused. "-1" fails earlier, as an unsigned number
  // takes no minus sign.
  if (ec != std::errc() || end != key.data() + key.size()) return std::nullopt;
  return i;
}

}  // namespace

PathResult::Kind PathResult::kind() const {
  if (is_count_) return Kind::kNumber;
  if (node_ == nullptr || node_->is_null()) return Kind::kNull;
  if (node_->is_boolean()) return node_->get<bool>() ? Kind::kTrue : Kind::kFalse;
  if (node_->is_number()) return Kind::kNumber;
  if (node_->is_string()) return Kind::kString;
  return Kind::kJSON;
}

bool PathResult::IsArray() const { return node_ != nullptr && !is_count_ && node_->is_array(); }

std::string PathResult::Raw() const {
  if (is_count_) return std::to_string(count_);
  if (node_ == nullptr) return "";
  // With the replace handler, bytes that are not UTF-8 are substituted; the default handler would
  // throw.
  return node_->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

int64_t PathResult::Int() const {
  if (is_count_) return count_;
  if (node_ == nullptr || !node_->is_number()) return 0;
  if (node_->is_number_integer()) {
    if (node_->is_number_unsigned()) {
      const uint64_t u = node_->get<uint64_t>();
      // Clamped, because a value such as 9223372036854775808 would turn negative in the cast.
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    return node_->get<int64_t>();
  }
  // Cuts towards zero: 1.5 gives 1 and -1.5 gives -1. The bounds below come before the cast, which
  // is undefined for a double outside the range of int64_t.
  const double d = std::trunc(node_->get<double>());
  if (std::isnan(d)) return 0;
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

std::string PathResult::String() const {
  if (!is_count_ && node_ != nullptr) {
    // Raw would give the text "null" here.
    if (node_->is_null()) return "";
    if (node_->is_string()) return node_->get<std::string>();
  }
  return Raw();
}

pkg::value::Value PathResult::Value() const {
  if (is_count_) return pkg::value::Value(static_cast<double>(count_));
  if (node_ == nullptr || node_->is_null()) return pkg::value::Value();
  if (node_->is_boolean()) return pkg::value::Value(node_->get<bool>());
  // Integers become doubles too, so those beyond 2^53 may lose their last digits.
  if (node_->is_number()) return pkg::value::Value(node_->get<double>());
  if (node_->is_string()) return pkg::value::Value(node_->get<std::string>());
  return pkg::json::ToValue(*node_);
}

JSONDocument::JSONDocument() : root_(std::make_shared<const nlohmann::json>()) {}

JSONDocument JSONDocument::Parse(std::string_view text) {
  JSONDocument doc;
  auto parsed = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  // On a failed parse the null root from the constructor stays. The valid text "null" ends up the
  // same.
  if (!parsed.is_discarded()) doc.root_ = std::make_shared<const nlohmann::json>(std::move(parsed));
  return doc;
}

PathResult JSONDocument::Get(std::string_view path) const {
  PathResult r;
  const nlohmann::json* node = root_.get();
  // The empty document (null at the top) holds nothing at any path.
  if (node->is_null() || path.empty()) return r;
  size_t start = 0;
  for (;;) {
    const size_t dot = path.find('.', start);
    const std::string_view key =
        path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const bool last = dot == std::string_view::npos;
    // Tested before the node's type, so an object member named "#" cannot be reached.
    if (key == "#") {
      if (!last || !node->is_array()) return r;
      r.is_count_ = true;
      r.count_ = static_cast<int64_t>(node->size());
      r.found_ = true;
      return r;
    }
    if (node->is_object()) {
      const auto it = node->find(key);
      if (it == node->end()) return r;
      node = &*it;
    } else if (node->is_array()) {
      const auto i = Index(key);
      if (!i || *i >= node->size()) return r;
      node = &(*node)[*i];
    } else {
      return r;
    }
    if (last) break;
    start = dot + 1;
  }
  // A raw pointer into the tree, valid while some copy of the document keeps root_ alive.
  r.node_ = node;
  r.found_ = true;
  return r;
}

}  // namespace zelk::nvutils::jmapper

// The draft 4 validator. valijson is slow to compile: keep its headers inside this file.
//
// g++ 12 with sanitizers warns of an uninitialised std::function deep inside the std::regex
// that valijson instantiates; the warning is false, and it would be reported in the standard
// library's headers, so it is silenced for this whole file. So is g++ 12's false -Wrestrict on
// the std::string replace that valijson's JSON pointer code inlines in a Release build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wrestrict"

#include <cctype>
#include <exception>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>
// Without this the validator prints and aborts the process on a schema it cannot load.
#define VALIJSON_USE_EXCEPTIONS 1
#include <valijson/adapters/nlohmann_json_adapter.hpp>
#include <valijson/schema.hpp>
#include <valijson/schema_parser.hpp>
#include <valijson/validation_results.hpp>
#include <valijson/validator.hpp>

#include "pkg/cfgfile/cfgfile.h"
#include "pkg/json/json.h"
#include "pkg/redact/redact.h"
#include "pkg/value/value.h"

namespace zelk::pkg::cfgfile {

namespace {

using core::serror::ZelkErrors;

ZelkErrors One(Error err) { return ZelkErrors{core::serror::New(err)}; }

// The validator matches "pattern", "patternProperties" and "format" with std::regex, which
// backtracks without bound on outside input; schemas of ours never need them.
std::optional<std::string> FindUnsupportedKeyword(const nlohmann::json& schema) {
  if (schema.is_array()) {
    for (const auto& e : schema) {
      if (auto k = FindUnsupportedKeyword(e)) return k;
    }
    return std::nullopt;
  }
  if (!schema.is_object()) return std::nullopt;
  for (const auto& [key, value] : schema.items()) {
    // Keywords hold texts (pattern, format) or a table of patterns; a property of that name
    // holds a schema object and is looked into like any other.
    if ((key == "pattern" || key == "format") && value.is_string()) return key;
    if (key == "patternProperties" && value.is_object()) return key;
    if (auto k = FindUnsupportedKeyword(value)) return k;
  }
  return std::nullopt;
}

// Messages the validator adds on the way back up for a violation it has already reported
// deeper in the document; they say nothing of their own.
bool IsCascade(std::string_view description) {
  static constexpr std::string_view kPrefixes[] = {
      "Failed to validate against schema associated with property name '",
      "Failed to validate against schema associated with pattern '",
      "Failed to validate against additional properties schema",
      "Failed to validate item #",
      "Failed to validate against child schema #",
      "Failed to validate against dependent schema",
  };
  for (std::string_view p : kPrefixes) {
    if (description.starts_with(p)) return true;
  }
  return false;
}

// The validator prints bounds with six decimals ("2.000000"); drop the zeros that say nothing.
std::string TidyNumbers(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) {
      out += text[i++];
      continue;
    }
    size_t start = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) i++;
    if (i + 1 < text.size() && text[i] == '.' &&
        std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
      size_t frac = ++i;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) i++;
      std::string_view digits = text.substr(frac, i - frac);
      size_t keep = digits.find_last_not_of('0');
      out.append(text.substr(start, frac - 1 - start));
      if (keep != std::string_view::npos) {
        out += '.';
        out.append(digits.substr(0, keep + 1));
      }
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  return out;
}

value::Value ToValue(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return value::Value();
    case nlohmann::json::value_t::boolean:
      return value::Value(v.get<bool>());
    case nlohmann::json::value_t::number_integer:
      return value::Value(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return value::Value(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return value::Value(v.get<double>());
    case nlohmann::json::value_t::string:
      return value::Value(v.get<std::string>());
    case nlohmann::json::value_t::array: {
      value::List list;
      for (const auto& e : v) list.push_back(ToValue(e));
      return value::Value(std::move(list));
    }
    case nlohmann::json::value_t::object: {
      value::Map map;
      for (const auto& [k, e] : v.items()) map.emplace_back(value::Value(k), ToValue(e));
      return value::Value(std::move(map));
    }
    default:
      return value::Value(json::NumberText(v));
  }
}

struct Located {
  std::string context;  // "(root)::a::0"
  value::Value value;
};

// Turns the validator's context ("<root>", "[a]", "[0]") into the system's form and finds the
// value it names; indices and keys are told apart by the document itself.
Located Locate(const nlohmann::json& doc, const std::vector<std::string>& context) {
  std::string text = "(root)";
  const nlohmann::json* node = &doc;
  bool secret = false;
  for (size_t i = 1; i < context.size(); i++) {
    std::string_view elem = context[i];
    if (elem.size() >= 2 && elem.front() == '[' && elem.back() == ']') {
      elem = elem.substr(1, elem.size() - 2);
    }
    text += "::";
    text += elem;
    if (node == nullptr) continue;
    if (node->is_object()) {
      auto it = node->find(std::string(elem));
      node = it == node->end() ? nullptr : &*it;
      if (redact::IsSecretKey(elem)) secret = true;
    } else if (node->is_array()) {
      size_t index = 0;
      bool ok = !elem.empty();
      for (char c : elem) {
        if (!std::isdigit(static_cast<unsigned char>(c))) ok = false;
        if (ok) index = index * 10 + static_cast<size_t>(c - '0');
      }
      node = ok && index < node->size() ? &(*node)[index] : nullptr;
    } else {
      node = nullptr;
    }
  }
  if (node == nullptr) return {std::move(text), value::Value()};
  // The offending value is shown to whoever reads the error; a secret setting must not be.
  bool hides_nothing =
      node->is_null() || (node->is_string() && node->get_ref<const std::string&>().empty());
  if (secret && !hides_nothing) return {std::move(text), value::Value(redact::MaskValue())};
  return {std::move(text), ToValue(redact::MaskSecrets(*node))};
}

class JSONSchemaValidator final : public schemaValidator {
 public:
  ZelkErrors validateSchema(std::string_view schema_text,
                            std::string_view document) const override {
    auto schema_doc = json::ParsePlain(schema_text);
    if (!schema_doc) return One(Wrapf(schema_doc.error(), "cannot load the JSON schema: {}"));
    if (auto keyword = FindUnsupportedKeyword(*schema_doc)) {
      return One(
          Errorf("cannot load the JSON schema: the keyword \"{}\" is not supported", *keyword));
    }
    auto doc = json::Parse(document);
    if (!doc) return One(Wrapf(doc.error(), "cannot load the JSON document: {}"));

    valijson::ValidationResults results;
    try {
      valijson::Schema schema;
      valijson::SchemaParser parser(valijson::SchemaParser::kDraft4);
      valijson::adapters::NlohmannJsonAdapter schema_adapter(*schema_doc);
      parser.populateSchema(schema_adapter, schema);
      valijson::Validator validator(valijson::Validator::kStrongTypes);
      valijson::adapters::NlohmannJsonAdapter doc_adapter(*doc);
      validator.validate(schema, doc_adapter, &results);
    } catch (const std::exception& e) {
      return One(Errorf("cannot load the JSON schema: {}", e.what()));
    }

    ZelkErrors out;
    std::set<std::pair<std::vector<std::string>, std::string>> seen;
    for (const auto& r : results) {
      if (IsCascade(r.description)) continue;
      // Alternatives (anyOf, oneOf) report the same failure once per branch.
      if (!seen.emplace(r.context, r.description).second) continue;
      Located at = Locate(*doc, r.context);
      out.push_back(core::serror::New(Error(std::string(kValidateSchemaError)),
                                      core::serror::Fields{
                                          {"value", std::move(at.value)},
                                          {"context", at.context},
                                          {"description", TidyNumbers(r.description)},
                                      }));
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<const schemaValidator> NewJSONSchemaValidator() {
  return std::make_shared<JSONSchemaValidator>();
}

}  // namespace zelk::pkg::cfgfile

#pragma GCC diagnostic pop

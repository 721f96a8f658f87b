#include "plugins/zelk-plugin-collector-bridge/bridge/v1/config_bridge.h"

#include <fmt/format.h>

#include <cstdlib>

#include "pkg/log/log.h"
#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/common/common.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/ast/ast.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/decode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/encode.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/titlecase.h"

namespace zelk::plugins::bridge::v1 {

namespace ast = toml::ast;
using pkg::value::Value;

Result<void> pluginConfigPolicy::AddNewBoolRule(const std::vector<std::string>& ns,
                                                const std::string& key, bool required, bool def) {
  return policy->AddNewBoolRule(ns, key, required, plugin::SetDefaultBool(def));
}
Result<void> pluginConfigPolicy::AddNewFloatRule(const std::vector<std::string>& ns,
                                                 const std::string& key, bool required,
                                                 double def) {
  return policy->AddNewFloatRule(ns, key, required, plugin::SetDefaultFloat(def));
}
Result<void> pluginConfigPolicy::AddNewIntRule(const std::vector<std::string>& ns,
                                               const std::string& key, bool required, int64_t def) {
  return policy->AddNewIntRule(ns, key, required, plugin::SetDefaultInt(def));
}
Result<void> pluginConfigPolicy::AddNewStringRule(const std::vector<std::string>& ns,
                                                  const std::string& key, bool required,
                                                  std::string def) {
  return policy->AddNewStringRule(ns, key, required, plugin::SetDefaultString(std::move(def)));
}

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

template <typename N>
std::shared_ptr<N> Node(std::string text) {
  auto n = std::make_shared<N>();
  n->Data = ast::Text(ast::CodePoints(text));
  n->Value = std::move(text);
  return n;
}

std::shared_ptr<ast::Array> ArrayOf(const std::vector<std::string>& pieces, ast::Kind kind,
                                    const std::string& whole) {
  auto a = std::make_shared<ast::Array>();
  a->Data = ast::Text(ast::CodePoints(whole));
  for (const std::string& p : pieces) {
    switch (kind) {
      case ast::Kind::kInteger:
        a->Value.push_back(Node<ast::Integer>(p));
        break;
      case ast::Kind::kFloat:
        a->Value.push_back(Node<ast::Float>(p));
        break;
      default:
        a->Value.push_back(Node<ast::String>(p));
        break;
    }
  }
  return a;
}

std::string ValueKindName(const ast::Value& v) {
  return fmt::format("*ast.{}", ast::KindName(v.kind()));
}

std::string FieldTypeName(const ast::Field& f) { return std::string(ast::TypeName(f)); }

// The float texts a configuration value and a percentile get: shortest form with an exponent.
std::string ExpFloat(double d) { return pkg::value::FormatFloat(d, 'e', -1); }

}  // namespace

Result<void> ConfigBridge::addInputToConfigPolicy(const std::vector<std::string>& ns, toml::Place v,
                                                  ConfigPolicyInterface& p) const {
  pkg::log::Entry lg = pkg::log::Entry().With("ns", Join(ns, "."));
  auto text = toml::Marshal(v);
  if (!text) {
    lg.WithError(text.error()).Error("toml.Marshal error");
    return Fail(text.error());
  }
  auto table = toml::Parse(*text);
  if (!table) {
    lg.WithError(table.error()).Error("toml.Parse error");
    return Fail(table.error());
  }
  for (const auto& [k, field] : (*table)->Fields) {
    lg.With("field_name", k).With("field_type", FieldTypeName(field)).Trace("Table field");
    if (const auto* kvp = std::get_if<std::shared_ptr<ast::KeyValue>>(&field)) {
      const ast::KeyValue& kv = **kvp;
      const ast::Value* val = kv.Value.get();
      if (val == nullptr) {
        lg.With("kvKey", kv.Key).With("valType", "<nil>").Error("ignoring field with unknown type");
        continue;
      }
      switch (val->kind()) {
        case ast::Kind::kFloat: {
          const auto& f = static_cast<const ast::Float&>(*val);
          (void)p.AddNewFloatRule(ns, kv.Key, false, std::strtod(f.Value.c_str(), nullptr));
          break;
        }
        case ast::Kind::kInteger: {
          const auto& i = static_cast<const ast::Integer&>(*val);
          (void)p.AddNewIntRule(ns, kv.Key, false, std::strtoll(i.Value.c_str(), nullptr, 10));
          break;
        }
        case ast::Kind::kString:
          (void)p.AddNewStringRule(ns, kv.Key, false, static_cast<const ast::String&>(*val).Value);
          break;
        case ast::Kind::kBoolean: {
          const std::string& t = static_cast<const ast::Boolean&>(*val).Value;
          (void)p.AddNewBoolRule(
              ns, kv.Key, false,
              t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True");
          break;
        }
        case ast::Kind::kArray: {
          const auto& arr = static_cast<const ast::Array&>(*val);
          std::vector<std::string> texts(arr.Value.size());
          for (size_t i = 0; i < arr.Value.size(); ++i) {
            const ast::Value* e = arr.Value[i].get();
            ast::Kind ek = e ? e->kind() : ast::Kind::kArray;
            if (e && (ek == ast::Kind::kFloat || ek == ast::Kind::kInteger ||
                      ek == ast::Kind::kBoolean || ek == ast::Kind::kString)) {
              texts[i] = e->kind() == ast::Kind::kString ? static_cast<const ast::String&>(*e).Value
                         : ek == ast::Kind::kFloat       ? static_cast<const ast::Float&>(*e).Value
                         : ek == ast::Kind::kInteger ? static_cast<const ast::Integer&>(*e).Value
                                                     : static_cast<const ast::Boolean&>(*e).Value;
            } else {
              lg.With("kvKey", kv.Key)
                  .With("i", static_cast<int64_t>(i))
                  .With("valType", e ? ValueKindName(*e) : std::string("<nil>"))
                  .Info("ignoring field with unknown array type");
            }
          }
          (void)p.AddNewStringRule(ns, kv.Key, false, Join(texts, arrayJoinChar));
          break;
        }
        default:
          lg.With("kvKey", kv.Key)
              .With("valType", ValueKindName(*val))
              .Error("ignoring field with unknown type");
          break;
      }
    } else if (const auto* list = std::get_if<ast::TableList>(&field)) {
      lg.Debug("Processing ast table slice");
      if (ns.size() > 1 && ns[1] == "statsd" && k == "percentiles") {
        lg.Debug("Configuring statsd percentiles");
        std::vector<std::string> values;
        for (const auto& t : *list) {
          auto it = t->Fields.find("value");
          if (it == t->Fields.end()) continue;
          const auto* kv = std::get_if<std::shared_ptr<ast::KeyValue>>(&it->second);
          if (!kv || !(*kv)->Value) continue;
          const ast::Value& val = *(*kv)->Value;
          if (val.kind() == ast::Kind::kFloat) {
            double d = std::strtod(static_cast<const ast::Float&>(val).Value.c_str(), nullptr);
            values.push_back(pkg::value::FormatFloat(d, 'f', -1));
          } else if (val.kind() == ast::Kind::kInteger) {
            values.push_back(std::to_string(
                std::strtoll(static_cast<const ast::Integer&>(val).Value.c_str(), nullptr, 10)));
          }
        }
        (void)p.AddNewStringRule(ns, "percentiles", false, Join(values, ","));
      } else {
        lg.With("error", "not supported").Error("ignoring unknown ast slice type");
      }
    } else {
      lg.Debug("Processing ast table");
      toml::Place record = v;
      while (record && record.type->kind == toml::Kind::kReference) {
        record = toml::Place{&record.type->Elem(), record.type->target(record.ptr)};
      }
      if (!record || record.type->kind != toml::Kind::kRecord) {
        lg.Error("ast.Table not a struct, pointer or interface");
        continue;
      }
      toml::FoundField found = toml::FindField(record, k);
      if (!found.found || !found.info) {
        lg.Error("Invalid field");
        continue;
      }
      const toml::Type& ft = *found.place.type;
      bool self_decoding = ft.unmarshal_toml != nullptr || (ft.kind == toml::Kind::kReference &&
                                                            ft.Elem().unmarshal_toml != nullptr);
      if (self_decoding) {
        (void)p.AddNewStringRule(ns, k, false, "");
        continue;
      }
      bool any = false;
      for (const std::string& name : {toml::TitleCase(k), toml::toCamelCase(k), toml::ToUpper(k)}) {
        const toml::FieldInfo* info = nullptr;
        toml::Place fp = toml::FieldByName(record, name, &info);
        if (!fp || !info || !info->embedded) continue;
        lg.With("original_name", name).Debug("is anonymous, recursively parsing ");
        if (auto r = addInputToConfigPolicy(ns, fp, p); !r) {
          lg.WithError(r.error()).Error("Could not parse embedded configuration");
        } else {
          any = true;
        }
      }
      if (!any) lg.Info("ingoring");
    }
  }
  return {};
}

std::vector<std::string> ConfigBridge::splitConfigStringValue(const std::string& s) const {
  std::vector<std::string> out;
  std::string_view rest = s;
  std::string_view sep = arrayJoinChar;
  if (s.find('\n') != std::string::npos) {
    while (!rest.empty() && rest.back() == '\n') rest.remove_suffix(1);
    sep = "\n";
  }
  if (sep.empty()) return {std::string(rest)};
  for (;;) {
    size_t at = rest.find(sep);
    if (at == std::string_view::npos) {
      out.emplace_back(rest);
      return out;
    }
    out.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + sep.size());
  }
}

Result<std::shared_ptr<inputs::Parser>> ConfigBridge::buildParser(const std::string& name,
                                                                  plugin::Config& c) const {
  auto text = [&](const char* key) -> std::string {
    auto it = c.find(key);
    if (it == c.end() || it->second.kind() != Value::Kind::kString) return "";
    return it->second.AsString();
  };
  auto list = [&](const char* key) -> std::vector<std::string> {
    auto it = c.find(key);
    if (it == c.end() || it->second.kind() != Value::Kind::kString) return {};
    return splitConfigStringValue(it->second.AsString());
  };
  inputs::ParserConfig pc;
  pc.data_format = text("data_format");
  if (pc.data_format.empty()) pc.data_format = name == "exec" ? "json" : "influx";
  pc.separator = text("separator");
  pc.templates = list("templates");
  pc.tag_keys = list("tag_keys");
  pc.data_type = text("data_type");
  pc.collectd_auth_file = text("collectd_auth_file");
  pc.collectd_security_level = text("collectd_security_level");
  pc.collectd_typesdb = list("collectd_typesdb");
  pc.metric_name = name;
  for (const char* key : {"data_format", "separator", "templates", "tag_keys", "data_type",
                          "collectd_auth_file", "collectd_security_level", "collectd_typesdb"}) {
    c.erase(key);
  }
  return inputs::NewParser(pc);
}

Result<void> ConfigBridge::configureInput(const std::string& name, inputs::Input& in,
                                          plugin::Config& c) const {
  if (inputs::ParserInput* pi = in.AsParserInput()) {
    auto parser = buildParser(name, c);
    if (!parser) return Fail(parser.error());
    pi->SetParser(*parser);
  }
  ast::Table t;
  toml::Place settings = in.Settings();
  for (const auto& [k, x] : c) {
    pkg::log::Entry lg = pkg::log::Entry().With("fn", "ConfigBridge.configureInput").With("key", k);
    toml::FoundField found = toml::FindField(settings, k);
    if (!found.found) {
      lg.Warn("can't find key");
      continue;
    }
    const toml::Type& ft = *found.place.type;
    lg.With("field_type", ft.name).Trace("Field found");
    std::shared_ptr<ast::Value> node;
    switch (x.kind()) {
      case Value::Kind::kString: {
        const std::string& s = x.AsString();
        toml::Kind ek = ft.kind == toml::Kind::kList ? ft.Elem().kind : toml::Kind::kRecord;
        if (ft.kind == toml::Kind::kList &&
            (ek == toml::Kind::kInt || ek == toml::Kind::kInt32 || ek == toml::Kind::kInt64)) {
          std::vector<std::string> pieces = splitConfigStringValue(s);
          for (auto& piece : pieces) piece = std::string(Trim(piece));
          node = ArrayOf(pieces, ast::Kind::kInteger, s);
        } else if (ft.kind == toml::Kind::kList && ek == toml::Kind::kString) {
          node = ArrayOf(splitConfigStringValue(s), ast::Kind::kString, s);
        } else if (ft.kind == toml::Kind::kList &&
                   (ek == toml::Kind::kFloat32 || ek == toml::Kind::kFloat64)) {
          std::vector<std::string> pieces = splitConfigStringValue(s);
          for (auto& piece : pieces) piece = std::string(Trim(piece));
          node = ArrayOf(pieces, ast::Kind::kFloat, s);
        } else if (name == "statsd" && k == "percentiles") {
          ast::TableList tables;
          for (const std::string& piece : splitConfigStringValue(s)) {
            std::string trimmed(Trim(piece));
            char* end = nullptr;
            double d = std::strtod(trimmed.c_str(), &end);
            if (trimmed.empty() || end != trimmed.c_str() + trimmed.size()) {
              lg.With("error",
                      fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", trimmed))
                  .Error("Unable to parse percentiles value");
              continue;
            }
            auto tab = std::make_shared<ast::Table>();
            tab->Name = "percentiles";
            tab->Type = ast::TableType::kArray;
            auto kv = std::make_shared<ast::KeyValue>();
            kv->Key = "value";
            kv->Value = Node<ast::Float>(ExpFloat(d));
            tab->Fields.emplace("value", kv);
            tables.push_back(std::move(tab));
          }
          t.Fields.insert_or_assign(k, std::move(tables));
          continue;
        } else {
          node = Node<ast::String>(s);
        }
        break;
      }
      case Value::Kind::kFloat:
        if (x.type_name() != "float64") {
          return Fail(fmt::format("unknown cfg key {} type {}", k, pkg::value::TypeName(x)));
        }
        node = Node<ast::Float>(ExpFloat(x.AsFloat()));
        break;
      case Value::Kind::kInt:
        if (x.type_name() != "int64") {
          return Fail(fmt::format("unknown cfg key {} type {}", k, pkg::value::TypeName(x)));
        }
        node = Node<ast::Integer>(std::to_string(x.AsInt()));
        break;
      case Value::Kind::kBool:
        node = Node<ast::Boolean>(x.AsBool() ? "true" : "false");
        break;
      default:
        return Fail(fmt::format("unknown cfg key {} type {}", k, pkg::value::TypeName(x)));
    }
    auto kv = std::make_shared<ast::KeyValue>();
    kv->Key = k;
    kv->Value = std::move(node);
    t.Fields.insert_or_assign(k, std::move(kv));
  }
  if (auto r = toml::UnmarshalTable(t, settings); !r) return Fail(r.error());
  common::SetInputLogger(name, in);
  return {};
}

}  // namespace zelk::plugins::bridge::v1

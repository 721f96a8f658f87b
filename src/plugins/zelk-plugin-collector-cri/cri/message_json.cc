/*
 * Writes any protobuf message as JSON by walking its descriptor, so no code is needed per message
 * type. Encode visits the fields that are set and hands each to Map or Value, and Value comes back
 * to Encode for nested messages, so the recursion follows the message's own nesting. An Any is
 * replaced by the message packed in it, which UnpackAny finds by type name. The first failure at
 * any depth ends the whole conversion, so no partial document is returned.
 */
#include "plugins/zelk-plugin-collector-cri/cri/message_json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <nlohmann/json.hpp>

#include "pkg/json/json.h"

namespace zelk::plugins::cri::cri {

namespace {

namespace pb = google::protobuf;

// Declared ahead because Value and Encode call each other.
Result<nlohmann::json> Encode(const pb::Message& m);

// One value of a field: the single value, or the element at `index` of a list.
Result<nlohmann::json> Value(const pb::Message& m, const pb::FieldDescriptor* f, int index) {
  const pb::Reflection* r = m.GetReflection();
  // The index is read for repeated fields alone; callers pass -1 for a single value.
  const bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_INT32:
      return nlohmann::json(rep ? r->GetRepeatedInt32(m, f, index) : r->GetInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_INT64:
      return nlohmann::json(rep ? r->GetRepeatedInt64(m, f, index) : r->GetInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      return nlohmann::json(rep ? r->GetRepeatedUInt32(m, f, index) : r->GetUInt32(m, f));
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      return nlohmann::json(rep ? r->GetRepeatedUInt64(m, f, index) : r->GetUInt64(m, f));
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return nlohmann::json(rep ? r->GetRepeatedDouble(m, f, index) : r->GetDouble(m, f));
    case pb::FieldDescriptor::CPPTYPE_FLOAT:
      return nlohmann::json(rep ? r->GetRepeatedFloat(m, f, index) : r->GetFloat(m, f));
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      return nlohmann::json(rep ? r->GetRepeatedBool(m, f, index) : r->GetBool(m, f));
    case pb::FieldDescriptor::CPPTYPE_ENUM:
      // Enums are written as their numbers, not their names.
      return nlohmann::json(rep ? r->GetRepeatedEnumValue(m, f, index) : r->GetEnumValue(m, f));
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // No statistics message carries raw bytes; an Any's are decoded above.
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        // JSON has no byte strings, so this fails with the field's name instead of writing text
        // that may not be valid UTF-8.
        return Failf("field {} holds bytes, which are not written", f->full_name());
      }
      return nlohmann::json(rep ? r->GetRepeatedString(m, f, index) : r->GetString(m, f));
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE:
      return Encode(rep ? r->GetRepeatedMessage(m, f, index) : r->GetMessage(m, f));
  }
  return Failf("field {} has a kind that cannot be written", f->full_name());
}

// A map field: its entries' keys as texts, as JSON object keys must be.
Result<nlohmann::json> Map(const pb::Message& m, const pb::FieldDescriptor* f) {
  const pb::Reflection* r = m.GetReflection();
  // Reflection shows a map as a repeated list of entry messages, each with a key and a value
  // field.
  const pb::FieldDescriptor* key = f->message_type()->map_key();
  const pb::FieldDescriptor* value = f->message_type()->map_value();
  nlohmann::json out = nlohmann::json::object();
  for (int i = 0, n = r->FieldSize(m, f); i < n; ++i) {
    const pb::Message& entry = r->GetRepeatedMessage(m, f, i);
    auto k = Value(entry, key, -1);
    if (!k) return k;
    auto v = Value(entry, value, -1);
    if (!v) return v;
    // A string key is taken as it is, since dump would add quotes to it; other keys are dumped, so
    // the integer 5 becomes "5" and a boolean "true".
    out[k->is_string() ? k->get<std::string>() : k->dump()] = std::move(*v);
  }
  return out;
}

Result<nlohmann::json> Encode(const pb::Message& m) {
  // An Any's own fields are a type name and raw bytes, and Value refuses bytes, so it must be
  // unpacked before the field walk. The packed message may itself be an Any, which the recursion
  // handles.
  if (const auto* any = dynamic_cast<const pb::Any*>(&m)) {
    auto inner = UnpackAny(*any);
    if (!inner) return Unexpected(inner.error());
    return Encode(**inner);
  }
  std::vector<const pb::FieldDescriptor*> fields;
  // Lists only fields that are present: a plain proto3 number at 0 or an empty list is left out,
  // and a message with nothing set becomes {}.
  m.GetReflection()->ListFields(m, &fields);
  nlohmann::json out = nlohmann::json::object();
  for (const pb::FieldDescriptor* f : fields) {
    Result<nlohmann::json> v;
    if (f->is_map()) {
      v = Map(m, f);
    } else if (f->is_repeated()) {
      // Starts as an array so that the elements can be appended in their order.
      v = nlohmann::json::array();
      for (int i = 0, n = m.GetReflection()->FieldSize(m, f); i < n; ++i) {
        auto e = Value(m, f, i);
        if (!e) return e;
        v->push_back(std::move(*e));
      }
    } else {
      v = Value(m, f, -1);
    }
    if (!v) return v;
    // Uses the name from the proto definition, so writable_layer is not turned into writableLayer.
    out[f->name()] = std::move(*v);
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<pb::Message>> UnpackAny(const pb::Any& any) {
  const std::string& url = any.type_url();
  // The type name follows the last slash: "host/pkg.Type" gives "pkg.Type", and a URL without a
  // slash is taken whole.
  const size_t slash = url.rfind('/');
  const std::string name = slash == std::string::npos ? url : url.substr(slash + 1);
  // Finds only types whose generated code is linked into the program; an unknown name gives null
  // and ends in the error below.
  const pb::Descriptor* d = pb::DescriptorPool::generated_pool()->FindMessageTypeByName(name);
  const pb::Message* prototype =
      d ? pb::MessageFactory::generated_factory()->GetPrototype(d) : nullptr;
  if (prototype == nullptr) return Failf("unknown message type \"{}\"", name);
  // The factory keeps the prototype, while New makes an empty message that the caller owns.
  std::unique_ptr<pb::Message> m(prototype->New());
  if (!m->ParseFromString(any.value()))
    return Failf("cannot decode a message of type \"{}\"", name);
  return m;
}

Result<std::string> MessageJSON(const pb::Message& message) {
  auto tree = Encode(message);
  if (!tree) return Unexpected(tree.error());
  return pkg::json::Marshal(*tree);
}

}  // namespace zelk::plugins::cri::cri

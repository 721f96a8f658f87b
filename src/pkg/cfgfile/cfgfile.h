// Reading of configuration documents. Every document the daemon reads (its configuration file,
// the files of the plugin configuration include folders) goes the same way: YAML or JSON is
// converted to JSON, checked in full against a JSON schema (draft 4) that the reading component
// supplies, and only then decoded into the component's own record. Failures come back as a list
// of field-carrying errors so that schema violations can be reported one by one with their place
// in the document.
//
//   MyRecord rec;
//   serror::ZelkErrors errs = cfgfile::Read(path, cfgfile::DecodeInto(rec, MyRecordBinding()),
//                                           kMySchema);
//   for (const auto& e : errs) log.WithFields(...).Error(e->Error());
//
// Nothing here logs; the caller decides what a failure means.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/serror/serror.h"
#include "pkg/errors/errors.h"
#include "pkg/json/bind.h"

namespace zelk::pkg::cfgfile {

// The text of every schema violation; its fields are "value" (the offending value, secrets
// masked), "context" (its place: "(root)::control::max_running_plugins") and "description".
inline constexpr std::string_view kValidateSchemaError = "Validate schema error";

// Reads whole files. The package holds one, the plain file reader (the path is cleaned, then the
// whole file is read); tests may put another in its place.
class reader {
 public:
  virtual ~reader() = default;
  virtual Result<std::string> ReadFile(const std::string& path) const = 0;
};

// Checks a JSON document against a JSON schema, both given as texts. The package holds one, the
// draft 4 validator of NewJSONSchemaValidator.
class schemaValidator {
 public:
  virtual ~schemaValidator() = default;
  // One error per violation (see kValidateSchemaError), in the validator's order; one error
  // without fields when the schema or the document cannot be loaded; none when the document
  // satisfies the schema.
  virtual core::serror::ZelkErrors validateSchema(std::string_view schema,
                                                  std::string_view document) const = 0;
};

// The plain file reader.
std::shared_ptr<const reader> NewFileReader();

// The draft 4 validator. Schemas must not use "pattern", "patternProperties" or "format": the
// validator would match outside input with a backtracking expression engine, so such a schema
// is refused as one that cannot be loaded.
std::shared_ptr<const schemaValidator> NewJSONSchemaValidator();

// The reader and validator in use, and their replacement (each setter returns the one it
// replaced, so a test can put it back). Safe to call from any thread.
std::shared_ptr<const reader> GetReader();
std::shared_ptr<const reader> SetReader(std::shared_ptr<const reader> r);
std::shared_ptr<const schemaValidator> GetSchemaValidator();
std::shared_ptr<const schemaValidator> SetSchemaValidator(std::shared_ptr<const schemaValidator> v);

// Decodes the validated document, given as JSON text, into the caller's record. An error is
// reported as "Error while parsing configuration file: <text>".
using Decoder = std::function<Result<void>(std::string_view json_text)>;

// A decoder that binds the document into `out` with the lenient record reading of pkg/json
// (case-insensitive keys over the values already in `out`). `out` must outlive the decoder.
template <typename T>
Decoder DecodeInto(T& out, const json::Record<T>& record) {
  return [&out, record](std::string_view text) { return json::Decode(text, out, record); };
}

// Reads the file at `path` and hands its bytes to ReadBytes. A read failure gives one error
// without fields whose text is the reader's ("open /x: no such file or directory").
core::serror::ZelkErrors Read(const std::string& path, const Decoder& decode,
                              std::string_view schema);

// Converts `data` (YAML 1.1 or JSON) to JSON, validates it against `schema` and decodes it with
// `decode`; empty on success. The steps stop at the first that fails:
//   - conversion: one error "error converting YAML to JSON: <converter's error>";
//   - validation: the validator's errors (one per violation); `decode` is not called;
//   - decoding: one error "Error while parsing configuration file: <decoder's error>", the
//     decoder's text with a leading "error converting YAML to JSON: yaml: " and then a leading
//     "error unmarshaling JSON: json: " removed.
core::serror::ZelkErrors ReadBytes(std::string_view data, const Decoder& decode,
                                   std::string_view schema);

}  // namespace zelk::pkg::cfgfile

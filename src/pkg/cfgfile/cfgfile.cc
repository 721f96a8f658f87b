/*
 * Loads a configuration document in stages: fetch the bytes, turn YAML into JSON text, validate
 * that text against a schema, then hand the same text to the caller's decoder. Read only adds the
 * fetch in front of ReadBytes. The reader and validator come from a process-wide pair of
 * replaceable pointers, looked up afresh on each call, so a replacement takes effect from the next
 * lookup on.
 */
#include "pkg/cfgfile/cfgfile.h"

#include <mutex>
#include <utility>

#include "pkg/fileutils/fileutils.h"
#include "pkg/paths/paths.h"
#include "pkg/yaml/yaml.h"

namespace zelk::pkg::cfgfile {

namespace {

class FileReader final : public reader {
 public:
  Result<std::string> ReadFile(const std::string& path) const override {
    return fileutils::ReadFile(paths::Clean(path));
  }
};

struct Seams {
  // Guards the two pointers, not the objects they point to: a getter copies the pointer under the
  // lock, and the call on the object runs after the lock is released.
  std::mutex mu;
  std::shared_ptr<const reader> file_reader = NewFileReader();
  std::shared_ptr<const schemaValidator> validator = NewJSONSchemaValidator();
};

Seams& TheSeams() {
  // Never deleted, so the seams stay usable while other static objects are being destroyed.
  static auto* seams = new Seams();
  return *seams;
}

std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

core::serror::ZelkErrors One(Error err) { return core::serror::ZelkErrors{core::serror::New(err)}; }

}  // namespace

std::shared_ptr<const reader> NewFileReader() { return std::make_shared<FileReader>(); }

std::shared_ptr<const reader> GetReader() {
  std::lock_guard lock(TheSeams().mu);
  return TheSeams().file_reader;
}

std::shared_ptr<const reader> SetReader(std::shared_ptr<const reader> r) {
  std::lock_guard lock(TheSeams().mu);
  return std::exchange(TheSeams().file_reader, std::move(r));
}

std::shared_ptr<const schemaValidator> GetSchemaValidator() {
  std::lock_guard lock(TheSeams().mu);
  return TheSeams().validator;
}

std::shared_ptr<const schemaValidator> SetSchemaValidator(
    std::shared_ptr<const schemaValidator> v) {
  std::lock_guard lock(TheSeams().mu);
  return std::exchange(TheSeams().validator, std::move(v));
}

core::serror::ZelkErrors Read(const std::string& path, const Decoder& decode,
                              std::string_view schema) {
  // The returned shared_ptr keeps this reader alive until ReadFile returns, even if SetReader
  // swaps it out meanwhile.
  auto data = GetReader()->ReadFile(path);
  if (!data) return One(data.error());
  return ReadBytes(*data, decode, schema);
}

core::serror::ZelkErrors ReadBytes(std::string_view data, const Decoder& decode,
                                   std::string_view schema) {
  auto text = yaml::ToJSONText(data);
  if (!text) {
    return One(Wrapf(text.error(), "error converting YAML to JSON: {}"));
  }

  core::serror::ZelkErrors violations = GetSchemaValidator()->validateSchema(schema, *text);
  if (!violations.empty()) return violations;

  Result<void> decoded = decode(*text);
  if (!decoded) {
    std::string_view reason = decoded.error().Text();
    // The order matters: with both prefixes present, the JSON one reaches the front only once the
    // YAML one is gone.
    reason = TrimPrefix(reason, "error converting YAML to JSON: yaml: ");
    reason = TrimPrefix(reason, "error unmarshaling JSON: json: ");
    return One(Error::Wrap(fmt::format("Error while parsing configuration file: {}", reason),
                           decoded.error()));
  }
  return {};
}

}  // namespace zelk::pkg::cfgfile

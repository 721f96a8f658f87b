/*
 * Turns the JSON text of an image manifest into an ImageManifest, or into an error that names the
 * first rule it breaks. ParseImageManifest walks the top-level sections in a fixed order and hands
 * "app" to ParseApp; both read fields through GetString and GetNameValues, which check JSON types
 * only. Rules on content, such as identifiers, semantic versions, absolute paths and repeated
 * names, are applied afterwards to the values read. Failures travel up as Result errors, and a
 * half-filled manifest is not returned.
 */
#include "pkg/aci/manifest.h"

#include <set>

#include <nlohmann/json.hpp>

namespace zelk::pkg::aci {
namespace {

using nlohmann::json;

bool IsIdentChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool IsIdentSeparator(char c) { return c == '-' || c == '.' || c == '_' || c == '~' || c == '/'; }

// An AC identifier: runs of [a-z0-9] joined by single characters of "-._~/".
bool ValidIdentifier(std::string_view s) {
  // Testing both ends here lets the loop look only at neighbouring separators: "a-" is refused on
  // this line, "a//b" at its second slash.
  if (s.empty() || !IsIdentChar(s.front()) || !IsIdentChar(s.back())) return false;
  bool last_sep = false;
  for (char c : s) {
    if (IsIdentChar(c)) {
      last_sep = false;
    } else if (IsIdentSeparator(c) && !last_sep) {
      last_sep = true;
    } else {
      return false;
    }
  }
  return true;
}

// Digits without a leading zero: "0" and "10" pass, "01" does not.
bool ValidNumericIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return s.size() == 1 || s.front() != '0';
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty.
bool ValidDottedIdentifiers(std::string_view s) {
  if (s.empty()) return false;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // After a trailing dot, start equals s.size(); substr then gives an empty part, so "rc." is
    // refused rather than read out of range.
    std::string_view part = s.substr(start, dot == std::string_view::npos ? s.npos : dot - start);
    if (part.empty()) return false;
    for (char c : part) {
      bool ok =
          (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// MAJOR.MINOR.PATCH with an optional "-pre.release" and "+build" part.
bool ValidSemver(std::string_view s) {
  // The build part is cut off first because it may itself hold a '-': in "1.0.0+a-b" the dash
  // belongs to the build, not to a pre-release.
  size_t plus = s.find('+');
  if (plus != std::string_view::npos) {
    if (!ValidDottedIdentifiers(s.substr(plus + 1))) return false;
    s = s.substr(0, plus);
  }
  size_t dash = s.find('-');
  if (dash != std::string_view::npos) {
    if (!ValidDottedIdentifiers(s.substr(dash + 1))) return false;
    s = s.substr(0, dash);
  }
  for (int i = 0; i < 3; ++i) {
    size_t dot = s.find('.');
    if ((i < 2) != (dot != std::string_view::npos)) return false;
    if (!ValidNumericIdentifier(s.substr(0, dot))) return false;
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  }
  return true;
}

// An absent key, a null and an empty string all come back as "", so a caller that requires the
// field tests for empty. Only a value of another type is an error.
Result<std::string> GetString(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Failf("image manifest: {}\"{}\" must be a string", where, key);
  return it->get<std::string>();
}

// An absent or null list is empty. An item without a "name" or "value" gets an empty string there;
// refusing empty names is left to the callers.
Result<std::vector<NameValue>> GetNameValues(const json& obj, const char* key,
                                             std::string_view where) {
  std::vector<NameValue> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Failf("image manifest: {}\"{}\" must be a list", where, key);
  for (const json& item : *it) {
    if (!item.is_object()) {
      return Failf("image manifest: {}\"{}\" must hold objects", where, key);
    }
    // Extends the prefix for errors inside an item: "app: " and "environment" give "app:
    // environment: ".
    std::string inner = fmt::format("{}{}: ", where, key);
    auto name = GetString(item, "name", inner);
    if (!name) return Fail(name.error());
    auto value = GetString(item, "value", inner);
    if (!value) return Fail(value.error());
    out.push_back({std::move(*name), std::move(*value)});
  }
  return out;
}

Result<void> CheckIdentifierNames(const std::vector<NameValue>& list, std::string_view what) {
  // Holds views into the strings of `list`, which stays unchanged while the set is in use.
  std::set<std::string_view> seen;
  for (const NameValue& nv : list) {
    if (!ValidIdentifier(nv.name)) {
      return Failf("image manifest: {} name {:?} is not a valid AC identifier", what, nv.name);
    }
    if (!seen.insert(nv.name).second) {
      return Failf("image manifest: duplicate {} of name {:?}", what, nv.name);
    }
  }
  return {};
}

// An empty object is a valid app: it yields an App with no exec list and empty fields.
Result<App> ParseApp(const json& obj) {
  if (!obj.is_object()) return Fail("image manifest: \"app\" must be an object");
  App app;
  if (auto it = obj.find("exec"); it != obj.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("image manifest: app: \"exec\" must be a list of strings");
    for (const json& e : *it) {
      if (!e.is_string()) return Fail("image manifest: app: \"exec\" must be a list of strings");
      app.exec.push_back(e.get<std::string>());
    }
  }
  // Must run before the path check below, which calls front() on the first element; that is
  // undefined for an empty string.
  for (const std::string& e : app.exec) {
    if (e.empty()) return Fail("image manifest: app: exec elements must not be empty");
  }
  if (!app.exec.empty() && app.exec.front().front() != '/') {
    return Fail("image manifest: app: exec[0] must be an absolute path");
  }
  auto user = GetString(obj, "user", "app: ");
  if (!user) return Fail(user.error());
  app.user = std::move(*user);
  auto group = GetString(obj, "group", "app: ");
  if (!group) return Fail(group.error());
  app.group = std::move(*group);
  auto wd = GetString(obj, "workingDirectory", "app: ");
  if (!wd) return Fail(wd.error());
  app.working_directory = std::move(*wd);
  if (!app.working_directory.empty() && app.working_directory.front() != '/') {
    return Fail("image manifest: app: workingDirectory must be an absolute path");
  }
  auto env = GetNameValues(obj, "environment", "app: ");
  if (!env) return Fail(env.error());
  app.environment = std::move(*env);
  // Filled only after the list has been moved into app, so the views point at the strings in their
  // final place.
  std::set<std::string_view> seen;
  for (const NameValue& nv : app.environment) {
    // In the usual NAME=value form, a '=' inside the name would move the split between name and
    // value.
    if (nv.name.empty() || nv.name.find('=') != std::string::npos) {
      return Failf("image manifest: app: invalid environment variable name {:?}", nv.name);
    }
    if (!seen.insert(nv.name).second) {
      return Failf("image manifest: app: duplicate environment variable {:?}", nv.name);
    }
  }
  return app;
}

}  // namespace

const std::vector<std::string>& ImageManifest::Exec() const {
  // Static, because the method returns a reference and a local vector would be gone by then. With
  // an app, the reference lives only as long as the manifest.
  static const std::vector<std::string> kNone;
  return app ? app->exec : kNone;
}

Result<ImageManifest> ParseImageManifest(std::string_view text) {
  json doc;
  // The JSON library reports bad syntax, empty text included, by throwing; it is turned into a
  // Result error here.
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Failf("image manifest: {}", e.what());
  }
  if (!doc.is_object()) return Fail("image manifest: the document must be a JSON object");

  ImageManifest m;
  m.json = std::string(text);
  auto kind = GetString(doc, "acKind", "");
  if (!kind) return Fail(kind.error());
  m.ac_kind = std::move(*kind);
  // A missing acKind was read as "", so it ends here with the same message as a wrong one.
  if (m.ac_kind != "ImageManifest") {
    return Fail("image manifest: missing or bad acKind (must be \"ImageManifest\")");
  }
  auto version = GetString(doc, "acVersion", "");
  if (!version) return Fail(version.error());
  m.ac_version = std::move(*version);
  if (m.ac_version.empty()) return Fail("image manifest: acVersion must be set");
  if (!ValidSemver(m.ac_version)) {
    return Failf("image manifest: acVersion {:?} is not a semantic version", m.ac_version);
  }
  auto name = GetString(doc, "name", "");
  if (!name) return Fail(name.error());
  m.name = std::move(*name);
  if (m.name.empty()) return Fail("image manifest: name must be set");
  if (!ValidIdentifier(m.name)) {
    return Failf("image manifest: name {:?} is not a valid AC identifier", m.name);
  }
  auto labels = GetNameValues(doc, "labels", "");
  if (!labels) return Fail(labels.error());
  m.labels = std::move(*labels);
  if (auto ok = CheckIdentifierNames(m.labels, "label"); !ok) return Fail(ok.error());
  auto annotations = GetNameValues(doc, "annotations", "");
  if (!annotations) return Fail(annotations.error());
  m.annotations = std::move(*annotations);
  if (auto ok = CheckIdentifierNames(m.annotations, "annotation"); !ok) return Fail(ok.error());
  // A null "app" counts as absent and leaves m.app unset, unlike an empty object.
  if (auto it = doc.find("app"); it != doc.end() && !it->is_null()) {
    auto app = ParseApp(*it);
    if (!app) return Fail(app.error());
    m.app = std::move(*app);
  }
  return m;
}

}  // namespace zelk::pkg::aci

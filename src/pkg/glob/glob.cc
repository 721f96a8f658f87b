/*
 * Walks the pattern one element at a time and carries a list of the paths matched so far. A plain
 * element is joined to each path and checked on disk; a wildcard element lists each folder and
 * keeps the entries that match. The new list then replaces the old one, so results keep the order
 * of their folders and, within a folder, that of paths::ReadDir.
 */
#include "pkg/glob/glob.h"

#include <sys/stat.h>

#include <optional>

#include "pkg/paths/glob.h"
#include "pkg/paths/paths.h"

namespace zelk::pkg::glob {
namespace {

// The pattern's elements between its "/"; an absolute pattern gives a first empty element.
std::vector<std::string_view> Elements(std::string_view pattern) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    const size_t slash = pattern.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(pattern.substr(start));
      return out;
    }
    out.push_back(pattern.substr(start, slash - start));
    start = slash + 1;
  }
}

// Turns "x\*y" into "x*y". A backslash at the very end has nothing to escape and is kept.
std::string Unescape(std::string_view element) {
  std::string out;
  out.reserve(element.size());
  for (size_t i = 0; i < element.size(); ++i) {
    if (element[i] == '\\' && i + 1 < element.size()) ++i;
    out.push_back(element[i]);
  }
  return out;
}

// An empty base adds no "/", so relative results stay relative, and the root does not become "//".
std::string JoinTo(const std::string& base, std::string_view name) {
  if (base.empty()) return std::string(name);
  if (base.back() == '/') return base + std::string(name);
  return base + "/" + std::string(name);
}

// lstat does not follow links, so a dangling symbolic link exists here, whereas IsDir looks at the
// link's target.
bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool IsDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

bool HasMeta(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '\\') {
      ++i;
    } else if (c == '*' || c == '?' || c == '[') {
      return true;
    }
  }
  return false;
}

Result<std::vector<std::string>> Glob(std::string_view pattern) {
  // The whole pattern is checked first, so a fault in a later element is reported even when an
  // earlier one matches nothing.
  if (auto whole = paths::Glob::Compile(pattern); !whole) return Unexpected(whole.error());
  // Without this return the single empty element would count as a trailing "/" and give one empty
  // path.
  if (pattern.empty()) return std::vector<std::string>{};
  std::vector<std::string_view> elements = Elements(pattern);
  std::vector<std::string> found;
  size_t first = 0;
  if (!pattern.empty() && pattern.front() == '/') {
    found.push_back("/");
    first = 1;
  } else {
    // The empty path stands for the working folder; it is read as "." but adds no "./" to the
    // results.
    found.push_back("");
  }
  for (size_t i = first; i < elements.size(); ++i) {
    const std::string_view element = elements[i];
    const bool last = i + 1 == elements.size();
    // "a//b" and a trailing "/" hold empty elements, which a shell passes over.
    if (element.empty()) {
      // A trailing "/" keeps folders only: "logs/app" becomes "logs/app/", and a plain file drops
      // out.
      if (last) {
        std::vector<std::string> dirs;
        for (const std::string& f : found) {
          if (IsDir(f.empty() ? "." : f))
            dirs.push_back(f.empty() || f.back() == '/' ? f : f + "/");
        }
        found = std::move(dirs);
      }
      continue;
    }
    std::vector<std::string> next;
    if (!HasMeta(element)) {
      const std::string name = Unescape(element);
      for (const std::string& f : found) {
        std::string path = JoinTo(f, name);
        if (last ? Exists(path) : IsDir(path)) next.push_back(std::move(path));
      }
    } else {
      auto matcher = paths::Glob::Compile(element);
      if (!matcher) return Unexpected(matcher.error());
      // Only a literal leading dot counts, plain or escaped; a class such as "[.]" does not open
      // hidden names.
      const bool dot = element.front() == '.' || element.starts_with("\\.");
      for (const std::string& f : found) {
        auto entries = paths::ReadDir(f.empty() ? "." : f);
        if (!entries) continue;
        for (const paths::DirEntry& e : *entries) {
          if (e.name == "." || e.name == "..") continue;
          if (e.name.front() == '.' && !dot) continue;
          if (!matcher->Match(e.name)) continue;
          std::string path = JoinTo(f, e.name);
          if (!last && !IsDir(path)) continue;
          next.push_back(std::move(path));
        }
      }
    }
    found = std::move(next);
    if (found.empty()) break;
  }
  return found;
}

}  // namespace zelk::pkg::glob

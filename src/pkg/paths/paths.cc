#include "pkg/paths/paths.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

namespace zelk::pkg::paths {

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  // `dotdot` is where in `out` a ".." may no longer back up.
  size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous separator.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string Join(std::initializer_list<std::string_view> elems) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Join(const std::vector<std::string>& elems) {
  std::string joined;
  bool any = false;
  for (const std::string& e : elems) {
    if (e.empty()) continue;
    if (any) joined += '/';
    joined += e;
    any = true;
  }
  return any ? Clean(joined) : std::string();
}

std::string Base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t i = path.rfind('/');
  if (i != std::string_view::npos) path.remove_prefix(i + 1);
  return std::string(path);
}

std::string Dir(std::string_view path) {
  size_t i = path.rfind('/');
  return Clean(i == std::string_view::npos ? std::string_view() : path.substr(0, i + 1));
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0 && path[i - 1] != '/'; --i) {
    if (path[i - 1] == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

std::pair<std::string, std::string> Split(std::string_view path) {
  size_t i = path.rfind('/');
  size_t cut = i == std::string_view::npos ? 0 : i + 1;
  return {std::string(path.substr(0, cut)), std::string(path.substr(cut))};
}

Error PathError(std::string_view op, std::string_view path, int errnum) {
  std::string reason = std::strerror(errnum);
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      (reason.size() < 2 || !(reason[1] >= 'A' && reason[1] <= 'Z'))) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return Errorf("{} {}: {}", op, path, reason);
}

Result<std::string> Abs(std::string_view path) {
  if (IsAbs(path)) return Clean(path);
  std::unique_ptr<char, decltype(&free)> wd(getcwd(nullptr, 0), &free);
  if (!wd) return Fail(PathError("getwd", ".", errno));
  return Join(std::string_view(wd.get()), path);
}

Result<std::string> Rel(std::string_view base_path, std::string_view target_path) {
  std::string base = Clean(base_path);
  std::string targ = Clean(target_path);
  if (targ == base) return std::string(".");
  if (base == ".") base.clear();
  auto cannot = [&] { return Failf("Rel: can't make {} relative to {}", target_path, base_path); };
  bool base_slashed = !base.empty() && base[0] == '/';
  bool targ_slashed = !targ.empty() && targ[0] == '/';
  if (base_slashed != targ_slashed) return cannot();

  // Find the first element where the two differ: base[b0:bi] and targ[t0:ti].
  const size_t bl = base.size(), tl = targ.size();
  size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && targ[ti] != '/') ++ti;
    if (targ.compare(t0, ti - t0, base, b0, bi - b0) != 0) break;
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  if (base.compare(b0, bi - b0, "..") == 0) return cannot();
  if (b0 != bl) {
    // Elements of base remain: climb out of each of them, then descend into the target.
    size_t seps = std::count(base.begin() + b0, base.end(), '/');
    std::string out = "..";
    for (size_t i = 0; i < seps; ++i) out += "/..";
    if (t0 != tl) {
      out += '/';
      out += targ.substr(t0);
    }
    return out;
  }
  return targ.substr(t0);
}

bool FileInfo::IsDir() const { return S_ISDIR(mode); }
bool FileInfo::IsRegular() const { return S_ISREG(mode); }
bool FileInfo::IsSymlink() const { return S_ISLNK(mode); }
bool DirEntry::IsDir() const { return S_ISDIR(type); }

Result<FileInfo> Lstat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  FileInfo info;
  info.name = Base(path);
  info.size = st.st_size;
  info.mode = st.st_mode;
  info.modified = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return info;
}

Result<std::vector<DirEntry>> ReadDir(std::string_view dir) {
  std::string p(dir);
  DIR* d = ::opendir(p.c_str());
  if (d == nullptr) return Fail(PathError("open", dir, errno));
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> guard(d);
  std::vector<DirEntry> entries;
  while (true) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return Fail(PathError("readdirent", dir, errno));
      break;
    }
    std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    switch (e->d_type) {
      case DT_DIR:
        entry.type = S_IFDIR;
        break;
      case DT_REG:
        entry.type = S_IFREG;
        break;
      case DT_LNK:
        entry.type = S_IFLNK;
        break;
      case DT_FIFO:
        entry.type = S_IFIFO;
        break;
      case DT_SOCK:
        entry.type = S_IFSOCK;
        break;
      case DT_CHR:
        entry.type = S_IFCHR;
        break;
      case DT_BLK:
        entry.type = S_IFBLK;
        break;
      default: {
        // Some file systems do not report the type in the entry.
        auto info = Lstat(Join(dir, name));
        entry.type = info ? (info->mode & S_IFMT) : 0;
      }
    }
    entries.push_back(std::move(entry));
  }
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return entries;
}

const Error& SkipDir() {
  static const Error& e = *new Error("skip this directory");
  return e;
}

const Error& SkipAll() {
  static const Error& e = *new Error("skip everything and stop the walk");
  return e;
}

namespace {

bool IsSkipDir(const Result<>& r) { return !r && r.error().Is(SkipDir()); }

Result<> WalkOne(const std::string& path, const FileInfo& info, const WalkFunc& fn) {
  if (!info.IsDir()) return fn(path, &info, nullptr);

  std::vector<std::string> names;
  std::optional<Error> read_err;
  if (auto entries = ReadDir(path)) {
    names.reserve(entries->size());
    for (auto& e : *entries) names.push_back(std::move(e.name));
  } else {
    read_err = entries.error();
  }
  Result<> r = fn(path, &info, read_err ? &*read_err : nullptr);
  // A folder that cannot be read is not entered, and the callback may ask to skip it or stop.
  if (read_err || !r) return r;

  for (const std::string& name : names) {
    std::string child = Join(path, name);
    auto child_info = Lstat(child);
    if (!child_info) {
      Result<> cr = fn(child, nullptr, &child_info.error());
      if (!cr && !IsSkipDir(cr)) return cr;
      continue;
    }
    Result<> cr = WalkOne(child, *child_info, fn);
    if (!cr) {
      // SkipDir from a folder skips only that folder; from a file it skips the rest of this one.
      if (!child_info->IsDir() || !IsSkipDir(cr)) return cr;
    }
  }
  return {};
}

}  // namespace

Result<> Walk(std::string_view root, const WalkFunc& fn) {
  std::string root_path(root);
  Result<> r;
  auto info = Lstat(root_path);
  if (!info) {
    r = fn(root_path, nullptr, &info.error());
  } else {
    r = WalkOne(root_path, *info, fn);
  }
  if (!r && (r.error().Is(SkipDir()) || r.error().Is(SkipAll()))) return {};
  return r;
}

}  // namespace zelk::pkg::paths

/*
 * Reads the kernel's mountinfo tables and answers two kinds of question from them. ReadMountInfo
 * and MountLib::GetMounts go through ParseMountInfo, which decodes whole lines into Info entries
 * and gives up on the first malformed one. The two cgroup lookups use FirstWithController instead,
 * which skips short lines and stops at the first match. Both paths load the complete file through
 * ReadTable first, and the field views they work on point into that text, so it has to outlive
 * them.
 */
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/mount/mount.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "pkg/log/log.h"
#include "pkg/paths/paths.h"
#include "plugins/zelk-plugin-collector-docker/v48/docker/collector/statistics/parse.h"

namespace zelk::plugins::docker::collector::mount {
namespace {

namespace paths = pkg::paths;
using statistics::Fields;
using statistics::ForEachLine;

// The longest mountinfo line the cgroup lookups accept.
constexpr size_t kMaxLine = 64 * 1024;

// The kernel writes blanks, tabs, line ends and backslashes of paths as \ooo.
std::string Unescape(std::string_view s) {
  // Most paths have no escapes and are copied as they are.
  if (s.find('\\') == std::string_view::npos) return std::string(s);
  auto oct = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Three octal digits must follow the backslash; anything less is kept literally. "\040" gives
    // 0 * 64 + 4 * 8 + 0 = 32, a blank. The result is not scanned again, so "\134040" becomes a
    // backslash followed by "040" and not a blank.
    if (s[i] == '\\' && i + 3 < s.size() && oct(s[i + 1]) && oct(s[i + 2]) && oct(s[i + 3])) {
      out.push_back(
          static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      // Skips the three digits; the loop's own step moves past the backslash.
      i += 3;
      continue;
    }
    out.push_back(s[i]);
  }
  return out;
}

template <typename T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // The whole text has to be a number: "12a" stops early and is refused, as is a value too large
  // for T.
  return ec == std::errc() && end == s.data() + s.size();
}

// Compares whole comma-separated items, so "cpu" is found in "rw,cpu,cpuacct" but not in
// "rw,cpuset", where a plain substring search would match.
bool HasOption(std::string_view options, std::string_view name) {
  size_t start = 0;
  for (;;) {
    size_t comma = options.find(',', start);
    std::string_view opt =
        options.substr(start, comma == std::string_view::npos ? options.npos : comma - start);
    if (opt == name) return true;
    if (comma == std::string_view::npos) return false;
    start = comma + 1;
  }
}

// Reads a table for the cgroup lookups, closing it on every return.
Result<std::string> ReadTable(const std::string& path, std::string_view function) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(paths::PathError("open", path, errno));
  std::string text;
  char buf[16384];
  Result<std::string> result;
  // Reads until end of file, since files under /proc do not report a usable size in advance.
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      text.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) result = Fail(paths::PathError("read", path, errno));
    break;
  }
  // A failed close is only logged, because the text has already been read. EINTR is ignored and
  // not retried: on Linux the descriptor is already released, and a second close could hit one
  // that another thread has just opened.
  if (::close(fd) != 0 && errno != EINTR) {
    pkg::log::Entry()
        .WithError(paths::PathError("close", path, errno))
        .With("function", std::string(function))
        .Error("deferred closing failed");
  }
  // A read error discards what was collected so far, so callers never search half a table.
  if (!result) return result;
  return text;
}

// The fields of the first line whose super options (its last field) name `controller`.
Result<std::vector<std::string_view>> FirstWithController(std::string_view text,
                                                          std::string_view controller,
                                                          const std::string& path) {
  // An empty list means that no line matched; callers turn it into their own message. An error is
  // kept for a table that cannot be searched.
  Result<std::vector<std::string_view>> found = std::vector<std::string_view>{};
  ForEachLine(text, [&](std::string_view line) {
    // Checked as lines are reached, so an overlong line after the match does no harm, while one
    // before it fails the lookup.
    if (line.size() > kMaxLine) {
      found = Failf("reading {}: token too long", path);
      return false;
    }
    auto f = Fields(line);
    // Requiring five fields is what lets the callers read the root at index 3 and the mount point
    // at index 4 without checking. Returning true moves on to the next line.
    if (f.size() < 5 || !HasOption(f.back(), controller)) return true;
    found = std::move(f);
    return false;
  });
  return found;
}

}  // namespace

std::shared_ptr<const Mount> MountLib::Shared() {
  // Created on the first call, with thread-safe initialization; sharing it works because MountLib
  // has no state.
  static const std::shared_ptr<const Mount> kShared = std::make_shared<MountLib>();
  return kShared;
}

Result<std::vector<Info>> MountLib::GetMounts(const Filter& filter) const {
  auto all = ReadMountInfo("/proc/thread-self/mountinfo");
  // A read error and an unfiltered list are both handed back unchanged.
  if (!all || !filter) return all;
  std::vector<Info> kept;
  for (Info& i : *all) {
    // The filter sees the entry before it is moved from.
    if (filter(i)) kept.push_back(std::move(i));
  }
  return kept;
}

Result<std::vector<Info>> ParseMountInfo(std::string_view text, std::string_view source) {
  std::vector<Info> out;
  Result<> ok;
  ForEachLine(text, [&](std::string_view line) {
    auto f = Fields(line);
    if (f.empty()) return true;
    // id parent major:minor root mount-point options [optional fields...] - type source super
    size_t dash = 6;
    while (dash < f.size() && f[dash] != "-") ++dash;
    Info i;
    const size_t colon = f.size() < 3 ? std::string_view::npos : f[2].find(':');
    // The field count is tested before any field is read. In "36 25 8:1 / /data rw shared:1 - ext4
    // /dev/sda1 rw" the dash is field 7 of 11, so type and source are at 8 and 9. Without a dash
    // the search ends at f.size(), and dash + 3 exceeds the count, so the line is refused.
    if (f.size() < 6 || dash + 3 > f.size() || colon == std::string_view::npos ||
        !ParseNumber(f[0], i.id) || !ParseNumber(f[1], i.parent) ||
        !ParseNumber(f[2].substr(0, colon), i.major) ||
        !ParseNumber(f[2].substr(colon + 1), i.minor)) {
      // The callback can only stop the walk, so the error is kept outside it; after the walk it
      // replaces the entries parsed so far.
      ok = Failf("parsing {}: bad mountinfo line: {}", source, line);
      return false;
    }
    i.root = Unescape(f[3]);
    i.mount_point = Unescape(f[4]);
    i.options = std::string(f[5]);
    // The number of optional fields varies and may be zero; then the dash is field 6 and the text
    // stays empty.
    for (size_t k = 6; k < dash; ++k) {
      if (!i.optional_fields.empty()) i.optional_fields += ' ';
      i.optional_fields += f[k];
    }
    i.fs_type = Unescape(f[dash + 1]);
    i.source = Unescape(f[dash + 2]);
    // Super options may be missing, in which case the text stays empty and the line still counts
    // as valid.
    if (dash + 3 < f.size()) i.super_options = std::string(f[dash + 3]);
    out.push_back(std::move(i));
    return true;
  });
  if (!ok) return Fail(ok.error());
  return out;
}

Result<std::vector<Info>> ReadMountInfo(std::string_view path) {
  const std::string p(path);
  auto text = ReadTable(p, "ReadMountInfo");
  if (!text) return Fail(text.error());
  return ParseMountInfo(*text, p);
}

Result<std::string> FindCgroupMountpoint(std::string_view procfs, std::string_view controller) {
  const std::string path = paths::Join(procfs, "self", "mountinfo");
  auto text = ReadTable(path, "FindCgroupMountpoint");
  if (!text) return Fail(text.error());
  auto f = FirstWithController(*text, controller, path);
  if (!f) return Fail(f.error());
  if (f->empty()) return Failf("cgroup {{{}}} mountpoint not found", controller);
  // Copies the field, since the view points into `text`, which ends with this function.
  return std::string((*f)[4]);
}

Result<std::string> FindControllerMountpoint(std::string_view controller, std::string_view pid,
                                             std::string_view procfs) {
  const std::string path = paths::Join(procfs, pid, "mountinfo");
  auto text = ReadTable(path, "FindControllerMountpoint");
  if (!text) return Fail(text.error());
  auto f = FirstWithController(*text, controller, path);
  if (!f) return Fail(f.error());
  if (f->empty()) {
    return Failf("can't find mountpoint for controller {{{}}} for container pid {{{}}}", controller,
                 pid);
  }
  // Replacing the last folder with the controller's own name turns a joint mount such as
  // "cpu,cpuacct" into the path for "cpu" alone. The path is only put together here; nothing
  // checks that it exists.
  return paths::Join(paths::Dir((*f)[4]), controller, (*f)[3]);
}

}  // namespace zelk::plugins::docker::collector::mount

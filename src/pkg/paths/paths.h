// Lexical path handling and sorted directory walks. Paths are texts with "/" as the separator;
// nothing here touches the file system except Abs, ReadDir, Lstat and Walk.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/errors/errors.h"

namespace zelk::pkg::paths {

// The shortest path naming the same file by lexical processing alone: repeated separators become
// one, "." elements go, ".." elements remove the element before them (a ".." at the start of a
// rooted path is dropped), the trailing separator goes. The empty path gives ".".
std::string Clean(std::string_view path);

// The non-empty elements joined by "/" and cleaned; "" when every element is empty.
std::string Join(std::initializer_list<std::string_view> elems);
std::string Join(const std::vector<std::string>& elems);
template <typename... T>
std::string Join(const T&... elems) {
  return Join({std::string_view(elems)...});
}

// The last element, trailing separators removed first: Base("a/b/") is "b", Base("/") is "/",
// Base("") is ".".
std::string Base(std::string_view path);
// Everything but the last element, cleaned: Dir("a/b") is "a", Dir("a") is ".", Dir("/a") is "/".
std::string Dir(std::string_view path);
// The extension of the last element: the suffix from its last "." (".gz" of "a.tar.gz"), or "".
std::string Ext(std::string_view path);
bool IsAbs(std::string_view path);
// Splits right after the last separator: {"a/b/", "c"} for "a/b/c"; dir + file == path.
std::pair<std::string, std::string> Split(std::string_view path);

// An absolute form of `path`: cleaned when absolute, else joined to the current directory.
Result<std::string> Abs(std::string_view path);

// A relative path that, joined to `base`, names `target` lexically. Fails with
// "Rel: can't make <target> relative to <base>" when one is absolute and the other is not, or
// when `base` climbs out with ".." in a way that cannot be undone.
Result<std::string> Rel(std::string_view base, std::string_view target);

// What Lstat tells about a file (symbolic links are not followed).
struct FileInfo {
  std::string name;  // the last element of the path
  int64_t size = 0;
  mode_t mode = 0;  // the st_mode bits
  std::chrono::system_clock::time_point modified;

  bool IsDir() const;
  bool IsRegular() const;
  bool IsSymlink() const;
};

// Errors read "lstat <path>: <reason>", "open <path>: <reason>" with the reason in lower case
// ("no such file or directory").
Result<FileInfo> Lstat(std::string_view path);

struct DirEntry {
  std::string name;
  mode_t type = 0;  // the file type bits of st_mode (S_IFDIR, S_IFREG, ...), 0 when unknown

  bool IsDir() const;
};

// The entries of a folder without "." and "..", sorted by name in byte order.
Result<std::vector<DirEntry>> ReadDir(std::string_view dir);

// Returned by a walk callback: kSkipDir on a folder skips its contents (on a file, the rest of
// the folder it is in); kSkipAll ends the walk. Neither is reported as a failure by Walk.
const Error& SkipDir();
const Error& SkipAll();

// Called for every path Walk visits. `info` is null and `err` set when the path could not be
// read with Lstat; for a folder whose entries cannot be read, it is called with `info` set and
// `err` set, and the walk does not enter it. Returning an error other than SkipDir or SkipAll
// ends the walk with that error.
using WalkFunc =
    std::function<Result<>(const std::string& path, const FileInfo* info, const Error* err)>;

// Visits `root` and everything below it in lexical order, the folder before its contents. Paths
// are Join(folder, name); symbolic links are reported, not followed.
Result<> Walk(std::string_view root, const WalkFunc& fn);

// The error text of a failed system call on a path: "<op> <path>: <reason>".
Error PathError(std::string_view op, std::string_view path, int errnum);

}  // namespace zelk::pkg::paths

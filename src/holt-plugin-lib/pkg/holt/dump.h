// The configuration dump: the last configuration result whose processing reported a change, kept
// in the storage folder so that a restarted component replays it before its first sync.
//
// One file, "configuration.dump.<format>", holds one record {SyncResult: <result>} in one of three
// layouts:
//   "yaml"  keys in lower case, a payload as a list of its byte values;
//   "json"  one line of keys with their capitals, a payload in standard Base64, then a newline:
//           {"SyncResult":{"Revision":7,"RevisionHashSHA256":"h","IsFull":true,"Records":[...]}}
//   "gob"   a tagged binary layout of ours (below), read only by this library.
//
// The binary layout: the magic "ZHCD", the layout version 1, then tagged fields until the end tag
// 0. Integers are varints (signed ones zig-zagged), texts and bytes a varint length and the bytes.
//   1 Revision, 2 RevisionHashSHA256, 3 IsFull (one byte 0 or 1), 4 Records (a varint count, then
//   per record the fields 1 Key, 2 Type, 3 Payload, 4 Revision and the end tag 0).
// A field may appear once at most; an unknown tag, a short file or bytes after the end are errors.
#pragma once

#include <string>
#include <string_view>

#include "holt-plugin-lib/pkg/holt/records.h"
#include "pkg/errors/errors.h"

namespace zelk::holt_plugin_lib::pkg::holt {

inline constexpr std::string_view kDumpFormatYAML = "yaml";
inline constexpr std::string_view kDumpFormatJSON = "json";
inline constexpr std::string_view kDumpFormatGob = "gob";

// "configuration.dump.<format>".
std::string DumpFileName(std::string_view format);

// The dump text of `result` in `format`; "unsupported configuration dump format: <format>" for a
// format other than the three.
Result<std::string> EncodeDump(std::string_view format, const SyncConfigurationResult& result);

// The result held by a dump text in `format`.
Result<SyncConfigurationResult> DecodeDump(std::string_view format, std::string_view data);

}  // namespace zelk::holt_plugin_lib::pkg::holt

/*
 * Produces package fixtures as bytes in memory. TarBuilder collects entries and writes nothing
 * until Build, which lays out each ustar header by hand so that type bytes, names and link targets
 * go out exactly as given. Compress then passes such bytes through libarchive, and WriteFile puts
 * them on disk. Failures print a message and abort, so callers have no errors to handle.
 */
#include "testing/aci/package.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fmt/core.h>

namespace zelk::testing::aci {
namespace {

// Being noreturn, it lets callers carry on below a failed check without a return path. The length
// is passed to the format because a string_view need not end in NUL.
[[noreturn]] void Die(std::string_view what) {
  std::fprintf(stderr, "testing/aci: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

// Zero-pads to the full width, so 0644 in a field of 8 becomes "0000644" and a NUL. `v` must fit
// in width-1 octal digits.
void PutOctal(char* field, size_t width, unsigned long long v) {
  // width-1 digits and a terminating NUL, as ustar writers do.
  std::string digits = fmt::format("{:0{}o}", v, width - 1);
  std::memcpy(field, digits.data(), width - 1);
  field[width - 1] = '\0';
}

// Writes no terminator and relies on the caller's zeroed header to pad shorter text. Text that
// fills the field exactly is allowed.
void PutText(char* field, size_t width, std::string_view s) {
  if (s.size() > width) Die(fmt::format("name too long for a ustar header: {}", s));
  std::memcpy(field, s.data(), s.size());
}

}  // namespace

TarBuilder& TarBuilder::File(std::string name, std::string content, unsigned mode) {
  return Entry('0', std::move(name), std::move(content), "", mode);
}
TarBuilder& TarBuilder::Dir(std::string name) { return Entry('5', std::move(name), "", "", 0755); }
TarBuilder& TarBuilder::Symlink(std::string name, std::string target) {
  return Entry('2', std::move(name), "", std::move(target), 0777);
}
TarBuilder& TarBuilder::Hardlink(std::string name, std::string target) {
  return Entry('1', std::move(name), "", std::move(target), 0644);
}
// Takes any combination unchecked, duplicates included; name and link lengths are only tested in
// Build.
TarBuilder& TarBuilder::Entry(char type, std::string name, std::string content, std::string link,
                              unsigned mode) {
  items_.push_back({type, std::move(name), std::move(content), std::move(link), mode});
  return *this;
}

// Leaves the items alone, so it can be called again after adding more. The fixed modification time
// makes equal items give equal bytes.
std::string TarBuilder::Build() const {
  std::string out;
  for (const Item& it : items_) {
    // Zeroed for each entry, which supplies the padding of the text fields and leaves the ustar
    // prefix empty. Names are therefore limited to the 100 bytes of the name field.
    char h[512] = {};
    PutText(h, 100, it.name);
    PutOctal(h + 100, 8, it.mode);
    PutOctal(h + 108, 8, 0);
    PutOctal(h + 116, 8, 0);
    PutOctal(h + 124, 12, it.content.size());
    PutOctal(h + 136, 12, 1700000000);
    // The checksum is defined over the header with its own field read as eight spaces, so these
    // must be in place before the sum is taken.
    std::memset(h + 148, ' ', 8);
    h[156] = it.type;
    PutText(h + 157, 100, it.link);
    // The literal is split because \0 followed directly by 00 would be read as a single octal
    // escape.
    std::memcpy(h + 257,
                "ustar\0"
                "00",
                8);
    PutText(h + 265, 32, "root");
    PutText(h + 297, 32, "root");
    unsigned sum = 0;
    // Summed as unsigned char, so bytes from 0x80 up add rather than subtract. The largest sum,
    // 512 * 255 = 130560, is 377000 in octal and fits the six digits.
    for (unsigned char c : h) sum += c;
    std::string chk = fmt::format("{:06o}", sum);
    std::memcpy(h + 148, chk.data(), 6);
    h[154] = '\0';
    h[155] = ' ';
    out.append(h, sizeof h);
    out += it.content;
    // Pads the content to a whole block: 19 bytes get 493 more. The outer modulo makes it 0 for
    // empty content or an exact multiple of 512.
    out.append((512 - it.content.size() % 512) % 512, '\0');
  }
  out.append(1024, '\0');
  return out;
}

std::string Compress(std::string_view data, Compression compression) {
  if (compression == Compression::kNone) return std::string(data);
  struct archive* a = archive_write_new();
  // The raw format adds no container, so the output is just `data` compressed.
  archive_write_set_format_raw(a);
  switch (compression) {
    case Compression::kGzip:
      archive_write_add_filter_gzip(a);
      break;
    case Compression::kBzip2:
      archive_write_add_filter_bzip2(a);
      break;
    case Compression::kXz:
      archive_write_add_filter_xz(a);
      break;
    case Compression::kNone:
      break;
  }
  // Keeps the last block from being padded, so nothing follows the compressed stream.
  archive_write_set_bytes_in_last_block(a, 1);
  std::string out;
  // Captures nothing, since libarchive takes a plain function pointer; the output string arrives
  // through `ctx`.
  auto writer = [](struct archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, writer, nullptr) != ARCHIVE_OK) {
    Die(archive_error_string(a));
  }
  // The raw writer still wants one regular-file header before the data, but the pathname does not
  // reach the output.
  struct archive_entry* e = archive_entry_new();
  archive_entry_set_pathname(e, "data");
  archive_entry_set_filetype(e, AE_IFREG);
  archive_entry_set_size(e, static_cast<la_int64_t>(data.size()));
  if (archive_write_header(a, e) != ARCHIVE_OK) Die(archive_error_string(a));
  if (archive_write_data(a, data.data(), data.size()) != static_cast<la_ssize_t>(data.size())) {
    Die(archive_error_string(a));
  }
  archive_entry_free(e);
  // Closing flushes what the filter still holds into `out`, so the result is complete only after
  // this.
  if (archive_write_close(a) != ARCHIVE_OK) Die(archive_error_string(a));
  archive_write_free(a);
  return out;
}

// `name` and `exec` go into the JSON as they are, so they must not contain quotes or backslashes.
// The doubled braces are fmt's escape for single ones.
std::string Manifest(std::string_view name, std::string_view exec) {
  return fmt::format(
      R"({{"acKind":"ImageManifest","acVersion":"0.8.11","name":"{}",)"
      R"("labels":[{{"name":"version","value":"1.0.0"}},{{"name":"os","value":"linux"}}],)"
      R"("app":{{"exec":["{}","--flag"],"user":"0","group":"0"}}}})",
      name, exec);
}

// Returns the builder rather than bytes, so a test can add entries before Build. The plugin is
// stored with mode 0600, that is, without an execute bit.
TarBuilder StandardPackage(std::string_view plugin_content) {
  TarBuilder b;
  b.File("manifest", Manifest())
      .Dir("rootfs/")
      .Dir("rootfs/bin/")
      .File("rootfs/bin/plugin", std::string(plugin_content), 0600);
  return b;
}

void WriteFile(const std::string& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) Die(fmt::format("open {}: {}", path, std::strerror(errno)));
  size_t done = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) Die(fmt::format("write {}: {}", path, std::strerror(errno)));
    done += static_cast<size_t>(n);
  }
  ::close(fd);
}

}  // namespace zelk::testing::aci

#include <openssl/evp.h>
#include <sys/stat.h>

#include <cerrno>

#include "mgmt/rest/server/v2/shared.h"
#include "pkg/paths/paths.h"

namespace zelk::mgmt::rest::server::v2 {

std::unique_ptr<api::MultipartReader> NewPartReader(api::Request& r, std::string boundary,
                                                    int64_t max_bytes, int64_t max_parts) {
  return std::make_unique<api::MultipartReader>(
      [&r](char* buf, size_t n) { return r.ReadBody(buf, n); }, std::move(boundary),
      api::MultipartLimits{.max_part_bytes = max_bytes,
                           .max_header_bytes = 16 << 10,
                           .max_value_bytes = max_bytes,
                           .max_parts = max_parts});
}

Result<std::optional<UploadedPart>> NextUploadedPart(api::MultipartReader& mr, bool gunzip,
                                                     int64_t max_bytes) {
  auto part = mr.NextPart();
  if (!part) return std::unexpected(part.error());
  if (*part == nullptr) return std::optional<UploadedPart>();
  UploadedPart out{
      .form_name = (*part)->FormName(), .file_name = (*part)->FileName(), .content = {}};
  auto content = (*part)->ReadAll();
  if (!content) return std::unexpected(content.error());
  if (gunzip) {
    auto plain = Gunzip(*content, max_bytes);
    if (!plain) return std::unexpected(plain.error());
    out.content = std::move(*plain);
  } else {
    out.content = std::move(*content);
  }
  return std::optional<UploadedPart>(std::move(out));
}

core::CheckSum Sha256(std::string_view data) {
  core::CheckSum out{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

Result<void> FileMayExist(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 || errno != ENOENT) return {};
  return std::unexpected(pkg::paths::PathError("stat", path, ENOENT));
}

}  // namespace zelk::mgmt::rest::server::v2

#include "pkg/httpget/httpget.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

namespace zelk::pkg::httpget {

namespace {

struct Body {
  std::string data;
  size_t max_bytes = 0;
  bool too_large = false;
};

size_t WriteBody(char* ptr, size_t size, size_t nmemb, void* userdata) {
  auto* body = static_cast<Body*>(userdata);
  const size_t n = size * nmemb;
  if (body->data.size() + n > body->max_bytes) {
    body->too_large = true;
    return 0;  // ends the transfer
  }
  body->data.append(ptr, n);
  return n;
}

}  // namespace

std::expected<Response, Failure> Get(const std::string& url, std::chrono::nanoseconds timeout,
                                     size_t max_bytes) {
  static std::once_flag global_init;
  std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (!curl) return std::unexpected(Failure{FailureKind::kNoHandle, ""});
  Body body;
  body.max_bytes = max_bytes;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = std::max<long>(
      1, static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count()));
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);

  if (body.too_large) return std::unexpected(Failure{FailureKind::kTooLarge, ""});
  if (code != CURLE_OK) {
    return std::unexpected(
        Failure{FailureKind::kTransfer, errbuf[0] != 0 ? errbuf : curl_easy_strerror(code)});
  }
  return Response{.status = status, .body = std::move(body.data)};
}

}  // namespace zelk::pkg::httpget

#include "plugins/zelk-plugin-collector-haproxy/v15/haproxy/client/client.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace zelk::plugins::haproxy::client {
namespace {

class stringStream final : public Stream {
 public:
  explicit stringStream(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  void Close() override {}

 private:
  std::string body_;
  size_t pos_ = 0;
};

const re2::RE2& NamespaceUnsafe() {
  static const re2::RE2* pattern = [] {
    auto* p = new re2::RE2(R"re([()<>\[\] !@#$%^&*=;"'/:?]+)re");
    if (!p->ok()) std::abort();
    return p;
  }();
  return *pattern;
}

}  // namespace

std::unique_ptr<Stream> StringStream(std::string body) {
  return std::make_unique<stringStream>(std::move(body));
}

std::string Config::SafeEndpoint() const {
  pkg::netutil::Url u = Endpoint;
  u.user.reset();
  return u.String();
}

std::string Config::SafeEndpointForNamespace() const {
  std::string out = SafeEndpoint();
  re2::RE2::GlobalReplace(&out, NamespaceUnsafe(), "_");
  return out;
}

}  // namespace zelk::plugins::haproxy::client

#include "plugins/zelk-plugin-collector-haproxy/haproxy/client/client.h"

#include <utility>

namespace zelk::plugins::haproxy::haproxy::client {
namespace {

class memoryStream final : public Stream {
 public:
  explicit memoryStream(std::string_view page) : rest_(page) {}
  explicit memoryStream(std::string owned) : owned_(std::move(owned)), rest_(owned_) {}

  Result<size_t> Read(char* buf, size_t n) override {
    const std::string_view part = rest_.substr(0, n);
    part.copy(buf, part.size());
    rest_.remove_prefix(part.size());
    return part.size();
  }
  void Close() override { rest_ = {}; }

 private:
  const std::string owned_;
  std::string_view rest_;
};

}  // namespace

std::unique_ptr<Stream> MemoryStream(std::string_view page) {
  return std::make_unique<memoryStream>(page);
}

std::unique_ptr<Stream> MemoryStream(std::string owned) {
  return std::make_unique<memoryStream>(std::move(owned));
}

std::string Config::SafeEndpoint() const {
  pkg::netutil::Url without_user = Endpoint;
  without_user.user.reset();
  return without_user.String();
}

std::string Config::ClientKey() const {
  // The URL text cannot hold a NUL, so the time-out after one never runs into it.
  std::string key = Endpoint.String();
  key += '\0';
  key += std::to_string(Timeout.count());
  return key;
}

}  // namespace zelk::plugins::haproxy::haproxy::client

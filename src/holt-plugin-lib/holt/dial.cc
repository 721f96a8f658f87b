#include <grpc/compression.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>
#include <utility>

#include "holt-plugin-lib/holt/holt.h"
#include "holt-plugin-lib/pkg/credentials/credentials.h"

namespace zelk::holt_plugin_lib::holt {

DialOption WithTransportCredentials(std::shared_ptr<::grpc::ChannelCredentials> creds) {
  return [creds = std::move(creds)](DialSettings& s) { s.credentials = creds; };
}

DialOption WithMaxCallSendMsgSize(int bytes) {
  return [bytes](DialSettings& s) { s.max_send_message_size = bytes; };
}

DialOption WithMaxCallRecvMsgSize(int bytes) {
  return [bytes](DialSettings& s) { s.max_receive_message_size = bytes; };
}

DialOption WithChannelArguments(std::function<void(::grpc::ChannelArguments&)> apply) {
  return [apply = std::move(apply)](DialSettings& s) { s.arguments.push_back(apply); };
}

Result<std::shared_ptr<::grpc::ChannelCredentials>> TransportCredentials(
    std::string_view ca, std::string_view client_cert, std::string_view client_key) {
  return pkg::credentials::Transport(ca, client_cert, client_key);
}

Result<std::shared_ptr<::grpc::Channel>> DialContext(const ::zelk::pkg::sync::Context& /*ctx*/,
                                                     std::string_view target,
                                                     std::vector<DialOption> options,
                                                     std::string_view ca,
                                                     std::string_view client_cert,
                                                     std::string_view client_key) {
  auto creds = TransportCredentials(ca, client_cert, client_key);
  if (!creds) return Unexpected(creds.error());
  // Ours come last, so they win over the caller's credentials and send limit.
  options.push_back(WithTransportCredentials(*creds));
  options.push_back(WithMaxCallSendMsgSize(kMaxSendMessageSize));
  options.push_back([](DialSettings& s) { s.gzip = true; });
  DialSettings settings;
  for (const auto& o : options) o(settings);

  if (target.empty()) return Fail("dial: empty target");
  ::grpc::ChannelArguments args;
  for (const auto& apply : settings.arguments) apply(args);
  if (settings.max_send_message_size) args.SetMaxSendMessageSize(*settings.max_send_message_size);
  if (settings.max_receive_message_size) {
    args.SetMaxReceiveMessageSize(*settings.max_receive_message_size);
  }
  if (settings.gzip) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  // Lazy: nothing is contacted until the first call.
  auto conn = ::grpc::CreateCustomChannel(std::string(target), settings.credentials, args);
  if (conn == nullptr) return Failf("dial {}: cannot create the connection", target);
  return conn;
}

}  // namespace zelk::holt_plugin_lib::holt

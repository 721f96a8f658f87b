// The holt client package: DialContext opens the connection to the local holt service with mutual
// TLS and the call defaults every such connection uses, and Client turns each method of the
// PluginsService into one operation on plain records and jex messages.
//
//   auto conn = holt::DialContext(ctx, "127.0.0.1:" + std::to_string(port),
//                                 {holt::WithMaxCallRecvMsgSize(max),
//                                 holt::WithMaxCallSendMsgSize(max)}, certs.CaPublic,
//                                 certs.ClientPublic, certs.ClientPrivate);
//   if (!conn) return Unexpected(conn.error());
//   auto client = holt::NewClient(*conn);
//   auto result = client->SyncConfiguration(ctx, held_revision);
//
// The dial is lazy: an unreachable service shows as the failure of the first calls. Its defaults
// (the transport credentials, a send limit of 1 GiB and gzip for every request) come after the
// caller's options and win over them; a receive limit the caller sets stays in force.
//
// A Client has no state besides the connection, which it does not own and never closes; it may be
// used from several threads at once. Every operation is bounded by the caller's context. Errors of
// the RPC framework and of the service come back unchanged ("rpc error: code = ... desc = ...");
// no operation logs, retries or waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "jex/jex.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace grpc {
class Channel;
class ChannelArguments;
class ChannelCredentials;
}  // namespace grpc

namespace zelk::holt_plugin_lib::holt {

// Response header metadata of SyncConfiguration.
inline constexpr char kHeaderConfigRevision[] = "qv-vornclient-plugin-config-revision";
inline constexpr char kHeaderConfigRevisionHash[] = "qv-vornclient-plugin-config-revision-hash";
inline constexpr char kHeaderConfigFull[] = "qv-vornclient-plugin-config-full";

// The send limit DialContext puts on every connection: 1 GiB.
inline constexpr int kMaxSendMessageSize = 1 << 30;

struct Setting {
  std::string Key;    // "key"
  std::string Value;  // "value"
};

struct ArraySetting {
  std::string Key;                 // "key"
  std::vector<std::string> Value;  // "value"
};

// The service's settings. The list of single settings is serialized as "settings" (a member of a
// C++ record cannot carry the record's own name, hence SettingsList).
struct Settings {
  std::vector<std::shared_ptr<Setting>> SettingsList;        // "settings"
  std::vector<std::shared_ptr<ArraySetting>> ArraySettings;  // "array_settings"
};

struct ConfigurationRecord {
  std::string Key;
  std::string Type;
  std::string Payload;  // bytes
  int64_t Revision = 0;
};

struct SyncConfigurationResult {
  int64_t Revision = 0;
  std::string RevisionHashSHA256;
  bool IsFull = false;
  std::vector<ConfigurationRecord> Records;
};

// Endpoints and credentials of the observability service; each field is left out of JSON when
// empty.
struct KETParams {
  std::string KETBaseURL;    // "ket_base_url"
  std::string KETHOLTURL;    // "ket_holt_url"
  std::string KETOTELURL;    // "ket_otel_url"
  std::string AccessToken;   // "access_token"
  std::string IDToken;       // "id_token"
  std::string HOLTClientID;  // "holt_client_id"
};

// JSON texts of the records, with the keys above. (ConfigurationRecord and
// SyncConfigurationResult use their field names, the payload in Base64.)
std::string MarshalJSON(const Settings& s);
std::string MarshalJSON(const KETParams& p);
std::string MarshalJSON(const ConfigurationRecord& r);
std::string MarshalJSON(const SyncConfigurationResult& r);

// Called for every message of the GetMessages stream, on the calling thread.
using MessageHandler =
    std::function<void(const ::zelk::pkg::sync::Context& ctx, jex::JexMessage message)>;

// The operations on the holt service, in the order of the service's operation table.
class Client {
 public:
  virtual ~Client() = default;

  virtual Result<std::string> GetAccessToken(const ::zelk::pkg::sync::Context& ctx) = 0;
  virtual Result<std::string> GetIDToken(const ::zelk::pkg::sync::Context& ctx) = 0;
  // Reads the message stream until the service ends it (no error) or it fails; each message goes
  // to `handler`, and the next one is read only once the handler returned.
  virtual Result<> GetMessages(const ::zelk::pkg::sync::Context& ctx, MessageHandler handler) = 0;
  virtual Result<std::shared_ptr<KETParams>> GetKETParams(
      const ::zelk::pkg::sync::Context& ctx) = 0;
  // The first response of the settings stream; a stream without any ends in the error "EOF".
  virtual Result<std::shared_ptr<Settings>> GetSettings(const ::zelk::pkg::sync::Context& ctx) = 0;
  virtual Result<std::string> GetHoltClientID(const ::zelk::pkg::sync::Context& ctx) = 0;
  virtual Result<> SendMessage(const ::zelk::pkg::sync::Context& ctx,
                               const jex::JexMessage& message) = 0;
  // The records after `revision` (the revision the caller holds) and the revision they make up,
  // from the stream's header metadata: "missing qv-vornclient-plugin-config-revision header",
  // "invalid qv-vornclient-plugin-config-revision header", "missing
  // qv-vornclient-plugin-config-revision-hash header". An error comes with no records.
  virtual Result<SyncConfigurationResult> SyncConfiguration(const ::zelk::pkg::sync::Context& ctx,
                                                            int64_t revision) = 0;
};

// A Client over `conn`, which the caller keeps open and closes.
std::shared_ptr<Client> NewClient(std::shared_ptr<::grpc::Channel> conn);

// What a dial is made of; the options below fill it in, in order.
struct DialSettings {
  std::shared_ptr<::grpc::ChannelCredentials> credentials;
  std::optional<int> max_send_message_size;
  std::optional<int> max_receive_message_size;
  bool gzip = false;
  // Further channel arguments, applied in order before the settings above.
  std::vector<std::function<void(::grpc::ChannelArguments&)>> arguments;
};
using DialOption = std::function<void(DialSettings&)>;

DialOption WithTransportCredentials(std::shared_ptr<::grpc::ChannelCredentials> creds);
DialOption WithMaxCallSendMsgSize(int bytes);
DialOption WithMaxCallRecvMsgSize(int bytes);
DialOption WithChannelArguments(std::function<void(::grpc::ChannelArguments&)> apply);

// The mutual-TLS credentials DialContext uses (the credentials package's Transport).
Result<std::shared_ptr<::grpc::ChannelCredentials>> TransportCredentials(
    std::string_view ca, std::string_view client_cert, std::string_view client_key);

// Opens a lazy connection to `target` ("host:port") with the caller's `options` followed by the
// transport credentials of the three PEM texts, a send limit of 1 GiB and gzip. Fails, dialling
// nothing, when the credentials cannot be built; `ctx` is not waited on.
Result<std::shared_ptr<::grpc::Channel>> DialContext(
    const ::zelk::pkg::sync::Context& ctx, std::string_view target, std::vector<DialOption> options,
    std::string_view ca, std::string_view client_cert, std::string_view client_key);

}  // namespace zelk::holt_plugin_lib::holt

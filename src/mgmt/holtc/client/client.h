// holtc's connection to the local holt service: the TLS material the starting process writes to
// the daemon's standard input, the mutual-TLS dial, and the few service operations the manager
// and the template renderer need.
//
//   std::shared_ptr<Client> c = NewClient(cfg);        // no I/O
//   if (auto r = c->Connect(module_ctx); !r) ...        // "failed to read cert credentials: ..."
//   auto records = c->SyncConfiguration(ctx, revision);
//   auto queue = c->GetMessages(ctx);                   // closed when the stream ends
//   while (auto msg = queue->Recv()) ...
//
// The connection lives until the context given to Connect ends (or the client goes), and then
// every operation but Endpoint and Certs gives "gRPC client not connected" again. Standard input
// is read once per process: a second Connect on the same input (the daemon's rerun after SIGHUP)
// reuses the record read the first time. Every operation may be called from any thread; the
// client joins its reader and closer threads when it is destroyed.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "holt-plugin-lib/pkg/credentials/credentials.h"
#include "jex/jex.h"
#include "mgmt/holtc/config/config.h"
#include "pkg/errors/errors.h"
#include "pkg/sync/channel.h"
#include "pkg/sync/context.h"

namespace zelk::mgmt::holtc::client {

using CertificateData = ::zelk::holt_plugin_lib::pkg::credentials::CertificateData;

struct ConfigurationRecord {
  std::string Key;
  std::string Type;
  int64_t Revision = 0;
  std::string Payload;  // bytes
  // Left empty here; the manager does not read it.
  ::zelk::pkg::sync::Context Ctx;
};

struct ConfigurationRecords {
  // The service marked the sync result as the full configuration.
  bool ShouldCleanUpZelk = false;
  std::vector<ConfigurationRecord> Records;  // in the order the service sent them
};

// "gRPC client not connected": one shared value; test with err.Is(ErrNotConnected()).
const Error& ErrNotConnected();

// The plugin id and instance id holtc gives the holt plugin library, and its message limit.
inline constexpr char kPluginID[] = "zelk-plugin";
inline constexpr char kInstanceID[] = "zelk-instance";
inline constexpr int64_t kMaxGRPCMessageSize = int64_t{1} << 30;
// The time limit of SendMessage and of the token calls.
inline constexpr std::chrono::seconds kCallTimeout{5};

class Client {
 public:
  virtual ~Client() = default;

  virtual Result<> Connect(const ::zelk::pkg::sync::Context& ctx) = 0;
  // The records after `revision`; an empty result (not full) when the service sent none.
  virtual Result<ConfigurationRecords> SyncConfiguration(const ::zelk::pkg::sync::Context& ctx,
                                                         int64_t revision) = 0;
  // Opens one message stream; each message is handed over on the returned queue (no buffer), which
  // is closed when the stream ends for whatever reason.
  virtual Result<::zelk::pkg::sync::Channel<jex::JexMessage>> GetMessages(
      const ::zelk::pkg::sync::Context& ctx) = 0;
  virtual Result<> SendMessage(const jex::JexMessage& message) = 0;
  // The service's access token and ID token; an empty text with the error on failure.
  virtual Result<std::string> GetKETKEN() = 0;
  virtual Result<std::string> GetJWT() = 0;
  // "<host>:<port>".
  virtual std::string Endpoint() const = 0;
  // The three PEM texts read by Connect, each in standard Base64 with "=" fill.
  virtual CertificateData Certs() const = 0;
};

// Where Connect reads the certificate record, and for how long it waits.
struct Options {
  int certs_fd = 0;  // standard input
  std::chrono::nanoseconds receive_timeout =
      ::zelk::holt_plugin_lib::pkg::credentials::kReceiveTimeout;
};

std::shared_ptr<Client> NewClient(config::Config cfg, Options options = {});

// The certificate record of the input `fd` refers to, read with Receive the first time it is asked
// for in this process and remembered after a success; the same input (the same open pipe or file)
// gives the same record again without reading. A failure is not remembered.
Result<CertificateData> ReceiveOnce(int fd, std::chrono::nanoseconds timeout);

}  // namespace zelk::mgmt::holtc::client

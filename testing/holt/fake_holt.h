// A fake holt agent-management service for tests: the PluginsService over gRPC with mutual TLS on
// a loopback port it chose, answering from scripts and recording what components send.
//
//   auto certs = certs::Certs::Make({.key_type = certs::KeyType::kRsaPkcs1});
//   auto fake = holt::FakeHolt::Start(*certs);
//   (*fake)->SetSync(holt::SyncScript::Full(7, "h", {{"k", "task", "abc", 7}}));
//   (*fake)->Deliver(holt::MakeMessage({{"qv-jex-content-type", {"sync-configuration"}}}));
//   ... start the component with (*fake)->port() ...
//   ASSERT_TRUE((*fake)->WaitFor([&] { return (*fake)->SyncRevisions().size() >= 2; }, 10s));
//
// Components are told apart by their client certificate: the common name is the component id and
// the organizational unit the instance id (certs::Certs::MakeClient("a", "/OU=1/CN=a")). A message
// sent with "qv-jex-message-destination-plugin-id" (and "-instance-id") is relayed to the
// GetMessages stream of that component, with the sender's ids added as "qv-vornclient-plugin-id"
// and "qv-vornclient-plugin-instance-id"; every sent message is recorded. Messages for a
// component without an open stream wait until it opens one.
//
// Stop ends every open stream and closes the port; Restart listens on the same port again with
// the same scripts and records. Every method is safe to call from any thread.
#pragma once

#include <grpcpp/support/status.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "holt-api-public/holt-client/grpc/plugins.pb.h"
#include "pkg/errors/errors.h"
#include "testing/certs/certs.h"

namespace grpc {
class Server;
}

namespace zelk::testing::holt {

namespace plugins = ::quorvel::holtclient::plugins;

// The ids the fake sees for a client certificate.
struct Identity {
  std::string component;  // common name
  std::string instance;   // organizational unit, empty when absent
  friend bool operator==(const Identity&, const Identity&) = default;
};

struct Record {
  std::string key;
  std::string type;
  std::string payload;
  int64_t revision = 0;
};

// What every later SyncConfiguration call answers: the header metadata (in order; a key may
// repeat), the records, then the status.
struct SyncScript {
  std::vector<std::pair<std::string, std::string>> metadata;
  std::vector<Record> records;
  grpc::Status status = grpc::Status::OK;

  // The three headers of a full record set ("qv-vornclient-plugin-config-full" = "true").
  static SyncScript Full(int64_t revision, std::string hash, std::vector<Record> records);
  // Revision and hash only: a partial set.
  static SyncScript Partial(int64_t revision, std::string hash, std::vector<Record> records);
};

struct Tokens {
  std::string access_token;
  std::string id_token;
  std::string holt_client_id;
};

struct SentMessage {
  Identity sender;
  plugins::Message message;  // as the component sent it
  bool relayed = false;      // handed on to a destination component
};

struct Call {
  std::string method;  // "SendMessage", "GetMessages", ...
  Identity peer;
  std::multimap<std::string, std::string> metadata;  // the client's request metadata
};

// Builds a Message from headers and a payload.
plugins::Message MakeMessage(
    const std::vector<std::pair<std::string, std::vector<std::string>>>& headers,
    std::string payload = {});

// The JSON record a component reads on standard input: {"CaPublic":..,"ClientPublic":..,
// "ClientPrivate":..} with the PEM texts of the CA of `certs` and of `client`. Empty when a file
// cannot be read.
std::string CertificateDataJSON(const certs::Certs& certs, const certs::Pair& client);

class FakeHoltService;

class FakeHolt {
 public:
  struct Options {
    std::string ca_pem;           // clients must present a certificate this CA signed
    std::string server_cert_pem;  // for 127.0.0.1
    std::string server_key_pem;
    int port = 0;  // 0: a free port the kernel picks
  };

  static Result<std::unique_ptr<FakeHolt>> Start(Options options);
  // With the CA and server pair of `certs`.
  static Result<std::unique_ptr<FakeHolt>> Start(const certs::Certs& certs, int port = 0);

  FakeHolt(const FakeHolt&) = delete;
  FakeHolt& operator=(const FakeHolt&) = delete;
  ~FakeHolt();

  int port() const { return port_; }
  std::string target() const { return "127.0.0.1:" + std::to_string(port_); }

  // Ends every open stream and closes the port; the scripts and records stay.
  void Stop();
  // Listens on the same port again.
  Result<void> Restart();
  bool running() const;

  // Scripts.
  void SetSync(SyncScript script);
  // The GetSettings stream: these responses, then `status`.
  void SetSettings(std::vector<plugins::GetSettingsResponse> responses,
                   grpc::Status status = grpc::Status::OK);
  void SetTokens(Tokens tokens);
  void SetKetParams(plugins::GetKetParamsResponse params);
  // Makes a method ("SendMessage", "GetMessages", ...) fail with `status` until cleared with OK.
  void SetStatus(const std::string& method, grpc::Status status);

  // Hands `message` to every open GetMessages stream, or to the next one to open.
  void Deliver(const plugins::Message& message);
  // Hands `message` to the streams of one component, or to its next one.
  void DeliverTo(const Identity& to, const plugins::Message& message);
  // While held, relayed messages are recorded but kept back; releasing hands them on in the
  // order they came (a late answer without a slow component).
  void HoldRelays(bool hold);
  // Ends the open GetMessages streams with OK (the components see the stream end).
  void EndMessageStreams();

  // Records. With recording off (for benchmarks) only the counts below grow.
  void SetRecording(bool record);
  int64_t SentCount() const;
  std::vector<SentMessage> Sent() const;
  std::vector<int64_t> SyncRevisions() const;  // the revision of every SyncConfiguration call
  std::vector<Call> Calls() const;
  std::vector<Identity> OpenStreams() const;  // the peers of the open GetMessages streams
  int SettingsCalls() const;

  // Waits until `condition` holds, checking it after every change of the fake and at least every
  // 50 ms; false when `timeout` passed first.
  bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) const;

  struct State;

 private:
  explicit FakeHolt(Options options);
  Result<void> Listen();

  Options options_;
  int port_ = 0;
  std::shared_ptr<State> state_;
  mutable std::mutex lifecycle_mu_;  // guards server_ and service_
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<FakeHoltService> service_;
};

}  // namespace zelk::testing::holt

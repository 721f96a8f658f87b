// The gRPC client of the tol-logs-pellax-events publisher: one TLS connection per task to the
// pellax events service, over which every unit goes out as a request of one event.
//
//   auto c = NewClient("events.example:443", token, 10s, log);
//   if (!c) return Unexpected(c.error());           // no trusted roots readable
//   if (auto r = (*c)->Send(unit); !r) ...          // call error, or "could not send events ..."
//   (*c)->Close();
//
// TLS 1.2 at least, the server checked against the endpoint's host name and the system's roots
// as OpenSSL's default paths give them (SSL_CERT_FILE and SSL_CERT_DIR honoured). Each call
// carries the token as "authorization: Basic <base64 of the token>"; those credentials are
// attached only to a secure transport, so the token never goes out in the clear. Send may run
// on several threads at once; the dial does not wait for the connection to come up.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "plugins/zelk-plugin-logs/batchprocessor/batchprocessor.h"

class EnhancedLogEvent;
class EnhancedLogEventsRequest;

namespace zelk::plugins::logs::pellax {

// The metadata tags an event carries apart, in the order they are written.
inline constexpr std::string_view kMetadataTags[] = {"__nodeIdentifier", "__caption", "__site",
                                                     "__vendor", "__machineType"};

// "Basic " and the padded standard base64 of the token alone.
std::string BasicAuthValue(std::string_view token);

// The PEM text of the trusted roots: the certificates of OpenSSL's default file (SSL_CERT_FILE
// when set), else of the PEM files in its default folder (SSL_CERT_DIR when set). Fails when
// neither holds a certificate.
Result<std::string> SystemRootsPEM();

// The event of one unit. Metadata that is not valid UTF-8 is logged on `logger` ("Could not
// create metadata value for key") and left out.
void BuildEvent(const messagebuilder::BatchContent& content, const pkg::log::Entry& logger,
                EnhancedLogEvent* event);

class PellaxClient final : public batchprocessor::Client {
 public:
  ~PellaxClient() override;
  // Drops the connection; calls in flight finish on it.
  void Close() override;
  Result<> Send(const messagebuilder::BatchContent& content) override;

 private:
  struct Conn;
  friend Result<std::shared_ptr<PellaxClient>> NewClient(std::string, std::string_view,
                                                         std::chrono::nanoseconds,
                                                         const pkg::log::Entry&);
  PellaxClient() = default;

  std::string endpoint;
  pkg::log::Entry logF;
  std::chrono::nanoseconds timeout{0};
  std::mutex mu_;
  std::shared_ptr<Conn> conn;  // the channel and its stub; null once closed
};

// Dials `endpoint` (host:port). Fails, after logging "could not establish new connection for
// gRPC communication", when no trusted root can be read.
Result<std::shared_ptr<PellaxClient>> NewClient(std::string endpoint, std::string_view token,
                                                std::chrono::nanoseconds timeout,
                                                const pkg::log::Entry& logger);

}  // namespace zelk::plugins::logs::pellax

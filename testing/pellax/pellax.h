// A fake pellax events service (`LogEventsService`) for the pellax publisher's tests: gRPC over
// TLS on a loopback port it picks, with a server certificate of a CA made for the test
// (testing/certs; the certificate names 127.0.0.1 and localhost). It records every call: its
// events and its "authorization" metadata, and answers `accepted` as the test sets it. It can be
// stopped and started again on the same port.
//
//   auto svc = EventsService::Start();
//   ASSERT_TRUE(svc) << svc.error().Text();
//   setenv("SSL_CERT_FILE", (*svc)->CAFile().c_str(), 1);   // or the daemon's Env
//   task endpoint: (*svc)->Endpoint()                         // "localhost:<port>"
//   ASSERT_TRUE((*svc)->WaitForCalls(1, 10s));
//   (*svc)->Accepted()[0].events[0].messages                  // {"hello"}
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "testing/certs/certs.h"

namespace zelk::testing::pellax {

struct Event {
  std::string source;
  // Each metadata value as the text it holds; a value of another kind as "<kind N>".
  std::map<std::string, std::string> metadata;
  std::vector<std::string> messages;
  std::vector<std::string> tags;
  friend bool operator==(const Event&, const Event&) = default;
};

struct Call {
  std::vector<Event> events;
  std::string authorization;  // the metadata "authorization", empty when absent
  bool accepted = false;      // what the service answered
};

class EventsService {
 public:
  static Result<std::unique_ptr<EventsService>> Start();
  ~EventsService();

  // "localhost:<port>"; Address() is "127.0.0.1:<port>".
  std::string Endpoint() const { return "localhost:" + std::to_string(port_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  // The authority to trust (SSL_CERT_FILE).
  const std::string& CAFile() const { return certs_->ca.cert; }
  const certs::Certs& certs() const { return *certs_; }

  // The `accepted` of the following answers (true at first).
  void SetAccepted(bool accepted);
  // Without recording (for benchmarks) calls are only counted: All() stays as it was.
  void SetRecording(bool recording);
  // The calls answered so far, recorded or not.
  size_t Count() const;
  // Stop: the server ends and the port is closed. Restart: it listens again on the same port.
  void Stop();
  Result<> Restart();

  // Every call seen, and those answered `accepted` true.
  std::vector<Call> All() const;
  std::vector<Call> Accepted() const;
  // The events of the accepted calls, in arrival order.
  std::vector<Event> AcceptedEvents() const;
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout) const;
  bool WaitForAccepted(size_t n, std::chrono::milliseconds timeout) const;
  // Waits until Count() reaches n.
  bool WaitForCount(size_t n, std::chrono::milliseconds timeout) const;

  class Impl;

 private:
  EventsService() = default;
  Result<> Listen();

  std::unique_ptr<certs::Certs> certs_;
  int port_ = 0;
  std::unique_ptr<Impl> impl_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool accepted_ = true;
  bool recording_ = true;
  size_t count_ = 0;
  std::vector<Call> calls_;
  friend class Impl;
};

}  // namespace zelk::testing::pellax

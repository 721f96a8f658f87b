// The runtime client as the collector sees it: the runtime's version, its containers, one
// container's status and one container's statistics as a JSON document.
//
//   Result<std::unique_ptr<api::Client>> cli = client::New(address, timeout, true,
//   client::NewConn); auto version = (*cli)->Version(); for (const auto& c : *(*cli)->Containers())
//   {
//     auto info = (*cli)->ContainerInfo(c->GetId());
//     Result<std::string> stats = (*cli)->ContainerStats(c->GetId());  // {"cpu":{...},...}
//   }
//   (*cli)->Close();
//
// A Client bounds every call by its own time-out; a CRIWrapper serves one runtime API and takes
// the deadline from the context it is given. Both may be called from several threads at once.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/sync/context.h"

namespace zelk::plugins::cri::api {

// One container of the runtime's list.
class Container {
 public:
  virtual ~Container() = default;
  virtual std::string GetId() const = 0;
};

// The runtime's version reply.
class VersionResponse {
 public:
  virtual ~VersionResponse() = default;
  virtual std::string GetRuntimeApiVersion() const = 0;
  virtual std::string GetRuntimeName() const = 0;
  virtual std::string GetRuntimeVersion() const = 0;
  virtual std::string GetVersion() const = 0;
};

// One container's status. Times are nanoseconds since the Unix epoch, 0 when not set; the state
// is the name of the runtime's state value ("CONTAINER_RUNNING").
class ContainerInfo {
 public:
  virtual ~ContainerInfo() = default;
  virtual std::map<std::string, std::string> GetAnnotations() const = 0;
  virtual int64_t GetCreatedAt() const = 0;
  virtual int32_t GetExitCode() const = 0;
  virtual int64_t GetFinishedAt() const = 0;
  virtual std::string GetImageRef() const = 0;
  virtual std::map<std::string, std::string> GetLabels() const = 0;
  virtual int64_t GetStartedAt() const = 0;
  virtual std::string GetState() const = 0;
};

using Containers = std::vector<std::unique_ptr<Container>>;

// The collector's way to the runtime. Each call but Close runs under a deadline of the
// configured time-out of its own.
class Client {
 public:
  virtual ~Client() = default;
  virtual Result<void> Close() = 0;
  virtual Result<std::unique_ptr<api::ContainerInfo>> ContainerInfo(const std::string& id) = 0;
  // The container's statistics as a JSON object (member names as the runtime's messages
  // define them, zero values left out).
  virtual Result<std::string> ContainerStats(const std::string& id) = 0;
  virtual Result<api::Containers> Containers() = 0;
  virtual Result<std::unique_ptr<VersionResponse>> Version() = 0;
};

// One runtime API over the shared connection; every call but Close ends at the deadline or
// cancellation of its context.
class CRIWrapper {
 public:
  virtual ~CRIWrapper() = default;
  virtual Result<void> Close() = 0;
  virtual Result<std::unique_ptr<api::ContainerInfo>> ContainerInfo(const pkg::sync::Context& ctx,
                                                                    const std::string& id) = 0;
  virtual Result<std::string> ContainerStats(const pkg::sync::Context& ctx,
                                             const std::string& id) = 0;
  virtual Result<api::Containers> Containers(const pkg::sync::Context& ctx) = 0;
  virtual Result<std::unique_ptr<VersionResponse>> Version(const pkg::sync::Context& ctx) = 0;
};

}  // namespace zelk::plugins::cri::api

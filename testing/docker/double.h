// An Engine double on a Unix socket, for what a real engine never sends: bad frames, a log stream
// that ends in the middle of a line, answers scripted per request.
//
//   auto d = EngineDouble::Start(dir.File("e.sock"), [](const std::string& target) {
//     if (target.find("/logs") != std::string::npos)
//       return EngineDouble::Answer{.body = Frame(3, "x\n"), .end = EngineDouble::End::kHold};
//     return EngineDouble::Answer{.body = "[]"};
//   });
//   ... point the code under test at "unix://" + dir.File("e.sock") ...
//
// Every answer closes its connection; a held one stays open (its body sent) until the double is
// destroyed, which ends every connection and joins every thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pkg/errors/errors.h"

namespace zelk::testing::docker {

class EngineDouble {
 public:
  enum class End {
    kLength,  // the body with its length
    kClose,   // the body without a length, then the connection closes (a stream the engine ends)
    kHold,    // the body without a length, then nothing more until the double goes
  };
  struct Answer {
    int status = 200;
    std::string body = {};
    End end = End::kLength;
  };
  // Called with the request target ("/v1.41/containers/json?...") on the connection's thread.
  using Handler = std::function<Answer(const std::string& target)>;

  static Result<std::unique_ptr<EngineDouble>> Start(const std::string& socket, Handler handler);
  ~EngineDouble();
  EngineDouble(const EngineDouble&) = delete;
  EngineDouble& operator=(const EngineDouble&) = delete;

  // How many requests had a target containing `part`.
  int Requests(const std::string& part) const;

  // One frame of a multiplexed log stream: the type byte, three zero bytes, the big-endian size,
  // the payload.
  static std::string Frame(unsigned char type, const std::string& payload);

 private:
  EngineDouble() = default;
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelk::testing::docker

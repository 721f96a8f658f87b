// A tiny HTTP server on 127.0.0.1 that answers every request with one fixed document, for the
// tests of plugins reached by URI.
//
//   HttpDocument server(200, handshake_json);
//   std::string uri = server.Url("/plugin");   // "http://127.0.0.1:<port>/plugin"
#pragma once

#include <atomic>
#include <string>
#include <thread>

namespace zelk::testing::pluginrpcfake {

class HttpDocument {
 public:
  // Starts listening at once; aborts the test program when it cannot.
  HttpDocument(int status, std::string body);
  ~HttpDocument();
  HttpDocument(const HttpDocument&) = delete;
  HttpDocument& operator=(const HttpDocument&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;
  // Requests answered so far.
  int requests() const { return requests_.load(); }

 private:
  void Serve();

  const int status_;
  const std::string body_;
  int listen_fd_ = -1;
  int stop_fd_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace zelk::testing::pluginrpcfake

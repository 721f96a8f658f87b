// The syslog server: receives messages on UDP and unix datagram sockets and on TCP and TLS
// listeners, cuts and parses them with a Format, adds "client", "tls_peer" and "raw_line" to the
// parts and hands the messages to a Handler, many at a time.
//
//   Server s;
//   s.SetFormat(&RFC5424());
//   s.SetHandler(std::make_shared<ChannelHandler>(parts));
//   if (auto r = s.ListenUDP("127.0.0.1:4514"); !r) ...
//   s.Boot();
//   ...
//   s.Kill();   // sockets and listeners stop, held connections are shut down
//   s.Wait();   // every server thread has ended; the ports and socket paths are free again
//
// Every thread is owned by the server and joined by Wait (and by the destructor). A datagram or
// parts hand-over that is waiting when the server stops ends on the stop signal, so Wait never
// waits on a full queue. TLS listeners require a client certificate signed by their CA, offer
// only forward-secret suites on TLS 1.2 (pkg/tlsciphers), and the handshake runs on the
// connection's own thread under a deadline, so a silent client never holds up the accepts.
//
// Hand-overs move batches, never one message at a time: a datagram socket's thread takes up to
// 64 datagrams a call (recvmmsg) and queues them together to the parse thread, which hands the
// messages of each batch to the handler in one call; a stream connection's thread hands the
// frames of each read together. Every queue is bounded (pkg/sync's BatchQueue), so a slow
// handler slows the reading: a TCP sender is held back by its window, and a datagram socket's
// buffer fills and the kernel drops what comes on. Those drops are counted from the socket's
// drop counter and logged with their count, at most once a minute and once when the server
// stops. Order holds per connection and per datagram socket.
//
// Bounds: a stream listener serves at most SetMaxConnections connections at once and closes the
// ones past it at once (counted, and logged once per burst); a stream frame longer than the
// reader's 65536 bytes is cut there, the rest of it skipped, and the connection read on.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/log/log.h"
#include "pkg/sync/batch_queue.h"
#include "pkg/sync/signal.h"
#include "syslog-server/format.h"
#include "syslog-server/syslogparser.h"

struct ssl_st;

namespace zelk::syslog_server {

// One message as the server hands it over: its parts, its length in bytes and the error of a
// failed parse.
struct Message {
  LogParts parts;
  int64_t length = 0;
  std::optional<Error> err;
};

// Gets the messages. Called from several server threads at once; the calls of one connection
// or one datagram socket come one after another, in the order of the messages.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual void Handle(LogParts parts, int64_t message_length, std::optional<Error> err) = 0;
  // The messages of one read (the frames of a stream read, the datagrams of a receive call), in
  // order; the handler may move from them. By default each goes to Handle.
  virtual void HandleBatch(std::vector<Message>& messages);
  // Called by Server::Kill: a hand-over that is waiting for room must return, and later ones
  // must not wait.
  virtual void Release() {}
};

// The parts queue: bounded in messages and in bytes (LogParts::Bytes), handing batches over.
using LogPartsChannel = pkg::sync::BatchQueue<LogParts>;

// Puts the parts of each batch of messages on its queue together, waiting while the queue is
// full; closing the queue, or Release, ends a waiting hand-over (its messages are then dropped).
class ChannelHandler : public Handler {
 public:
  ChannelHandler() = default;
  explicit ChannelHandler(LogPartsChannel channel) : channel_(std::move(channel)) {}
  void SetChannel(LogPartsChannel channel);
  void Handle(LogParts parts, int64_t message_length, std::optional<Error> err) override;
  void HandleBatch(std::vector<Message>& messages) override;
  void Release() override { released_.Close(); }

 private:
  std::mutex mu_;
  LogPartsChannel channel_;
  pkg::sync::Signal released_;
};

// The server and private key of a TLS listener and the CA its clients' certificates must chain
// to. Made once and shared by the listener's connections.
class TlsContext;
// Loads the certificate chain and key (PEM) and the CA file. Errors name the file that failed
// and OpenSSL's reason.
Result<std::shared_ptr<TlsContext>> LoadTlsContext(const std::string& cert_path,
                                                   const std::string& key_path,
                                                   const std::string& ca_path);

// From a verified TLS session to the peer's name; no name disconnects the client.
using TlsPeerNameFunc = std::function<std::optional<std::string>(ssl_st* ssl)>;
// The common name of the verified client certificate, or none.
std::optional<std::string> DefaultTlsPeerName(ssl_st* ssl);

// The Kind of ListenUnixgram's error for a folder others could replace the socket in.
inline constexpr char kSharedSocketFolderKind[] = "shared socket folder";

class Server {
 public:
  static constexpr size_t kDatagramSize = 65536;
  // Datagrams taken by one receive call.
  static constexpr size_t kDatagramBatch = 64;
  // Datagrams the datagram queue holds: at most SetDatagramChannelSize of them and this many
  // bytes.
  static constexpr size_t kDatagramQueueBytes = size_t{4} << 20;
  // Frames of one stream read handed over together, at most.
  static constexpr size_t kMaxFrameBatch = 1024;
  // Datagrams the kernel dropped are logged at most this often (and once at the end).
  static constexpr std::chrono::seconds kDropReportInterval{60};
  static constexpr size_t kDefaultDatagramChannelSize = 10;
  static constexpr int kDefaultDatagramReadBufferSize = 10485760;
  // How long a TLS handshake may take when the server has no read time-out.
  static constexpr int64_t kDefaultHandshakeMilliseconds = 10000;
  // Stream connections served at once by each listener.
  static constexpr size_t kDefaultMaxConnections = 256;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Setters take effect at Boot; call them before.
  void SetFormat(const Format* f) { format = f; }
  void SetHandler(std::shared_ptr<Handler> h) { handler = std::move(h); }
  // Read time-out of stream connections in milliseconds; 0 for none.
  void SetTimeout(int64_t milliseconds) { readTimeoutMilliseconds = milliseconds; }
  void SetTlsPeerNameFunc(TlsPeerNameFunc f) { tlsPeerNameFunc = std::move(f); }
  void SetDatagramChannelSize(size_t size) { datagramChannelSize = size; }
  void SetDatagramReadBufferSize(int size) { datagramReadBufferSize = size; }
  // Connections each stream listener serves at once; at least 1.
  void SetMaxConnections(size_t n) { maxConnections = n > 0 ? n : 1; }
  // Where the server logs what it drops: frames cut, connections refused.
  void SetLogger(pkg::log::Entry logger) { logger_ = std::move(logger); }
  // Lets ListenUnixgram use a folder that other users can write (call before it).
  void SetAllowSharedSocketFolder(bool allow) { allowSharedSocketFolder = allow; }

  // "host:port"; an IPv6 host is written in brackets.
  Result<void> ListenUDP(std::string_view address);
  // A socket file at `path` that no process listens on any more is replaced; a socket that a
  // listener holds, and any other kind of file, are refused. The socket is made writable by
  // every local user (0666), as the system's own log socket is. A folder that someone other
  // than root and this process's user could replace the socket in is refused unless
  // SetAllowSharedSocketFolder: one owned by another user, or one that others (or a group
  // other than root's and this process's) may write without the sticky bit. Kill removes the
  // socket, unless another has taken its path.
  Result<void> ListenUnixgram(const std::string& path);
  Result<void> ListenTCP(std::string_view address);
  Result<void> ListenTCPTLS(std::string_view address, std::shared_ptr<TlsContext> tls);

  // Starts the threads: "please set a valid format" / "please set a valid handler" start none.
  Result<void> Boot();
  // Stops every thread: no new datagram or connection is taken, held connections are shut
  // down. Returns at once; Wait joins.
  Result<void> Kill();
  // Joins every server thread and, once the server is killed, closes its sockets.
  void Wait();
  // The error of the last failed parse.
  std::optional<Error> GetLastError() const;

  // The bound address of the first stream listener or datagram socket ("127.0.0.1:4514"), for
  // tests that listen on port 0.
  std::string ListenerAddress() const;
  std::string DatagramAddress() const;
  // Stream connections closed at once because the listener served its maximum.
  uint64_t RefusedConnections() const { return refused_.load(); }
  // Datagrams the kernel dropped on the server's sockets because their receive buffer was full,
  // as far as the server has learnt of them.
  uint64_t DroppedDatagrams() const { return dropped_.load(); }
  // Receive calls that returned datagrams, and the datagrams they returned.
  uint64_t DatagramReads() const { return datagram_reads_.load(); }
  uint64_t DatagramsReceived() const { return datagrams_.load(); }
  // How often the parse thread was woken with datagrams waiting.
  uint64_t DatagramQueueWakeups() const { return datagramChannel.ReceiverWakeups(); }

 private:
  struct Socket {
    int fd = -1;
    bool unix_socket = false;
    std::string path;                 // unix: the socket file Kill removes
    dev_t dev = 0;                    // unix: the socket file's identity, so that Kill removes
    ino_t ino = 0;                    //   only its own
    std::shared_ptr<TlsContext> tls;  // stream listeners only
  };
  // One datagram as received, control bytes at its end already trimmed, and its sender.
  struct DatagramMessage {
    std::string data;
    sockaddr_storage from{};
    socklen_t from_len = 0;
    bool unix_client = false;
  };
  struct ScanCloser;
  struct Drops;

  void AcceptLoop(const Socket& listener);
  void ServeConnection(const std::shared_ptr<ScanCloser>& conn);
  void ReceiveLoop(const Socket& socket);
  void ParseLoop();
  void ParseMessage(std::string raw, const std::string& client, bool unix_client,
                    const std::string& tls_peer, std::vector<Message>& out);
  void ReportDrops(const Socket& socket, Drops& drops, bool last);
  void ReapConnections(bool all);

  const Format* format = nullptr;
  std::shared_ptr<Handler> handler;
  int64_t readTimeoutMilliseconds = 0;
  TlsPeerNameFunc tlsPeerNameFunc;
  size_t datagramChannelSize = kDefaultDatagramChannelSize;
  int datagramReadBufferSize = kDefaultDatagramReadBufferSize;
  size_t maxConnections = kDefaultMaxConnections;
  bool allowSharedSocketFolder = false;
  pkg::log::Entry logger_;

  std::vector<Socket> listeners;
  std::vector<Socket> connections;
  pkg::sync::BatchQueue<DatagramMessage> datagramChannel;
  pkg::sync::Signal doneTcp;
  int wake_fd_ = -1;    // an eventfd made readable by Kill, so every poll wakes
  std::mutex life_mu_;  // Boot, Kill and Wait against each other
  bool booted_ = false;
  std::atomic<bool> killed_ = false;
  std::vector<std::jthread> threads_;

  std::mutex conns_mu_;
  std::list<std::shared_ptr<ScanCloser>> conns_;
  std::atomic<uint64_t> refused_ = 0;
  std::atomic<uint64_t> dropped_ = 0;
  std::atomic<uint64_t> datagram_reads_ = 0;
  std::atomic<uint64_t> datagrams_ = 0;

  mutable std::mutex err_mu_;
  std::optional<Error> lastError;
};

}  // namespace zelk::syslog_server

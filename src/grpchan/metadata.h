// Call metadata (headers and trailers), the peer of a call, and where a call context carries them.
//
//   sync::Context ctx = grpchan::NewOutgoingContext(parent, grpchan::Metadata{{"task-id", id}});
//   ... on the serving side:
//   if (const grpchan::Metadata* md = grpchan::FromIncomingContext(ctx)) md->Get("task-id");
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pkg/sync/context.h"

namespace zelk::grpchan {

// A table from lower-case keys to lists of values. Keys are lowered when they are added.
class Metadata {
 public:
  using Table = std::map<std::string, std::vector<std::string>, std::less<>>;

  Metadata() = default;
  // Pairs of key and value; a key given twice keeps both values in order.
  Metadata(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs);

  void Append(std::string_view key, std::string value);
  // Replaces the values of `key`.
  void Set(std::string_view key, std::vector<std::string> values);
  // The values of `key` (any case); empty when none.
  std::vector<std::string> Get(std::string_view key) const;
  // Appends the values of `other` after this table's, key by key.
  void Join(const Metadata& other);

  bool empty() const { return table_.empty(); }
  size_t Len() const { return table_.size(); }
  const Table& table() const { return table_; }
  Table::const_iterator begin() const { return table_.begin(); }
  Table::const_iterator end() const { return table_.end(); }

  friend bool operator==(const Metadata& a, const Metadata& b) { return a.table_ == b.table_; }

 private:
  Table table_;
};

// The tables joined: the values of `b` after those of `a`, key by key.
Metadata Join(const Metadata& a, const Metadata& b);

// The metadata a caller sends with its calls, and what a handler received.
pkg::sync::Context NewOutgoingContext(const pkg::sync::Context& ctx, Metadata md);
const Metadata* FromOutgoingContext(const pkg::sync::Context& ctx);
pkg::sync::Context NewIncomingContext(const pkg::sync::Context& ctx, Metadata md);
const Metadata* FromIncomingContext(const pkg::sync::Context& ctx);

// A network address: its network ("tcp", "inproc") and its text ("127.0.0.1:5000", "0").
struct Addr {
  std::string network;
  std::string address;
  friend bool operator==(const Addr&, const Addr&) = default;
};

// The other side of a call.
struct Peer {
  std::optional<Addr> addr{};
  std::optional<Addr> local_addr{};
  // The authentication type of the connection ("inproc", "tls"); empty when none.
  std::string auth_type{};
  friend bool operator==(const Peer&, const Peer&) = default;
};

pkg::sync::Context NewPeerContext(const pkg::sync::Context& ctx, Peer peer);
const Peer* PeerFromContext(const pkg::sync::Context& ctx);

}  // namespace zelk::grpchan

/*
 * Implements the metadata table and stores tables and peers in contexts. Append, Set and Get pass
 * the key through Lower, so lookups ignore case and Join can merge tables by their stored keys
 * directly. The functions that make a context derive it from the given one with the value under a
 * file-local key, and their counterparts return a pointer to that value, or null when there is
 * none.
 */
#include "grpchan/metadata.h"

#include <algorithm>
#include <cctype>

namespace zelk::grpchan {

namespace {

namespace sync = pkg::sync;

std::string Lower(std::string_view key) {
  std::string out(key);
  // std::tolower is undefined for negative values other than EOF, hence the unsigned char
  // parameter.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

const sync::ContextKey<Metadata> kOutgoingKey{"grpchan-outgoing-metadata"};
const sync::ContextKey<Metadata> kIncomingKey{"grpchan-incoming-metadata"};
const sync::ContextKey<Peer> kPeerKey{"grpchan-peer"};

}  // namespace

Metadata::Metadata(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [k, v] : pairs) Append(k, std::string(v));
}

void Metadata::Append(std::string_view key, std::string value) {
  table_[Lower(key)].push_back(std::move(value));
}

void Metadata::Set(std::string_view key, std::vector<std::string> values) {
  // An empty list still leaves the key in the table, so Len counts it although Get returns
  // nothing.
  table_[Lower(key)] = std::move(values);
}

std::vector<std::string> Metadata::Get(std::string_view key) const {
  auto it = table_.find(Lower(key));
  return it != table_.end() ? it->second : std::vector<std::string>{};
}

void Metadata::Join(const Metadata& other) {
  for (const auto& [k, values] : other.table_) {
    // Creates the key when it is missing: {x: a} joined with {x: b, y: c} gives {x: a, b; y: c}.
    auto& mine = table_[k];
    mine.insert(mine.end(), values.begin(), values.end());
  }
}

Metadata Join(const Metadata& a, const Metadata& b) {
  Metadata out = a;
  out.Join(b);
  return out;
}

sync::Context NewOutgoingContext(const sync::Context& ctx, Metadata md) {
  return sync::WithValue(ctx, kOutgoingKey, std::move(md));
}

const Metadata* FromOutgoingContext(const sync::Context& ctx) { return ctx.Value(kOutgoingKey); }

sync::Context NewIncomingContext(const sync::Context& ctx, Metadata md) {
  return sync::WithValue(ctx, kIncomingKey, std::move(md));
}

const Metadata* FromIncomingContext(const sync::Context& ctx) { return ctx.Value(kIncomingKey); }

sync::Context NewPeerContext(const sync::Context& ctx, Peer peer) {
  return sync::WithValue(ctx, kPeerKey, std::move(peer));
}

const Peer* PeerFromContext(const sync::Context& ctx) { return ctx.Value(kPeerKey); }

}  // namespace zelk::grpchan

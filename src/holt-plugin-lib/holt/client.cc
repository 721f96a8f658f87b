#include <grpcpp/grpcpp.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "grpchan/grpcadapter/bound_call.h"
#include "grpchan/grpcadapter/convert.h"
#include "grpchan/status.h"
#include "holt-api-public/holt-client/grpc/deprecated_fields.h"
#include "holt-api-public/holt-client/grpc/plugins.grpc.pb.h"
#include "holt-plugin-lib/holt/holt.h"
#include "holt-plugin-lib/holt/translate.h"
#include "pkg/json/json.h"
#include "pkg/sync/select.h"

namespace zelk::holt_plugin_lib::holt {
namespace {

namespace grpchan = ::zelk::grpchan;
namespace plugins = ::quorvel::holtclient::plugins;
namespace sync = ::zelk::pkg::sync;

using Call = grpchan::grpcadapter::BoundCall;

// The error of a failed call: the caller's context error when that ended it, else the status.
Error CallError(const Call& call, const ::grpc::Status& status) {
  if (auto err = call.ctx.Err()) return grpchan::TranslateContextError(*err);
  // gRPC's own timer for the deadline may fire a moment before the context's.
  if (status.error_code() == ::grpc::StatusCode::DEADLINE_EXCEEDED && call.ctx.Deadline() &&
      call.ctx.WaitFor(std::chrono::milliseconds(50))) {
    if (auto err = call.ctx.Err()) return grpchan::TranslateContextError(*err);
  }
  return *grpchan::grpcadapter::FromGrpcStatus(status);
}

// The first value of `key` in the response header metadata.
std::optional<std::string> FirstHeader(const ::grpc::ClientContext& cc, std::string_view key) {
  const auto& md = cc.GetServerInitialMetadata();
  auto it = md.find(::grpc::string_ref(key.data(), key.size()));
  if (it == md.end()) return std::nullopt;
  return std::string(it->second.data(), it->second.size());
}

class client final : public Client {
 public:
  explicit client(std::shared_ptr<::grpc::Channel> conn) : Conn(std::move(conn)) {}

  Result<std::string> GetAccessToken(const sync::Context& ctx) override {
    plugins::GetAccessTokenResponse resp;
    if (auto r = Unary(ctx, &plugins::PluginsService::Stub::GetAccessToken,
                       plugins::GetAccessTokenRequest(), &resp);
        !r) {
      return Unexpected(r.error());
    }
    return plugins::AccessToken(resp);
  }

  Result<std::string> GetIDToken(const sync::Context& ctx) override {
    plugins::GetIDTokenResponse resp;
    if (auto r = Unary(ctx, &plugins::PluginsService::Stub::GetIDToken,
                       plugins::GetIDTokenRequest(), &resp);
        !r) {
      return Unexpected(r.error());
    }
    return plugins::IDToken(resp);
  }

  Result<std::string> GetHoltClientID(const sync::Context& ctx) override {
    plugins::GetHoltClientIDResponse resp;
    if (auto r = Unary(ctx, &plugins::PluginsService::Stub::GetHoltClientID,
                       plugins::GetHoltClientIDRequest(), &resp);
        !r) {
      return Unexpected(r.error());
    }
    return plugins::HoltClientID(resp);
  }

  Result<std::shared_ptr<KETParams>> GetKETParams(const sync::Context& ctx) override {
    plugins::GetKetParamsResponse resp;
    if (auto r = Unary(ctx, &plugins::PluginsService::Stub::GetKetParams,
                       plugins::GetKetParamsRequest(), &resp);
        !r) {
      return Unexpected(r.error());
    }
    auto p = std::make_shared<KETParams>();
    p->KETBaseURL = resp.ket_base_url();
    p->KETHOLTURL = resp.ket_holt_url();
    p->KETOTELURL = resp.ket_otel_url();
    p->AccessToken = resp.access_token();
    p->IDToken = resp.id_token();
    p->HOLTClientID = resp.holt_client_id();
    return p;
  }

  Result<> SendMessage(const sync::Context& ctx, const jex::JexMessage& message) override {
    plugins::SendMessageRequest req;
    *req.mutable_message() = TranslateJexToMsg(message.Headers, message.Message);
    plugins::SendMessageResponse resp;
    return Unary(ctx, &plugins::PluginsService::Stub::SendMessage, req, &resp);
  }

  Result<> GetMessages(const sync::Context& ctx, MessageHandler handler) override {
    auto call = grpchan::grpcadapter::BindCall(ctx);
    auto stub = plugins::PluginsService::NewStub(Conn);
    auto reader = stub->GetMessages(&call->cc, plugins::GetMessagesRequest());
    plugins::GetMessagesResponse resp;
    while (reader->Read(&resp)) {
      handler(ctx, TranslateMsgToJex(resp.message()));
      resp.Clear();
    }
    ::grpc::Status st = reader->Finish();
    if (!st.ok()) return Fail(CallError(*call, st));
    return {};
  }

  Result<std::shared_ptr<Settings>> GetSettings(const sync::Context& ctx) override {
    auto call = grpchan::grpcadapter::BindCall(ctx);
    auto stub = plugins::PluginsService::NewStub(Conn);
    auto reader = stub->GetSettings(&call->cc, plugins::GetSettingsRequest());
    plugins::GetSettingsResponse resp;
    if (!reader->Read(&resp)) {
      ::grpc::Status st = reader->Finish();
      if (!st.ok()) return Fail(CallError(*call, st));
      return Fail(grpchan::Eof());
    }
    // Only the first response is read; the rest of the stream is dropped.
    call->cc.TryCancel();
    (void)reader->Finish();
    auto s = std::make_shared<Settings>();
    for (const auto& e : resp.settings()) {
      s->SettingsList.push_back(std::make_shared<Setting>(Setting{e.key(), e.value()}));
    }
    for (const auto& e : resp.array_settings()) {
      s->ArraySettings.push_back(std::make_shared<ArraySetting>(
          ArraySetting{e.key(), std::vector<std::string>(e.value().begin(), e.value().end())}));
    }
    return s;
  }

  Result<SyncConfigurationResult> SyncConfiguration(const sync::Context& ctx,
                                                    int64_t revision) override {
    auto call = grpchan::grpcadapter::BindCall(ctx);
    auto stub = plugins::PluginsService::NewStub(Conn);
    plugins::SyncConfigurationRequest req;
    req.set_revision(revision);
    auto reader = stub->SyncConfiguration(&call->cc, req);
    std::vector<ConfigurationRecord> records;
    plugins::SyncConfigurationResponse resp;
    while (reader->Read(&resp)) {
      records.push_back(ConfigurationRecord{std::move(*resp.mutable_key()),
                                            std::move(*resp.mutable_type()),
                                            std::move(*resp.mutable_payload()), resp.revision()});
      resp.Clear();
    }
    ::grpc::Status st = reader->Finish();
    if (!st.ok()) return Fail(CallError(*call, st));

    auto rev_text = FirstHeader(call->cc, kHeaderConfigRevision);
    if (!rev_text) return Failf("missing {} header", kHeaderConfigRevision);
    int64_t rev = 0;
    if (!pkg::json::ParseInt64(*rev_text, rev)) {
      return Failf("invalid {} header", kHeaderConfigRevision);
    }
    auto hash = FirstHeader(call->cc, kHeaderConfigRevisionHash);
    if (!hash) return Failf("missing {} header", kHeaderConfigRevisionHash);
    const bool full = FirstHeader(call->cc, kHeaderConfigFull).has_value();
    return SyncConfigurationResult{rev, std::move(*hash), full, std::move(records)};
  }

 private:
  template <typename Req, typename Resp>
  using UnaryMethod = ::grpc::Status (plugins::PluginsService::Stub::*)(::grpc::ClientContext*,
                                                                        const Req&, Resp*);

  template <typename Req, typename Resp>
  Result<> Unary(const sync::Context& ctx, UnaryMethod<Req, Resp> method, const Req& req,
                 Resp* resp) {
    auto call = grpchan::grpcadapter::BindCall(ctx);
    auto stub = plugins::PluginsService::NewStub(Conn);
    ::grpc::Status st = ((*stub).*method)(&call->cc, req, resp);
    if (!st.ok()) return Fail(CallError(*call, st));
    return {};
  }

  // The connection made by DialContext; not owned.
  std::shared_ptr<::grpc::Channel> Conn;
};

}  // namespace

std::shared_ptr<Client> NewClient(std::shared_ptr<::grpc::Channel> conn) {
  return std::make_shared<client>(std::move(conn));
}

}  // namespace zelk::holt_plugin_lib::holt

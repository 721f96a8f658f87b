/*
 * Posts measurement batches as JSON to the configured URL and collects the errors of failed tries.
 * FromConfig builds an HTTP client, with or without a proxy, and wraps it in a MeasurementsClient.
 * PostTimeBatches takes the batches in turn: one of up to 1000 measurements goes straight to Post,
 * a larger one is cut into chunks that worker threads hand to Post. Post completes the host data,
 * sends one request and returns an HTTPError, whose error and status decide whether the caller
 * tries again. The workers share the client's members, which are set in the constructor, and an
 * error list guarded by a mutex.
 */
#include "plugins/zelk-plugin-publisher-nuvalto/client/client.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "pkg/httpclient/httpclient.h"
#include "pkg/log/log.h"
#include "pkg/netutil/url.h"
#include "pkg/recovery/recovery.h"
#include "pkg/redact/redact.h"
#include "pkg/timefmt/timefmt.h"
#include "pkg/value/value.h"

namespace zelk::plugins::nuvalto::client {
namespace {

namespace httpclient = pkg::httpclient;
using pkg::log::Entry;
using pkg::log::Level;

// Measurements a request carries at most, tries a request gets, and chunk requests of one large
// batch in flight at once.
constexpr size_t kMaxMeasurements = 1000;
// Includes the first try, so a request goes out at most three times. The retry loops add no pause
// between tries, and a 400 ends them early.
constexpr int kTries = 3;
constexpr size_t kMaxChunkThreads = 16;
// Answer bodies are read this far; an error answer's body is only logged.
constexpr size_t kMaxAnswerBody = 1 << 20;

Entry Log(std::string_view block) {
  return Entry().With("_module", "host_info").With("block", std::string(block));
}

pkg::value::Value TagsValue(const TagList& tags) {
  pkg::value::Map m;
  for (const auto& [k, v] : tags) m.emplace_back(k, v);
  return pkg::value::Value(std::move(m));
}

pkg::value::Value FieldValueOf(const FieldValue& v) {
  // The case numbers are the positions of the types in the FieldValue variant and must follow its
  // order: after a reordering, std::get would throw for a type that is not the one held. Index 0
  // falls to the default and gives an empty value.
  switch (v.index()) {
    case 1:
      return pkg::value::Value(std::get<int64_t>(v));
    case 2:
      return pkg::value::Value(std::get<uint64_t>(v));
    case 3:
      return pkg::value::Value(std::get<float>(v));
    case 4:
      return pkg::value::Value(std::get<double>(v));
    case 5:
      return pkg::value::Value(std::get<RawJSON>(v).text());
    default:
      return pkg::value::Value();
  }
}

// A measurement as "%+v" prints the record: "{Name:cpu Tags:map[core:0] Value:12.5 ...}".
std::string MeasurementText(const Measurement& m) {
  // The fields are listed by hand, so a new field of Measurement shows up in the debug line only
  // once it is added here.
  pkg::value::Record r{.type_name = "client.Measurement",
                       .fields = {{"Name", m.Name},
                                  {"Tags", TagsValue(m.Tags)},
                                  {"Value", FieldValueOf(m.Value)},
                                  {"Count", FieldValueOf(m.Count)},
                                  {"Sum", FieldValueOf(m.Sum)},
                                  {"Min", FieldValueOf(m.Min)},
                                  {"Max", FieldValueOf(m.Max)},
                                  {"Last", FieldValueOf(m.Last)},
                                  {"StdDev", FieldValueOf(m.StdDev)},
                                  {"StdDevM2", FieldValueOf(m.StdDevM2)},
                                  {"Attributes", TagsValue(m.Attributes)}}};
  return pkg::value::SprintPlus(pkg::value::Value(std::move(r)));
}

class MeasurementsClient final : public Client {
 public:
  MeasurementsClient(std::unique_ptr<httpclient::Client> http, const ClientConfig& config)
      : httpClient(std::move(http)),
        url(config.Url),
        token(config.Token),
        overrideHost(config.OverrideHost),
        agentVersion(config.AgentVersion),
        globalTags(hostinfo::ParseGlobalTags(config.GlobalTags)) {}

  // Takes the batch by value because it writes tags and host data into it: the caller's copy stays
  // as it was for another try. Chunk threads run this at the same time, so it must not change
  // members. Status -1 in the result means that no HTTP answer was received.
  HTTPError Post(MeasurementsBatch batch, const hostinfo::InfoHost* host) override {
    const Entry lg = Log("Post");
    hostinfo::SetGlobalTags(batch.Host, globalTags);
    // A failure here is logged and the request still goes out, since the measurements are worth
    // sending without complete host information. Both host steps must come before MarshalBatch, or
    // their data would miss the body.
    if (auto r = hostinfo::SetHostInformation(batch.Host, overrideHost, host); !r) {
      lg.WithError(r.error()).Error("Error retrieving host information");
    }
    auto body = MarshalBatch(batch);
    if (!body) {
      lg.WithError(body.error()).Error("Error marshaling measurements");
      return HTTPError(body.error(), -1);
    }
    lg.With("time", batch.Time)
        .With("num", batch.Measurements.size())
        .Info("POSTing measurements to Nuvalto");
    if (lg.Enabled(Level::kDebug)) lg.With("POST body", *body).Debug("");

    if (auto u = pkg::netutil::Parse(url); !u || u->scheme.empty() || u->host.empty()) {
      const zelk::Error err = u ? zelk::Error(fmt::format("unsupported protocol scheme {}",
                                                          pkg::value::Quote(u->scheme)))
                                : zelk::Error(pkg::redact::MaskURLs(u.error().Text()));
      lg.With("err", pkg::value::Value(err)).Error("Error building POST request");
      return HTTPError(err, -1);
    }
    auto answer = httpClient->Do(
        {.method = "POST",
         .url = url,
         .headers = {{"Content-Type", "application/json"},
                     {"User-Agent", fmt::format("nuvalto-zelkctl-host-agent/{}-{}", agentVersion,
                                                kPublisherMajorVersion)}},
         .body = std::move(*body),
         .basic_auth = httpclient::BasicAuth{"token", token}});
    if (!answer) {
      // The URL is masked before it enters the text, because this error goes to the log and also
      // into the list that PostTimeBatches returns.
      const zelk::Error err(fmt::format(
          "Post {}: {}", pkg::value::Quote(pkg::redact::MaskURLs(url)), answer.error().Text()));
      lg.WithError(err).Error("Error reading response to Nuvalto measurements request");
      return HTTPError(err, -1);
    }
    const int status = static_cast<int>(answer->status);
    if (status == 200 || status == 202) {
      lg.Info("Finished uploading Nuvalto measurements");
      // A 202 is reported as 200 too, so callers have one success status to deal with.
      return HTTPError(std::nullopt, 200);
    }
    // A 400 counts as success when the batch has no measurements, as such a request carries host
    // information alone. It is returned with status 400 but no error, so the retry loop takes its
    // success path. With measurements in the batch, the same 400 is an error.
    if (!batch.Measurements.empty() || status != 400) {
      lg.With("statusCode", status)
          .With("respBody", answer->body)
          .Error("Error POSTing measurements to Nuvalto");
      return HTTPError(zelk::Error("received non-OK status from POST"), status);
    }
    lg.Info("Finished uploading Nuvalto host information");
    return HTTPError(std::nullopt, 400);
  }

  std::vector<zelk::Error> PostTimeBatches(TimeBatches batches,
                                           const hostinfo::InfoHost* host) override {
    const Entry lg = Log("PostTimeBatches");
    std::vector<zelk::Error> errors;
    std::mutex errors_mu;
    for (auto& [key, batch] : batches) {
      const size_t n = batch.Measurements.size();
      if (n > 0 && lg.Enabled(Level::kDebug)) {
        lg.With("len", n)
            .With("timestamp", pkg::timefmt::FormatRFC3339(
                                   pkg::timefmt::TimePoint(std::chrono::seconds(batch.Time))))
            .Debugf("Iterating over time batches, first measurement: {}",
                    MeasurementText(batch.Measurements.front()));
      }
      // An empty batch also takes this path and is posted, which is how host information is sent
      // without measurements.
      if (n <= kMaxMeasurements) {
        lg.With("len", n).Debug("calling client.Post");
        for (int retry = 1; retry <= kTries; ++retry) {
          HTTPError e = Post(batch, host);
          if (!e.PlainErr()) {
            lg.With("retry", retry)
                .With("http_status_code", e.StatusCode())
                .Debug("client.Post succeeded");
            break;
          }
          lg.With("error", e.Error())
              .With("retry", retry)
              .With("http_status_code", e.StatusCode())
              .Warn("client.Post error");
          // Needs no lock: this loop runs on the calling thread, and PostChunks joins its workers
          // before it returns. The error of a failed try stays in the list even if a later try
          // succeeds, so a non-empty result does not mean that data was lost.
          errors.emplace_back(e.Error());
          // The same body would be rejected again, so a 400 is not retried. Status -1 and other
          // codes are.
          if (e.StatusCode() == 400) break;
        }
        continue;
      }
      PostChunks(lg, batch, host, errors, errors_mu);
    }
    return errors;
  }

 private:
  // Cuts a large batch into requests of at most 1000 measurements and posts them on at most 16
  // threads at once; every chunk is sent, and the threads end before this returns.
  void PostChunks(const Entry& lg, const MeasurementsBatch& batch, const hostinfo::InfoHost* host,
                  std::vector<zelk::Error>& errors, std::mutex& errors_mu) {
    const size_t n = batch.Measurements.size();
    // Rounds up: 2500 measurements give 3499 / 1000 = 3 chunks, covering 0 to 1000, 1000 to 2000
    // and 2000 to 2500, with the end excluded. An exact 2000 gives 2, with no empty chunk at the
    // end.
    const size_t count = (n + kMaxMeasurements - 1) / kMaxMeasurements;
    lg.With("batches", count).With("len", n).Debug("calling client.Post for multiple batches");
    std::vector<MeasurementsBatch> chunks(count);
    for (size_t i = 0; i < count; ++i) {
      const size_t begin = i * kMaxMeasurements;
      const size_t end = std::min(n, begin + kMaxMeasurements);
      lg.With("begin", begin).With("end", end).With("len", n).Debug("client.Post batch");
      chunks[i].Time = batch.Time;
      chunks[i].Period = batch.Period;
      chunks[i].Tags = batch.Tags;
      chunks[i].Measurements.assign(batch.Measurements.begin() + static_cast<ptrdiff_t>(begin),
                                    batch.Measurements.begin() + static_cast<ptrdiff_t>(end));
    }
    std::atomic<size_t> next{0};
    auto work = [&] {
      // The atomic counter hands each index to one worker, so no chunk is posted twice by
      // different threads. A worker that is done takes the next index, and an index of count or
      // more ends its loop. With 20 chunks, 16 start at once and the other 4 follow as workers
      // become free.
      for (size_t i; (i = next.fetch_add(1)) < count;) {
        for (int retry = 1; retry <= kTries; ++retry) {
          HTTPError e = Post(chunks[i], host);
          if (!e.PlainErr()) {
            lg.With("retry", retry)
                .With("http_status_code", e.StatusCode())
                .Debug("client.Post batch succeeded");
            break;
          }
          lg.With("error", e.Error())
              .With("retry", retry)
              .With("http_status_code", e.StatusCode())
              .Warn("client.Post batch error");
          {
            std::lock_guard lock(errors_mu);
            errors.emplace_back(e.Error());
          }
          if (e.StatusCode() == 400) break;
        }
      }
    };
    {
      // The inner block is what waits: the jthreads join when the vector is destroyed at its end.
      // The workers use chunks, next and work by reference, so these must be declared outside and
      // outlive them.
      std::vector<std::jthread> workers;
      const size_t threads = std::min(count, kMaxChunkThreads);
      for (size_t t = 0; t < threads; ++t) {
        workers.push_back(pkg::recovery::Go("nuvalto-post", lg, work));
      }
    }
    lg.With("batches", count)
        .With("len", n)
        .Debug("calling client.Post for multiple batches completed");
  }

  std::unique_ptr<httpclient::Client> httpClient;
  std::string url;
  std::string token;
  std::string overrideHost;
  std::string agentVersion;
  hostinfo::TagTable globalTags;
};

}  // namespace

// With status -1 there was no HTTP answer, so the plain error text is returned. Otherwise the
// status goes in front, as in "[HTTP 500] received non-OK status from POST".
std::string HTTPError::Error() const {
  if (status_ == -1) return err_ ? err_->Text() : "";
  return fmt::format("[HTTP {}] {}", status_, err_ ? err_->Text() : "<nil>");
}

Result<std::unique_ptr<Client>> ConfigClientFactory::FromConfig(const ClientConfig& config) const {
  const Entry lg = Log("FromConfig");
  httpclient::Options options{
      // A request always ends: no time-out set means the publisher's default.
      .timeout =
          config.Timeout > std::chrono::nanoseconds(0) ? config.Timeout : std::chrono::seconds(15),
      .max_body = kMaxAnswerBody,
      .check_leaf = true,
  };
  if (!config.UrlProxy.empty()) {
    const std::string shown = httpclient::WithoutUserInfo(config.UrlProxy);
    lg.With("proxy", shown).Debug("using a proxy");
    const auto url = pkg::netutil::Parse(config.UrlProxy);
    // ParseProxy's error quotes a URL that does not parse with its password masked.
    auto parsed = httpclient::ParseProxy(config.UrlProxy, config.NoProxy);
    if (!url) {
      lg.WithError(parsed.error()).Error("Error parsing proxy URL");
      return Unexpected(parsed.error());
    }
    // A failed parse does not end the function yet. An empty proxy takes its place until the
    // scheme is known, and the branch below then logs and returns the error.
    httpclient::Proxy proxy = parsed.value_or(httpclient::Proxy{});
    if (!config.UserProxy.empty()) {
      lg.With("user", config.UserProxy).Debug("use proxy_user from configuration file");
      proxy.user = config.UserProxy;
      // A user from the configuration replaces the one in the URL, and the URL's password goes
      // with it, so that a password is never paired with a user it was not given for.
      proxy.password.clear();
      if (!config.PasswordProxy.empty()) {
        lg.With("user", config.UserProxy).Debug("use proxy_password from configuration file");
        proxy.password = config.PasswordProxy;
      }
    }
    // A substring test, so that variants such as socks5 and socks5h both match.
    if (url->scheme.find("socks") != std::string::npos) {
      lg.Debug("using a SOCKS proxy");
      if (!parsed) {
        lg.WithError(parsed.error()).Error("create dialer for SOCKS proxy");
        return Unexpected(parsed.error());
      }
      if (!config.NoProxy.empty()) lg.Debug("add proxy exceptions to dialer");
    } else {
      lg.Debug("using a HTTP proxy");
      if (!parsed) {
        // A scheme no proxy of ours speaks fails here rather than on every request.
        lg.WithError(parsed.error()).Error("Error parsing proxy URL");
        return Unexpected(parsed.error());
      }
      // The exceptions from NoProxy are kept for SOCKS schemes and emptied here for the others.
      proxy.no_proxy.clear();
    }
    options.proxy = std::move(proxy);
  } else {
    lg.Debug("not using a proxy");
  }
  auto http = httpclient::Client::New(std::move(options));
  if (!http) return Unexpected(http.error());
  return std::unique_ptr<Client>(new MeasurementsClient(std::move(*http), config));
}

}  // namespace zelk::plugins::nuvalto::client

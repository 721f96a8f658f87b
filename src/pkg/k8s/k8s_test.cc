// The client against the fake API server of testing/k8sapi over HTTPS on loopback, with
// certificates made at test time.
#include "pkg/k8s/k8s.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "pkg/sync/select.h"
#include "testing/certs/certs.h"
#include "testing/k8sapi/k8sapi.h"

namespace zelk::pkg::k8s {
namespace {

using namespace std::chrono_literals;
using testing::k8sapi::FakeAPI;

// A file that can't be opened reads as an empty string, so a wrong path shows up later, in a
// comparison or a call, and not here.
std::string Slurp(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on to read it. An existing file is overwritten.
void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

// Encodes for the kubeconfig's "-data" keys. `bits` is the number of pending bits less six, so a
// character is due whenever it reaches zero. For "M" (77): `bits` becomes 2, 77 >> 2 = 19 gives
// "T", and `bits` falls to -4. The tail step then gives "Q", and the padding makes it "TQ==".
std::string B64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  unsigned val = 0;
  int bits = -6;
  for (unsigned char c : in) {
    // The shift may push old high bits out of `val`. They have already been written, and unsigned
    // overflow is well defined.
    val = (val << 8) + c;
    bits += 8;
    while (bits >= 0) {
      out.push_back(a[(val >> bits) & 0x3F]);
      bits -= 6;
    }
  }
  // Two or four bits are left when the input length is not a multiple of three; they are filled
  // with zero bits on the right. At exactly -6 nothing is pending, which also covers empty input.
  if (bits > -6) out.push_back(a[((val << 8) >> (bits + 8)) & 0x3F]);
  while (out.size() % 4) out.push_back('=');
  return out;
}

// The certificates are made once and shared by the suite, while each test gets its own server, so
// recorded requests and events don't carry over from one test to the next.
class K8sClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto c = testing::certs::Certs::Make();
    ASSERT_TRUE(c) << c.error().Text();
    certs_ = new testing::certs::Certs(std::move(*c));
  }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    auto a = FakeAPI::Start({.cert = certs_->server.cert,
                             .key = certs_->server.key,
                             .token = "s3cret-token",
                             .hold = 200ms});
    ASSERT_TRUE(a) << a.error().Text();
    api_ = std::move(*a);
  }
  // Both arguments are spliced in as raw YAML: their lines need four spaces of indent to land
  // under "user:" or "cluster:", and a closing newline to keep the next key on its own line. The
  // counter gives each call within a test its own file.
  std::string Kubeconfig(const std::string& user, const std::string& cluster_extra = "") {
    const std::string path = certs_->dir() + "/kubeconfig-" + std::to_string(++n_);
    Write(path,
          "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
          "contexts:\n- name: test\n  context: {cluster: c, user: u}\n"
          "clusters:\n- name: c\n  cluster:\n    server: " +
              api_->URL() + "\n" + cluster_extra + "users:\n- name: u\n  user:\n" + user);
    return path;
  }
  // Returns a fresh value each time, so a test can spoil one field and know that the rest would
  // have worked.
  Config Good() {
    return Config{.server = api_->URL(), .ca_file = certs_->ca.cert, .token = "s3cret-token"};
  }

  static testing::certs::Certs* certs_;
  std::unique_ptr<FakeAPI> api_;
  int n_ = 0;
};
testing::certs::Certs* K8sClient::certs_ = nullptr;

TEST_F(K8sClient, KubeconfigFilesDataTokenAndRefusals) {
  // Files, relative to the kubeconfig's folder.
  auto a = LoadKubeconfig(Kubeconfig(
      "    token: s3cret-token\n    client-certificate: " + certs_->client.cert +
          "\n    client-key: " + certs_->client.key + "\n",
      "    certificate-authority: " + certs_->ca.cert.substr(certs_->dir().size() + 1) + "\n"));
  ASSERT_TRUE(a) << a.error().Text();
  EXPECT_EQ(a->server, api_->URL());
  // The kubeconfig held only the part after the folder, so getting the full path back shows that
  // the folder was put in front. The client certificate was written with its full path and must
  // come back unchanged.
  EXPECT_EQ(a->ca_file, certs_->ca.cert);
  EXPECT_EQ(a->cert_file, certs_->client.cert);
  EXPECT_EQ(a->token, "s3cret-token");
  EXPECT_FALSE(a->insecure);

  // Inline data, base64 as the file holds it.
  auto b = LoadKubeconfig(Kubeconfig(
      "    token: s3cret-token\n    client-certificate-data: " + B64(Slurp(certs_->client.cert)) +
          "\n    client-key-data: " + B64(Slurp(certs_->client.key)) + "\n",
      "    certificate-authority-data: " + B64(Slurp(certs_->ca.cert)) + "\n"));
  ASSERT_TRUE(b) << b.error().Text();
  // The data fields hold decoded PEM, not the base64 of the kubeconfig.
  EXPECT_EQ(b->ca_data, Slurp(certs_->ca.cert));
  EXPECT_EQ(b->key_data, Slurp(certs_->client.key));
  auto client = Client::New(*b);
  ASSERT_TRUE(client);
  auto list = (*client)->ListEvents("default", {});
  ASSERT_TRUE(list) << list.error().Text();

  // "~" is the home folder.
  const std::string path = Kubeconfig("    token: x\n");
  const char* old_home = std::getenv("HOME");
  // Copied because the setenv below may invalidate the pointer from getenv; a null pointer can't
  // be made into a string, hence the test.
  const std::string saved = old_home ? old_home : "";
  setenv("HOME", certs_->dir().c_str(), 1);
  auto home = LoadKubeconfig("~/" + path.substr(certs_->dir().size() + 1));
  // Put back before the assertion, which would otherwise leave the test early with HOME still
  // changed.
  setenv("HOME", saved.c_str(), 1);
  ASSERT_TRUE(home) << home.error().Text();
  EXPECT_EQ(home->token, "x");

  struct Case {
    std::string user, cluster_extra, want;
  } cases[] = {
      {"    exec:\n      command: get-token\n", "",
       "kubeconfig user \"u\": exec credential plugins are not supported"},
      {"    client-certificate-data: '!!!'\n", "", "client-certificate-data: illegal base64 data"},
  };
  for (const auto& c : cases) {
    auto r = LoadKubeconfig(Kubeconfig(c.user, c.cluster_extra));
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().Text(), c.want);
  }
  auto missing = LoadKubeconfig(certs_->dir() + "/none");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Text().find("can't read kubeconfig"), std::string::npos);
}

TEST_F(K8sClient, VerifiesTheServerAndSendsTheToken) {
  // The wrong authority is refused; the token never shows in the error.
  Config other = Good();
  other.ca_file = certs_->other_ca.cert;
  auto c1 = Client::New(other);
  // Creating the client succeeds even with the wrong authority; the refusal comes with the first
  // call, when the server is verified.
  ASSERT_TRUE(c1);
  auto bad = (*c1)->ListEvents("default", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text().find("s3cret"), std::string::npos);

  // insecure-skip-tls-verify only when set.
  auto insecure = LoadKubeconfig(
      Kubeconfig("    token: s3cret-token\n", "    insecure-skip-tls-verify: true\n"));
  ASSERT_TRUE(insecure);
  EXPECT_TRUE(insecure->insecure);
  auto c2 = Client::New(*insecure);
  ASSERT_TRUE(c2);
  // This kubeconfig names no authority, and the server's certificate was made for the test, so the
  // call can succeed only with verification off.
  EXPECT_TRUE((*c2)->ListEvents("default", {}));

  // A wrong token is the server's 401.
  Config wrong = Good();
  wrong.token = "nope";
  auto c3 = Client::New(wrong);
  auto unauth = (*c3)->ListEvents("default", {});
  ASSERT_FALSE(unauth);
  EXPECT_EQ(unauth.error().Text(), "the server answered 401: Unauthorized");

  auto c4 = Client::New(Good());
  auto ok = (*c4)->ListEvents("default", {{"fieldSelector", "type=Normal"}});
  ASSERT_TRUE(ok) << ok.error().Text();
  auto reqs = api_->Requests();
  ASSERT_FALSE(reqs.empty());
  // The "=" inside the value is escaped as %3D, while the one between key and value stays as it
  // is.
  EXPECT_EQ(reqs.back().target, "/api/v1/namespaces/default/events?fieldSelector=type%3DNormal");
  EXPECT_EQ(reqs.back().Header("authorization"), "Bearer s3cret-token");
}

// Uses a server of its own, started with `client_ca` and without a token, so that the client
// certificate alone decides.
TEST_F(K8sClient, ClientCertificateAsFileOrData) {
  auto a = FakeAPI::Start(
      {.cert = certs_->server.cert, .key = certs_->server.key, .client_ca = certs_->ca.cert});
  ASSERT_TRUE(a) << a.error().Text();
  Config base{.server = (*a)->URL(), .ca_file = certs_->ca.cert};
  Config files = base;
  files.cert_file = certs_->client.cert;
  files.key_file = certs_->client.key;
  Config data = base;
  data.cert_data = Slurp(certs_->client.cert);
  data.key_data = Slurp(certs_->client.key);
  for (const Config& ok : {files, data}) {
    auto c = Client::New(ok);
    ASSERT_TRUE(c);
    auto r = (*c)->ListEvents("default", {});
    EXPECT_TRUE(r) << r.error().Text();
  }
  EXPECT_EQ((*a)->ClientNames().size(), 2u);
  Config other = base;
  other.cert_file = certs_->other_client.cert;
  other.key_file = certs_->other_client.key;
  // One config presents no certificate at all, the other presents one this server must not accept.
  for (const Config& bad : {base, other}) {
    auto c = Client::New(bad);
    EXPECT_FALSE((*c)->ListEvents("default", {}));
  }
  // Still the two names from the accepted calls: a refused client leaves none behind.
  EXPECT_EQ((*a)->ClientNames().size(), 2u);
}

TEST_F(K8sClient, InClusterReadsTheServiceAccount) {
  const std::string dir = certs_->dir() + "/sa";
  ::mkdir(dir.c_str(), 0700);
  // The newline at the end must be trimmed on reading, as the token goes into a header line.
  Write(dir + "/token", "pod-token\n");
  Write(dir + "/ca.crt", Slurp(certs_->ca.cert));
  auto a = FakeAPI::Start(
      {.cert = certs_->server.cert, .key = certs_->server.key, .token = "pod-token"});
  ASSERT_TRUE(a);
  const std::string hp = (*a)->URL().substr(8);
  auto cfg = InClusterConfig(dir, hp);
  ASSERT_TRUE(cfg) << cfg.error().Text();
  EXPECT_EQ(cfg->token, "pod-token");
  auto c = Client::New(*cfg);
  ASSERT_TRUE((*c)->ListEvents("", {}));
  EXPECT_EQ((*a)->Requests().back().Header("authorization"), "Bearer pod-token");
  EXPECT_EQ((*a)->Requests().back().path, "/api/v1/events");

  // Without a `host_port` the server comes from the environment; clearing the variable makes the
  // error certain even when the tests run inside a pod.
  unsetenv("KUBERNETES_SERVICE_HOST");
  auto none = InClusterConfig(dir);
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().Text().find("KUBERNETES_SERVICE_HOST"), std::string::npos);
}

TEST_F(K8sClient, ListThenWatchAndStop) {
  api_->Add(FakeAPI::MakeEvent("default", "old", "Normal"));
  auto c = Client::New(Good());
  auto list = (*c)->ListEvents("default", {});
  ASSERT_TRUE(list) << list.error().Text();
  EXPECT_EQ(list->items.size(), 1u);
  EXPECT_EQ(list->resource_version, std::to_string(api_->ResourceVersion()));

  // The fake answers a watch once it has something (a real server sends its headers at once).
  api_->Add(FakeAPI::MakeEvent("default", "new", "Normal"));
  // Must not reach the watch on "default": the event expected straight after "new" is the deletion
  // of "old".
  api_->Add(FakeAPI::MakeEvent("other", "elsewhere", "Normal"));
  api_->Delete("default", "old");
  auto w = (*c)->WatchEvents("default", {{"resourceVersion", list->resource_version}});
  ASSERT_TRUE(w) << w.error().Text();
  auto e = (*w)->ResultChan().Recv();
  ASSERT_TRUE(e) << (*w)->EndReason();
  EXPECT_EQ(e->type, "ADDED");
  EXPECT_EQ(e->object["metadata"]["name"], "new");
  e = (*w)->ResultChan().Recv();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->type, "DELETED");
  EXPECT_EQ(e->object["metadata"]["name"], "old");
  // The server ends the stream: the queue closes cleanly.
  EXPECT_FALSE((*w)->ResultChan().Recv());
  EXPECT_EQ((*w)->EndReason(), "");

  // Stop ends a stream whose reader no longer reads, at once, and closes the queue.
  api_->Add(FakeAPI::MakeEvent("default", "a", "Normal"));
  api_->Add(FakeAPI::MakeEvent("default", "b", "Normal"));
  auto w2 = (*c)->WatchEvents("default", {{"resourceVersion", list->resource_version}});
  ASSERT_TRUE(w2);
  // Reads a single event and leaves the later ones unread, so Stop has to work while nobody is
  // receiving.
  ASSERT_TRUE((*w2)->ResultChan().Recv());
  const auto t0 = std::chrono::steady_clock::now();
  (*w2)->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  EXPECT_TRUE((*w2)->ResultChan().IsClosed());

  // A line over 16 MiB ends the watch with its reason, not with unbounded memory.
  api_->PushStatus({{"kind", "Status"}, {"message", std::string(kMaxLine + 10, 'x')}});
  auto w4 =
      (*c)->WatchEvents("default", {{"resourceVersion", std::to_string(api_->ResourceVersion())}});
  ASSERT_TRUE(w4);
  EXPECT_FALSE((*w4)->ResultChan().Recv());
  // The limit is 16 << 20 = 16777216. The message alone is ten bytes longer, so the line is over
  // it whatever JSON surrounds it, and no part of it is delivered as an event.
  EXPECT_EQ((*w4)->EndReason(), "watch line longer than 16777216 bytes");

  // 410 from the server is kGone.
  api_->Compact();
  auto w3 = (*c)->WatchEvents("default", {{"resourceVersion", "1"}});
  // Opening the watch succeeds; the 410 arrives inside the stream, as an ERROR event whose object
  // carries the code.
  ASSERT_TRUE(w3);
  auto gone = (*w3)->ResultChan().Recv();
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->type, "ERROR");
  EXPECT_EQ(gone->object["code"], 410);
}

TEST(Selectors, Syntax) {
  // A bare key, a negated key and an empty value are all valid. The comma inside "(b,c)" separates
  // values, not requirements.
  for (const char* ok : {"", "a", "!a", "a=b", "a==b", "a!=b", "a in (b,c)", "a notin (b)",
                         "app.kubernetes.io/name=web,tier!=db", "a=", "x>3"}) {
    EXPECT_TRUE(ParseLabelSelector(ok)) << ok;
  }
  // Among these, "a>x" fails because ">" compares integers, while "x>3" above passes.
  for (const char* bad : {"a in (b", "a b", "=b", "a=b=c", "a in b", "-a=b", "a>x"}) {
    EXPECT_FALSE(ParseLabelSelector(bad)) << bad;
  }
  // The last text is a=b\,c once C++ has read the literal: the escaped comma belongs to the value,
  // so this is one term and not two.
  for (const char* ok :
       {"", "type=Normal", "type==Warning", "type!=Normal,involvedObject.name=x", "a=b\\,c"}) {
    EXPECT_TRUE(ParseFieldSelector(ok)) << ok;
  }
  // Unlike a label selector, a field selector has no bare-key form, so "type" alone is refused. A
  // backslash can't precede just any character, hence the failure of "\q".
  for (const char* bad : {"type", "=x", "a=b=c", "a!b", "a=\\q"}) {
    EXPECT_FALSE(ParseFieldSelector(bad)) << bad;
  }
}

}  // namespace
}  // namespace zelk::pkg::k8s

namespace zelk::pkg::k8s {
namespace {

TEST(Quantity, IntegerAndThousandthsRoundedUp) {
  struct Case {
    const char* text;
    int64_t value, milli;
  };
  // Each column is rounded on its own: "100u" is 0.0001, or 0.1 thousandths, and both go up to 1.
  // "-1.5" goes away from zero to -2, yet is exactly -1500 thousandths. "2Gi" counts in powers of
  // 1024, "1.25k" in powers of 1000. "12E" is 12 * 10^18, beyond the int64 maximum of about 9.22 *
  // 10^18.
  const Case cases[] = {
      {"500m", 1, 500},
      {"4", 4, 4000},
      {"1.5", 2, 1500},
      {"0", 0, 0},
      {"100u", 1, 1},
      {"2Gi", 2147483648, 2147483648000},
      {"128974848", 128974848, 128974848000},
      {"129e6", 129000000, 129000000000},
      {"1.25k", 1250, 1250000},
      {"+3M", 3000000, 3000000000},
      {"-1.5", -2, -1500},
      {"12E", INT64_MAX, INT64_MAX},  // held to the range
  };
  for (const auto& c : cases) {
    auto q = ParseQuantity(c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().Text();
    EXPECT_EQ(q->value, c.value) << c.text;
    EXPECT_EQ(q->milli_value, c.milli) << c.text;
  }
  // "1e" is an exponent without digits, although a capital "E" alone is a valid suffix, as in
  // "12E" above. A suffix without a number, an unknown suffix and an inner space are refused too.
  for (const char* bad : {"", "m", "1Zi", "1.2.3", "abc", "1e", "5 m", "1Kii"}) {
    auto q = ParseQuantity(bad);
    ASSERT_FALSE(q) << bad;
    EXPECT_THAT(q.error().Text(), ::testing::StartsWith("quantities must match")) << bad;
  }
}

}  // namespace
}  // namespace zelk::pkg::k8s

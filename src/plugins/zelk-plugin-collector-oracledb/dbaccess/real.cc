#include "plugins/zelk-plugin-collector-oracledb/dbaccess/real.h"

#include <dlfcn.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace zelk::plugins::oracledb::dbaccess {

namespace {

// The part of the library's C call interface used here, as the library exports it.
using sword = int;
using sb2 = int16_t;
using sb4 = int32_t;
using ub2 = uint16_t;
using ub4 = uint32_t;
using OraText = unsigned char;

constexpr sword kSuccess = 0;
constexpr sword kSuccessWithInfo = 1;
constexpr sword kNoData = 100;

constexpr ub4 kDefault = 0;
constexpr ub4 kThreaded = 0x1;
constexpr ub4 kHandleEnv = 1;
constexpr ub4 kHandleError = 2;
constexpr ub4 kHandleStmt = 4;
constexpr ub4 kDescParam = 53;
constexpr ub4 kNativeSyntax = 1;
constexpr ub2 kFetchNext = 0x02;
constexpr ub4 kAttrDataType = 2;
constexpr ub4 kAttrName = 4;
constexpr ub4 kAttrPrefetchRows = 11;
constexpr ub4 kAttrParamCount = 18;
constexpr ub4 kAttrStmtType = 24;
constexpr ub2 kStmtSelect = 1;
constexpr ub2 kTypeNumber = 2;
constexpr ub2 kTypeInteger = 3;
constexpr ub2 kTypeFloat = 4;
constexpr ub2 kTypeBinaryFloat = 100;
constexpr ub2 kTypeBinaryDouble = 101;
constexpr ub2 kDefineString = 5;
constexpr ub2 kDefineDouble = 22;
constexpr ub2 kCharsetUTF8 = 873;
constexpr sb4 kTextColumnBytes = 32768;

struct Api {
  sword (*EnvNlsCreate)(void** env, ub4 mode, void* ctx, void* (*)(void*, size_t),
                        void* (*)(void*, void*, size_t), void (*)(void*, void*), size_t, void**,
                        ub2 charset, ub2 ncharset);
  sword (*HandleAlloc)(const void* parent, void** handle, ub4 type, size_t, void**);
  sword (*HandleFree)(void* handle, ub4 type);
  sword (*ErrorGet)(void* handle, ub4 record, OraText* sqlstate, sb4* code, OraText* buf, ub4 size,
                    ub4 type);
  sword (*Logon2)(void* env, void* err, void** svc, const OraText* user, ub4 user_len,
                  const OraText* password, ub4 password_len, const OraText* db, ub4 db_len,
                  ub4 mode);
  sword (*Logoff)(void* svc, void* err);
  sword (*Ping)(void* svc, void* err, ub4 mode);
  sword (*StmtPrepare2)(void* svc, void** stmt, void* err, const OraText* text, ub4 len,
                        const OraText* key, ub4 key_len, ub4 language, ub4 mode);
  sword (*StmtRelease)(void* stmt, void* err, const OraText* key, ub4 key_len, ub4 mode);
  sword (*StmtExecute)(void* svc, void* stmt, void* err, ub4 iters, ub4 rowoff, const void*, void*,
                       ub4 mode);
  sword (*StmtFetch2)(void* stmt, void* err, ub4 rows, ub2 orientation, sb4 offset, ub4 mode);
  sword (*AttrGet)(const void* handle, ub4 type, void* attr, ub4* size, ub4 attr_type, void* err);
  sword (*AttrSet)(void* handle, ub4 type, void* attr, ub4 size, ub4 attr_type, void* err);
  sword (*ParamGet)(const void* handle, ub4 type, void* err, void** param, ub4 pos);
  sword (*DescriptorFree)(void* desc, ub4 type);
  sword (*DefineByPos)(void* stmt, void** define, void* err, ub4 pos, void* value, sb4 size,
                       ub2 type, void* indicator, ub2* length, ub2* code, ub4 mode);
  sword (*TransRollback)(void* svc, void* err, ub4 flags);
};

template <typename F>
bool Bind(void* lib, const char* name, F& fn, std::string& missing) {
  fn = reinterpret_cast<F>(dlsym(lib, name));
  if (fn == nullptr && missing.empty()) missing = name;
  return fn != nullptr;
}

// The library, loaded once it is there; until then every call tries again.
Result<const Api*> Library() {
  static std::mutex mu;
  static Api api;
  static bool loaded = false;
  std::lock_guard lock(mu);
  if (loaded) return &api;
  void* lib = dlopen("libclntsh.so", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* why = dlerror();
    return Failf("Oracle client library not available: {}", why ? why : "cannot be loaded");
  }
  std::string missing;
  Bind(lib, "OCIEnvNlsCreate", api.EnvNlsCreate, missing);
  Bind(lib, "OCIHandleAlloc", api.HandleAlloc, missing);
  Bind(lib, "OCIHandleFree", api.HandleFree, missing);
  Bind(lib, "OCIErrorGet", api.ErrorGet, missing);
  Bind(lib, "OCILogon2", api.Logon2, missing);
  Bind(lib, "OCILogoff", api.Logoff, missing);
  Bind(lib, "OCIPing", api.Ping, missing);
  Bind(lib, "OCIStmtPrepare2", api.StmtPrepare2, missing);
  Bind(lib, "OCIStmtRelease", api.StmtRelease, missing);
  Bind(lib, "OCIStmtExecute", api.StmtExecute, missing);
  Bind(lib, "OCIStmtFetch2", api.StmtFetch2, missing);
  Bind(lib, "OCIAttrGet", api.AttrGet, missing);
  Bind(lib, "OCIAttrSet", api.AttrSet, missing);
  Bind(lib, "OCIParamGet", api.ParamGet, missing);
  Bind(lib, "OCIDescriptorFree", api.DescriptorFree, missing);
  Bind(lib, "OCIDefineByPos", api.DefineByPos, missing);
  Bind(lib, "OCITransRollback", api.TransRollback, missing);
  if (!missing.empty()) {
    dlclose(lib);
    return Failf("Oracle client library not available: it lacks {}", missing);
  }
  loaded = true;
  return &api;
}

// One environment, error handle and logged-on service context.
struct Handles {
  const Api* api = nullptr;
  void* env = nullptr;
  void* err = nullptr;
  void* svc = nullptr;

  ~Handles() {
    if (svc != nullptr) api->Logoff(svc, err);
    if (err != nullptr) api->HandleFree(err, kHandleError);
    if (env != nullptr) api->HandleFree(env, kHandleEnv);
  }

  // The library's text of the last failure on the error handle.
  Error Failure(sword status, std::string_view what) const {
    std::array<OraText, 3072> buf{};
    sb4 code = 0;
    if (err != nullptr &&
        api->ErrorGet(err, 1, nullptr, &code, buf.data(), buf.size(), kHandleError) == kSuccess) {
      std::string text(reinterpret_cast<const char*>(buf.data()));
      while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
      return Errorf("{}: {}", what, text);
    }
    return Errorf("{}: call failed with status {}", what, status);
  }
};

bool Ok(sword s) { return s == kSuccess || s == kSuccessWithInfo; }

class LibraryCursor final : public Cursor {
 public:
  LibraryCursor(std::shared_ptr<Handles> h, void* stmt) : h_(std::move(h)), stmt_(stmt) {}

  Result<void> Describe() {
    ub4 count = 0;
    if (auto s = h_->api->AttrGet(stmt_, kHandleStmt, &count, nullptr, kAttrParamCount, h_->err);
        !Ok(s)) {
      return Fail(h_->Failure(s, "could not describe the result"));
    }
    columns_.resize(count);
    numeric_.resize(count);
    doubles_.resize(count);
    indicators_.resize(count);
    lengths_.resize(count);
    texts_.resize(count);
    for (ub4 i = 0; i < count; ++i) {
      void* param = nullptr;
      if (auto s = h_->api->ParamGet(stmt_, kHandleStmt, h_->err, &param, i + 1); !Ok(s)) {
        return Fail(h_->Failure(s, "could not describe a column"));
      }
      ub2 type = 0;
      OraText* name = nullptr;
      ub4 name_len = 0;
      h_->api->AttrGet(param, kDescParam, &type, nullptr, kAttrDataType, h_->err);
      h_->api->AttrGet(param, kDescParam, &name, &name_len, kAttrName, h_->err);
      h_->api->DescriptorFree(param, kDescParam);
      if (name != nullptr) columns_[i].assign(reinterpret_cast<const char*>(name), name_len);
      numeric_[i] = type == kTypeNumber || type == kTypeInteger || type == kTypeFloat ||
                    type == kTypeBinaryFloat || type == kTypeBinaryDouble;
      void* define = nullptr;
      sword s;
      if (numeric_[i]) {
        s = h_->api->DefineByPos(stmt_, &define, h_->err, i + 1, &doubles_[i], sizeof(double),
                                 kDefineDouble, &indicators_[i], &lengths_[i], nullptr, kDefault);
      } else {
        texts_[i].resize(kTextColumnBytes);
        s = h_->api->DefineByPos(stmt_, &define, h_->err, i + 1, texts_[i].data(), kTextColumnBytes,
                                 kDefineString, &indicators_[i], &lengths_[i], nullptr, kDefault);
      }
      if (!Ok(s)) return Fail(h_->Failure(s, "could not define a column"));
    }
    return {};
  }

  const std::vector<std::string>& Columns() const override { return columns_; }

  Result<bool> Fetch(std::vector<Cell>& row) override {
    const sword s = h_->api->StmtFetch2(stmt_, h_->err, 1, kFetchNext, 0, kDefault);
    if (s == kNoData) return false;
    if (!Ok(s)) return Fail(h_->Failure(s, "could not fetch a row"));
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      if (indicators_[i] == -1) {
        row[i] = std::monostate{};
      } else if (numeric_[i]) {
        row[i] = doubles_[i];
      } else {
        row[i] = std::string(texts_[i].data(), strnlen(texts_[i].data(), lengths_[i]));
      }
    }
    return true;
  }

  void Close() override {
    if (stmt_ != nullptr) h_->api->StmtRelease(stmt_, h_->err, nullptr, 0, kDefault);
    stmt_ = nullptr;
  }

 private:
  std::shared_ptr<Handles> h_;
  void* stmt_;
  std::vector<std::string> columns_;
  std::vector<bool> numeric_;
  std::vector<double> doubles_;
  std::vector<sb2> indicators_;
  std::vector<ub2> lengths_;
  std::vector<std::vector<char>> texts_;
};

class LibraryConnection final : public Connection {
 public:
  explicit LibraryConnection(std::shared_ptr<Handles> h) : h_(std::move(h)) {}

  Result<void> Ping() override {
    if (auto s = h_->api->Ping(h_->svc, h_->err, kDefault); !Ok(s)) {
      return Fail(h_->Failure(s, "ping failed"));
    }
    return {};
  }

  Result<std::unique_ptr<Cursor>> Query(std::string_view sql) override {
    // A read-only transaction of its own for every statement: the one before is ended first, so
    // each statement sees the database as it is now.
    h_->api->TransRollback(h_->svc, h_->err, kDefault);
    auto ro = Prepare("SET TRANSACTION READ ONLY");
    if (!ro) return Fail(ro.error());
    const sword set = h_->api->StmtExecute(h_->svc, *ro, h_->err, 1, 0, nullptr, nullptr, kDefault);
    h_->api->StmtRelease(*ro, h_->err, nullptr, 0, kDefault);
    if (!Ok(set)) return Fail(h_->Failure(set, "could not start a read-only transaction"));

    auto stmt = Prepare(sql);
    if (!stmt) return Fail(stmt.error());
    ub2 type = 0;
    h_->api->AttrGet(*stmt, kHandleStmt, &type, nullptr, kAttrStmtType, h_->err);
    if (type != kStmtSelect) {
      h_->api->StmtRelease(*stmt, h_->err, nullptr, 0, kDefault);
      return Fail("only queries are run");
    }
    ub4 prefetch = 100;
    h_->api->AttrSet(*stmt, kHandleStmt, &prefetch, sizeof(prefetch), kAttrPrefetchRows, h_->err);
    if (auto s = h_->api->StmtExecute(h_->svc, *stmt, h_->err, 0, 0, nullptr, nullptr, kDefault);
        !Ok(s)) {
      Error e = h_->Failure(s, "query failed");
      h_->api->StmtRelease(*stmt, h_->err, nullptr, 0, kDefault);
      return Fail(std::move(e));
    }
    auto cursor = std::make_unique<LibraryCursor>(h_, *stmt);
    if (auto d = cursor->Describe(); !d) {
      cursor->Close();
      return Fail(d.error());
    }
    return std::unique_ptr<Cursor>(std::move(cursor));
  }

  void Close() override {
    if (h_->svc != nullptr) h_->api->Logoff(h_->svc, h_->err);
    h_->svc = nullptr;
  }

 private:
  Result<void*> Prepare(std::string_view sql) {
    void* stmt = nullptr;
    if (auto s = h_->api->StmtPrepare2(h_->svc, &stmt, h_->err,
                                       reinterpret_cast<const OraText*>(sql.data()), sql.size(),
                                       nullptr, 0, kNativeSyntax, kDefault);
        !Ok(s)) {
      return Fail(h_->Failure(s, "could not prepare the statement"));
    }
    return stmt;
  }

  std::shared_ptr<Handles> h_;
};

// The connect descriptor of the library's easy-connect syntax.
std::string Descriptor(const ConnSpec& spec) {
  std::string d;
  if (auto it = spec.options.find("ssl"); it != spec.options.end() && it->second == "true") {
    d = "tcps://";
  }
  d += spec.Address();
  if (auto it = spec.options.find("wallet"); it != spec.options.end()) {
    d += "?wallet_location=" + it->second;
  }
  return d;
}

class LibraryBackend final : public Backend {
 public:
  Result<std::unique_ptr<Connection>> Connect(const ConnSpec& spec) override {
    auto api = Library();
    if (!api) return Fail(api.error());
    auto h = std::make_shared<Handles>();
    h->api = *api;
    if (auto s = h->api->EnvNlsCreate(&h->env, kThreaded, nullptr, nullptr, nullptr, nullptr, 0,
                                      nullptr, kCharsetUTF8, kCharsetUTF8);
        !Ok(s)) {
      return Failf("could not create the client environment (status {})", s);
    }
    if (auto s = h->api->HandleAlloc(h->env, &h->err, kHandleError, 0, nullptr); !Ok(s)) {
      return Failf("could not create the client's error handle (status {})", s);
    }
    const std::string db = Descriptor(spec);
    if (auto s = h->api->Logon2(
            h->env, h->err, &h->svc, reinterpret_cast<const OraText*>(spec.user.data()),
            spec.user.size(), reinterpret_cast<const OraText*>(spec.password.data()),
            spec.password.size(), reinterpret_cast<const OraText*>(db.data()), db.size(), kDefault);
        !Ok(s)) {
      h->svc = nullptr;
      return Fail(h->Failure(s, "could not log on"));
    }
    return std::unique_ptr<Connection>(std::make_unique<LibraryConnection>(std::move(h)));
  }
};

}  // namespace

std::shared_ptr<Backend> NewClientLibraryBackend() { return std::make_shared<LibraryBackend>(); }

}  // namespace zelk::plugins::oracledb::dbaccess

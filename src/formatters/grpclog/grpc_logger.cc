/*
 * Routes gRPC's process-wide log callback into the daemon's logger. Install stores an adapter in a
 * shared slot, sets the framework's verbosity and registers Dispatch, which fetches the adapter
 * for each message and lets it write a debug record.
 */
#include "formatters/grpclog/grpc_logger.h"

#include <grpc/support/log.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

namespace zelk::formatters::grpclog {
namespace {

using pkg::log::Level;

// The installed adapter. Never destroyed: the framework may log from its own threads while the
// process ends.
struct Installed {
  std::mutex mu;
  std::shared_ptr<const grpcLogger> logger;
};

Installed& Current() {
  static Installed* installed = new Installed();
  return *installed;
}

std::string_view SeverityName(gpr_log_severity severity) {
  switch (severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      return "debug";
    case GPR_LOG_SEVERITY_INFO:
      return "info";
    case GPR_LOG_SEVERITY_ERROR:
      return "error";
  }
  return "unknown";
}

// Holds the lock only while copying the pointer. Writing happens outside it, so a slow sink does
// not block Install, and the copy keeps a replaced adapter alive until this message is written.
void Dispatch(gpr_log_func_args* args) {
  std::shared_ptr<const grpcLogger> logger;
  {
    Installed& c = Current();
    std::lock_guard lk(c.mu);
    logger = c.logger;
  }
  if (!logger || args == nullptr) return;
  logger->Write(SeverityName(args->severity), args->message ? args->message : "", args->file,
                args->line);
}

}  // namespace

grpcLogger::grpcLogger(const pkg::log::Entry& base) : logF(base.With("module", "grpc-internal")) {}

void grpcLogger::Write(std::string_view level, std::string_view message, const char* file,
                       int line) const {
  // The framework's verbosity changes only in Install, so this check covers a level changed since
  // then, and the error messages that still arrive below debug.
  if (!logF.Enabled(Level::kDebug)) return;
  pkg::log::Record r;
  r.time = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  r.level = Level::kDebug;
  r.message = std::string(message);
  r.fields = logF.fields();
  r.fields.insert_or_assign("grpc-internal-level", level);
  r.file = file ? file : "";
  r.line = line;
  // The record goes straight to the logger so that it keeps the framework's file and line.
  logF.logger()->Write(std::move(r));
}

bool grpcLogger::V(int) const { return logF.Enabled(Level::kDebug); }

void Install(const pkg::log::Entry& base) {
  auto logger = std::make_shared<const grpcLogger>(base);
  // Asked before the pointer is moved into the slot below.
  bool verbose = logger->V(0);
  {
    Installed& c = Current();
    std::lock_guard lk(c.mu);
    c.logger = std::move(logger);
  }
  gpr_set_log_verbosity(verbose ? GPR_LOG_SEVERITY_DEBUG : GPR_LOG_SEVERITY_ERROR);
  gpr_set_log_function(&Dispatch);
}

}  // namespace zelk::formatters::grpclog

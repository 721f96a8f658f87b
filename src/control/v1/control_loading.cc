// Loading, storing and unloading plugins, with the trust level's signature check.
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "control/v1/control.h"
#include "control/v1/control_util.h"
#include "control/v1/plugin_manager.h"
#include "core/control_event/control_event.h"
#include "core/plugin/key.h"
#include "core/plugin/types.h"
#include "pkg/paths/paths.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::control::v1 {

namespace {

namespace events = ::zelk::core::control_event;
namespace serror = ::zelk::core::serror;

// Start of the message Unload returns for a plugin in use; the list of task ids follows after a
// colon.
constexpr std::string_view kPluginInUse =
    "Plugin is used by running task. Stop the task to be able to unload the plugin";

// Removes an unpacked package's folder on every way out.
class FolderGuard {
 public:
  // An empty folder makes the guard do nothing, which is how Load uses it for plugins that are not
  // packages. Copying is disabled so that one guard alone owns the removal.
  explicit FolderGuard(std::string folder) : folder_(std::move(folder)) {}
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  ~FolderGuard() {
    if (folder_.empty()) return;
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing a filesystem
    // error out of a destructor. The failure is logged and does not change the result of the load.
    std::filesystem::remove_all(folder_, ec);
    if (ec) {
      ControlLog()
          .With("_block", "load")
          .With("folder", folder_)
          .With("error", ec.message())
          .Warn("can't remove the unpacked package");
    }
  }

 private:
  std::string folder_;
};

// Gives load and unload errors the same three keys, so a reader of the fields can tell which
// plugin was meant. Unload adds impacted-tasks to the same set.
serror::Fields PluginFields(std::string_view name, const pkg::semverutil::Version& version,
                            std::string_view type_word) {
  return serror::Fields{{"plugin-name", std::string(name)},
                        {"plugin-version", VersionValue(version)},
                        {"plugin-type", std::string(type_word)}};
}

}  // namespace

// Checks the signature as the trust level asks, has the plugin manager try the plugin out, then
// announces it with an event. Every early return comes before the event, so listeners hear of
// successful loads alone, and each return after the guard is made also removes the unpacked
// folder.
PluginResult pluginControl::Load(core::RequestedPlugin rp) {
  const auto log = ControlLog().With("_block", "load");
  if (!started_.load()) {
    auto e = serror::New(Error(std::string(kErrNotStarted)), serror::Fields{{"_block", "load"}});
    log.Error(e->Error());
    return std::unexpected(e);
  }
  auto made = rp.Details();
  if (!made) return std::unexpected(made.error());
  // The details are shared with the plugin manager, so the Signed flag set below and the later
  // clearing of ExecPath are seen through the loaded plugin too.
  std::shared_ptr<core::Details> details = *made;
  // A failed load leaves no unpacked package behind, and a loaded one runs from a fresh unpacking
  // of its package for every instance.
  FolderGuard unpacked(details->IsPackage ? pkg::paths::Dir(details->ExecPath) : std::string());

  // The level is read once, so a change made during the load cannot mix two levels. Level 0 skips
  // the check altogether, and even a correctly signed plugin is then not marked as signed.
  if (const int64_t trust = pluginTrust_.load(); trust != 0) {
    auto checked = SigningManager()->ValidateSignature(rp.Path(), rp.Signature());
    if (checked) {
      details->Signed = true;
    } else if (trust == 2) {
      // Level 2 still runs the check, but a failure costs the plugin its signed mark and a warning
      // instead of the load.
      log.With("error", pkg::stringutils::SanitizeString(checked.error().Text()))
          .Warn("Loading unsigned plugin");
      details->Signed = false;
    } else {
      // Level 1, and any level the daemon does not know, refuses what it cannot verify.
      return std::unexpected(serror::New(Error(checked.error().Text())));
    }
  }

  log.Info("plugin load called");
  auto lp = pluginManager_->PreloadAndKillPlugin(details, eventManager_);
  if (!lp) return std::unexpected(lp.error());
  // The path leads into the folder that the guard removes on return. The guard took its own copy
  // of the folder name earlier, so clearing the path here does not stop the removal.
  if (details->IsPackage) details->ExecPath.clear();

  auto e = std::make_shared<events::LoadPluginEvent>();
  e->Name = (*lp)->Name();
  e->Version = (*lp)->Version();
  e->Type = (*lp)->Type();
  e->Signed = details->Signed;
  (void)eventManager_->Emit(std::move(e));
  return std::shared_ptr<core::CatalogedPlugin>(*lp);
}

// Stores the uploaded bytes at their permanent place and loads them from the same request. The
// running state is checked before anything is written, although Load checks it again, so a stopped
// control leaves no file behind.
PluginResult pluginControl::SaveAndLoad(std::string_view name, core::plugin::PluginType type,
                                        const pkg::semverutil::Version& version,
                                        core::RequestedPlugin rp) {
  const auto log = ControlLog().With("_block", "load");
  if (!started_.load()) {
    auto e = serror::New(Error(std::string(kErrNotStarted)), serror::Fields{{"_block", "load"}});
    log.Error(e->Error());
    return std::unexpected(e);
  }
  const std::string type_word(core::plugin::String(type));
  // One upload at a time: a second upload of the same key must not replace (or remove) the file
  // the first one is loading.
  std::lock_guard lock(save_mu_);
  // A loaded plugin may run from the file at the upload path: it is never replaced.
  if (pluginManager_->all().contains(core::plugin::NewKeyV1(type_word, name, version))) {
    return std::unexpected(
        serror::New(Error("plugin is already loaded"), PluginFields(name, version, type_word)));
  }
  // The result tells both where the file is and whether this call wrote it; the clean-up after a
  // failed load depends on the second.
  auto saved = rp.SaveBinaryData(config_->PluginUploadPath, name, type_word, version);
  if (!saved) {
    log.With("error", pkg::stringutils::SanitizeString(saved.error().Text()))
        .Error("Cannot save plugin binary to a permanent location");
    return std::unexpected(AsZelkError(saved.error()));
  }
  // Runs with save_mu_ still held, which works because Load does not lock it. The request is moved
  // away here and must not be used afterwards.
  auto loaded = Load(std::move(rp));
  // A file that this call did not write is left in place even when the load fails. If the removal
  // fails, that is logged and the caller still gets the load's own error.
  if (!loaded && saved->written) {
    std::error_code ec;
    std::filesystem::remove(saved->path, ec);
    if (ec) {
      log.With("error", pkg::stringutils::SanitizeString(
                            fmt::format("remove {}: {}", saved->path, ec.message())))
          .Warn("can't remove binary file");
    }
  }
  return loaded;
}

// Looks the plugin up, asks the subscription groups whether a task needs it, and lets them run the
// unload under their mutex. The event follows once the unload has succeeded.
PluginResult pluginControl::Unload(std::string_view name, core::plugin::PluginType type,
                                   const pkg::semverutil::Version& version) {
  const std::string type_word(core::plugin::String(type));
  auto found = pluginManager_->get(core::plugin::NewKeyV1(type_word, name, version));
  if (!found) {
    return std::unexpected(
        serror::New(Error("plugin not found"), PluginFields(name, version, type_word)));
  }
  // Keeps the plugin alive after the manager has dropped it, since its name, version and type are
  // still needed for the event and the return value.
  const std::shared_ptr<loadedPlugin> lp = *found;
  // Stays empty when the callback was not run, which separates "not attempted" from "attempted and
  // failed".
  std::optional<LoadResult> unloaded;
  // The groups keep their mutex through the unload, so no task comes to need the plugin between
  // the check and the unload.
  auto errs = subscriptionGroups_->validatePluginUnloading(
      *lp, [&] { unloaded = pluginManager_->UnloadPlugin(lp->Name(), lp->Type(), lp->Version()); });
  if (!errs.empty()) {
    pkg::value::List ids;
    for (const auto& e : errs) {
      if (!e) continue;
      // Each objecting task contributes its id. An error that is null or has no task-id field adds
      // nothing to the list but still blocks the unload, because the decision rests on errs.
      if (auto it = e->Fields().find("task-id"); it != e->Fields().end()) ids.push_back(it->second);
    }
    const pkg::value::Value list(ids);
    auto fields = PluginFields(name, version, type_word);
    fields.emplace("impacted-tasks", list);
    return std::unexpected(
        serror::New(Errorf("{}: {}", kPluginInUse, pkg::value::Sprint(list)), fields));
  }
  // With no objections there are three outcomes: the callback did not run, it ran and the manager
  // failed, or the plugin is gone. The outer optional has to be tested before the inner result is
  // read.
  if (!unloaded) return std::unexpected(serror::New(Error("plugin not found")));
  if (!*unloaded) return std::unexpected(unloaded->error());

  auto e = std::make_shared<events::UnloadPluginEvent>();
  e->Name = lp->Name();
  e->Version = lp->Version();
  e->Type = lp->Type();
  (void)eventManager_->Emit(std::move(e));
  return std::shared_ptr<core::CatalogedPlugin>(lp);
}

// Succeeds without loading anything; the arguments serve the debug line alone. Success here
// therefore does not tell a caller that the plugin is loaded.
Result<void> pluginControl::LoadPlugin(const std::string& task_id, const std::string& plugin_name,
                                       const std::string& /*binary_name*/,
                                       core::plugin::PluginType type,
                                       core::plugin::RuntimeKind runtime_kind,
                                       const pkg::semverutil::Version& version) {
  using pkg::stringutils::SanitizeString;
  ControlLog()
      .With("_function", "LoadPlugin")
      .With("task-id", SanitizeString(task_id))
      .With("plugin-name", SanitizeString(plugin_name))
      .With("plugin-type", std::string(core::plugin::String(type)))
      .With("plugin-runtime", std::string(core::plugin::String(runtime_kind)))
      .With("plugin-version", SanitizeString(version.String()))
      .Debug("nothing to do in control v1");
  return {};
}

Result<std::shared_ptr<const core::TaskDetails>> pluginControl::GetTaskDetails(
    const std::string& task_id) {
  ControlLog()
      .With("_function", "GetTaskStatistics")
      .With("task-id", pkg::stringutils::SanitizeString(task_id))
      .Debug("nothing to do in control v1");
  // The object is default-made and non-null for every task id, known or not, so callers can read
  // it without a null check.
  return std::make_shared<const core::TaskDetail>();
}

}  // namespace zelk::control::v1

#include "zelk-plugin-lib/v1/plugin/diagnostics.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "pkg/duration/duration.h"
#include "pkg/stringutils/stringutils.h"
#include "pkg/value/value.h"

namespace zelk::plugin_lib::v1::plugin {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kHint =
    R"(! Please provide config in form of: -config '{"key":"kelly", "spirit-animal":"coatimundi"}')";

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    size_t size = 1;
    if (static_cast<unsigned char>(s[0]) >= 0x80) pkg::stringutils::DecodeRune(s, size);
    s.remove_prefix(size);
    ++n;
  }
  return n;
}

// Prints "<section> took <duration> \n\n" when it goes out of scope.
class TimeTrack {
 public:
  TimeTrack(const Printer& out, std::string_view section)
      : out_(out), section_(section), start_(SteadyClock::now()) {}
  ~TimeTrack() {
    auto elapsed =
        std::chrono::duration_cast<std::chrono::nanoseconds>(SteadyClock::now() - start_);
    out_(fmt::format("{} took {} \n\n", section_, pkg::duration::Format(elapsed)));
  }

 private:
  const Printer& out_;
  std::string_view section_;
  SteadyClock::time_point start_;
};

// One table row: the cells with " \t " between them and a newline.
void Row(std::string& table, const std::vector<std::string>& cells) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) table += " \t ";
    table += cells[i];
  }
  table += '\n';
}

std::string Warning(const std::string& key) {
  return fmt::format("! Warning: \"{}\" required by plugin and not provided in config \n", key);
}

std::string PrintRuntimeDetails(const Meta& meta) {
#if defined(__x86_64__)
  constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__)
  constexpr std::string_view kArch = "arm64";
#else
  constexpr std::string_view kArch = "unknown";
#endif
  return fmt::format(
      "Runtime Details:\n    PluginName: {}, Version: {} \n    RPC Type: {}, RPC Version: {} \n"
      "    Operating system: linux \n    Architecture: {} \n    Compiler: g++ {} \n",
      meta.Name, meta.Version, RPCTypeString(meta.RPCType), meta.RPCVersion, kArch, __VERSION__);
}

Result<void> PrintConfigPolicy(Collector& plugin, const Config& cfg, const Printer& out) {
  TimeTrack track(out, "printConfigPolicy");
  Result<ConfigPolicy> policy = plugin.GetConfigPolicy();
  if (!policy) return Unexpected(policy.error());
  out("Config Policy:\n");
  std::string table;
  std::string warnings;
  Row(table, {"NAMESPACE", "KEY", "TYPE", "REQUIRED", "DEFAULT", "MINIMUM", "MAXIMUM"});
  auto check = [&](const std::string& key, bool required) {
    if (required && cfg.find(key) == cfg.end()) warnings += Warning(key);
  };
  auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  for (const auto& [path, node] : policy->string_rules()) {
    for (const auto& [key, r] : node.rules) {
      Row(table,
          {path, key, "string", flag(r.required), r.has_default ? r.default_value : "", "", ""});
      check(key, r.required);
    }
  }
  for (const auto& [path, node] : policy->integer_rules()) {
    for (const auto& [key, r] : node.rules) {
      Row(table,
          {path, key, "integer", flag(r.required),
           r.has_default ? std::to_string(r.default_value) : "",
           r.has_min ? std::to_string(r.minimum) : "", r.has_max ? std::to_string(r.maximum) : ""});
      check(key, r.required);
    }
  }
  for (const auto& [path, node] : policy->float_rules()) {
    for (const auto& [key, r] : node.rules) {
      Row(table,
          {path, key, "float", flag(r.required), r.has_default ? PlainFloat(r.default_value) : "",
           r.has_min ? ShortFloat(r.minimum) : "", r.has_max ? ShortFloat(r.maximum) : ""});
      check(key, r.required);
    }
  }
  for (const auto& [path, node] : policy->bool_rules()) {
    for (const auto& [key, r] : node.rules) {
      Row(table, {path, key, "bool", flag(r.required), r.has_default ? flag(r.default_value) : "",
                  "", ""});
      check(key, r.required);
    }
  }
  out(AlignColumns(table));
  if (!warnings.empty()) {
    return Fail(warnings + std::string(kHint) + "\n");
  }
  return {};
}

Result<std::vector<Metric>> PrintMetricTypes(Collector& plugin, const Config& cfg,
                                             const Printer& out) {
  TimeTrack track(out, "printMetricTypes");
  auto types = plugin.GetMetricTypes(cfg);
  if (!types) {
    return Unexpected(Wrapf(types.error(), "! Error in the call to GetMetricTypes: \n{}"));
  }
  for (Metric& m : *types) m.Config = cfg;
  std::string text = "Metric catalog will be updated to include: \n";
  for (const Metric& m : *types) text += fmt::format("    Namespace: {} \n", m.Namespace.String());
  out(text);
  return types;
}

Result<void> PrintCollectMetrics(Collector& plugin, std::vector<Metric> requested,
                                 const Printer& out) {
  TimeTrack track(out, "printCollectMetrics");
  auto metrics = plugin.CollectMetrics(std::move(requested));
  if (!metrics) {
    return Unexpected(Wrapf(metrics.error(),
                            "! Error in the call to CollectMetrics. Please ensure your config "
                            "contains any required fields mentioned in the error below. \n {}"));
  }
  std::string text = "Metrics that can be collected right now are: \n";
  for (const Metric& m : *metrics) {
    std::string ns = m.Namespace.String();
    const size_t runes = RuneCount(ns);
    if (runes < 30) ns.append(30 - runes, ' ');
    text += fmt::format("    Namespace: {}  Type: {:<10}  Value: {} \n", ns, m.Data.TypeName(),
                        m.Data.Text());
  }
  out(text);
  return {};
}

}  // namespace

std::string PlainFloat(double f) { return pkg::value::FormatFloat(f, 'f', -1); }

std::string AlignColumns(std::string_view text) {
  constexpr size_t kTabWidth = 8;
  constexpr size_t kPadding = 1;
  std::vector<std::vector<std::string_view>> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    std::vector<std::string_view> cells;
    for (;;) {
      size_t tab = line.find('\t');
      cells.push_back(line.substr(0, tab));
      if (tab == std::string_view::npos) break;
      line = line.substr(tab + 1);
    }
    lines.push_back(std::move(cells));
  }
  // Columns hold the cells that a tab ends; the last cell of a line is not one of them.
  std::vector<size_t> widths;
  for (const auto& cells : lines) {
    for (size_t j = 0; j + 1 < cells.size(); ++j) {
      if (widths.size() <= j) widths.push_back(0);
      widths[j] = std::max(widths[j], RuneCount(cells[j]) + kPadding);
    }
  }
  std::string out;
  for (const auto& cells : lines) {
    for (size_t j = 0; j < cells.size(); ++j) {
      out += cells[j];
      if (j + 1 == cells.size()) break;
      const size_t cell_width = (widths[j] + kTabWidth - 1) / kTabWidth * kTabWidth;
      const size_t pad = cell_width - RuneCount(cells[j]);
      out.append((pad + kTabWidth - 1) / kTabWidth, '\t');
    }
    out += '\n';
  }
  return out;
}

Result<void> ShowDiagnostics(Collector& plugin, const Config& cfg, const Meta& meta,
                             const Printer& out) {
  TimeTrack total(out, "showDiagnostics");
  {
    TimeTrack track(out, "printRuntimeDetails");
    out(PrintRuntimeDetails(meta));
  }
  if (auto r = PrintConfigPolicy(plugin, cfg, out); !r) return r;
  auto types = PrintMetricTypes(plugin, cfg, out);
  if (!types) return Unexpected(types.error());
  if (auto r = PrintCollectMetrics(plugin, std::move(*types), out); !r) return r;
  out("Thank you for using this Zelk plugin. If you have questions or are running\n"
      "into errors, please get in touch with the maintainers of the zelk project\n"
      "through its issue tracker.");
  return {};
}

}  // namespace zelk::plugin_lib::v1::plugin

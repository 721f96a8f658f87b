#include "plugins/zelk-plugin-logs/utils/regex.h"

#include <nlohmann/json.hpp>

namespace zelk::plugins::logs::utils {

RegexWrapper::RegexWrapper(std::string_view text) : re_(text, re2::RE2::Quiet) {}

Result<std::shared_ptr<RegexWrapper>> RegexWrapper::Compile(std::string_view text) {
  std::shared_ptr<RegexWrapper> w(new RegexWrapper(text));
  if (!w->re_.ok()) return Fail(w->re_.error());
  return w;
}

bool RegexWrapper::MatchString(std::string_view text) const {
  return re2::RE2::PartialMatch(text, re_);
}

std::optional<std::string_view> RegexWrapper::FindString(std::string_view text) const {
  re2::StringPiece match;
  if (!re_.Match(text, 0, text.size(), re2::RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return std::string_view(match.data(), match.size());
}

std::string RegexWrapper::ReplaceAllString(std::string_view text, std::string_view rewrite) const {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, re_, rewrite);
  return out;
}

nlohmann::json RegexWrapper::MarshalJSON() const { return nlohmann::json(String()); }

pkg::json::Codec<std::shared_ptr<RegexWrapper>> RegexWrapperCodec() {
  return pkg::json::Codec<std::shared_ptr<RegexWrapper>>(
      "*utils.RegexWrapper", [](const nlohmann::json& v, std::shared_ptr<RegexWrapper>& out,
                                pkg::json::DecodeState& st, std::string_view name) {
        if (v.is_null()) return;
        if (!v.is_string()) {
          st.TypeError(pkg::json::bind_detail::Kind(v), name);
          return;
        }
        auto w = RegexWrapper::Compile(v.get_ref<const std::string&>());
        if (!w) {
          st.Abort(std::move(w.error()));
          return;
        }
        out = std::move(*w);
      });
}

}  // namespace zelk::plugins::logs::utils

#include "holt-plugin-lib/holt/translate.h"

#include <string>
#include <vector>

namespace zelk::holt_plugin_lib::holt {

namespace plugins = ::quorvel::holtclient::plugins;

jex::JexMessage TranslateMsgToJex(const plugins::Message& msg) {
  auto headers = jex::NewEmptyHeaders();
  for (const auto& [name, header] : msg.headers()) {
    if (header.values_size() > 0) {
      headers->Append(jex::NewHeader(
          name, std::vector<std::string>(header.values().begin(), header.values().end())));
    } else {
      headers->AppendValue(name, "");
    }
  }
  return jex::NewJexMessage(headers, msg.payload());
}

plugins::Message TranslateJexToMsg(const std::shared_ptr<jex::JexHeaders>& headers,
                                   const std::string& payload) {
  plugins::Message msg;
  if (headers != nullptr) {
    for (const auto& h : headers->GetAllHeaders()) {
      plugins::Header& entry = (*msg.mutable_headers())[h->GetHeaderName()];
      entry.Clear();
      for (auto& v : h->GetHeaderValues()) entry.add_values(std::move(v));
    }
  }
  msg.set_payload(payload);
  return msg;
}

}  // namespace zelk::holt_plugin_lib::holt

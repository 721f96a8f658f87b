#include "jex/jex.h"

#include <cstdint>
#include <utility>

#include "pkg/stringutils/unicode_case.h"

namespace zelk::jex {
namespace {

class jexHeader final : public JexHeader {
 public:
  jexHeader(std::string name, std::vector<std::string> values)
      : name(std::move(name)), value(std::move(values)) {}

  std::string GetHeaderName() const override { return ToLower(name); }
  void SetHeaderName(std::string_view new_name) override { name = ToLower(new_name); }
  std::vector<std::string> GetHeaderValues() const override { return value; }
  void SetHeaderValues(std::vector<std::string> values) override { value = std::move(values); }
  void AppendValue(std::string v) override { value.insert(value.begin(), std::move(v)); }

  Result<std::string> GetWinningValue() const override {
    if (value.empty()) return Fail("header values empty");
    return value.front();
  }

  Result<std::string> GetValue() const override {
    if (value.empty()) return Fail("header values empty");
    if (value.size() > 1) return Fail("header has multiple values");
    return value.front();
  }

  // The stored name as it is, for the exact comparisons of the list.
  const std::string& StoredName() const { return name; }

 private:
  std::string name;
  std::vector<std::string> value;
};

// The stored name of any header: ours without a copy, a caller's own implementation through its
// operation table.
std::string StoredName(const JexHeader& header) {
  if (const auto* own = dynamic_cast<const jexHeader*>(&header)) return own->StoredName();
  return header.GetHeaderName();
}

class jexHeaders final : public JexHeaders {
 public:
  void Append(std::shared_ptr<JexHeader> header) override {
    const std::string name = StoredName(*header);
    for (const auto& present : headersList) {
      if (StoredName(*present) == name) {
        std::vector<std::string> merged = header->GetHeaderValues();
        std::vector<std::string> previous = present->GetHeaderValues();
        merged.insert(merged.end(), std::make_move_iterator(previous.begin()),
                      std::make_move_iterator(previous.end()));
        present->SetHeaderValues(std::move(merged));
        return;
      }
    }
    headersList.push_front(std::move(header));
  }

  void AppendValue(std::string_view name, std::string v) override {
    std::vector<std::string> values;
    values.push_back(std::move(v));
    AppendValues(ToLower(name), std::move(values));
  }

  void AppendValues(std::string_view name, std::vector<std::string> values) override {
    Append(NewHeader(name, std::move(values)));
  }

  void Set(std::shared_ptr<JexHeader> header) override {
    Delete(StoredName(*header));
    Append(std::move(header));
  }

  void Delete(std::string_view name) override {
    for (auto it = headersList.begin(); it != headersList.end(); ++it) {
      if (StoredName(**it) == name) {
        headersList.erase(it);
        return;
      }
    }
  }

  Result<std::shared_ptr<JexHeader>> Get(std::string_view name) const override {
    const std::string lower = ToLower(name);
    for (const auto& header : headersList) {
      if (StoredName(*header) == lower) return header;
    }
    return Failf("can't get header value: {}", name);
  }

  Result<std::string> GetValue(std::string_view name) const override {
    auto header = Get(name);
    if (!header) return Fail(header.error());
    return (*header)->GetValue();
  }

  Result<std::shared_ptr<JexHeaders>> GetSubTree(std::string_view prefix) const override {
    auto tree = std::make_shared<jexHeaders>();
    for (const auto& header : headersList) {
      const std::string name = StoredName(*header);
      const std::string_view view(name);
      if (view == prefix ||
          (view.size() > prefix.size() && view.starts_with(prefix) && view[prefix.size()] == '-')) {
        tree->headersList.push_front(header);
      }
    }
    if (tree->headersList.empty()) return Failf("subtree not found for prefix: {}", prefix);
    return tree;
  }

  std::vector<std::shared_ptr<JexHeader>> GetAllHeaders() const override {
    return {headersList.begin(), headersList.end()};
  }

  std::map<std::string, std::vector<std::string>> GetAllHeadersAsMap() const override {
    std::map<std::string, std::vector<std::string>> table;
    for (const auto& header : headersList) {
      table.emplace(header->GetHeaderName(), header->GetHeaderValues());
    }
    return table;
  }

 private:
  std::list<std::shared_ptr<JexHeader>> headersList;
};

}  // namespace

std::string ToLower(std::string_view text) { return pkg::stringutils::ToLowerUnicode(text); }

std::shared_ptr<JexHeaders> NewEmptyHeaders() { return std::make_shared<jexHeaders>(); }

std::shared_ptr<JexHeader> NewHeader(std::string_view name, std::vector<std::string> values) {
  return std::make_shared<jexHeader>(ToLower(name), std::move(values));
}

JexMessage NewJexMessage(std::shared_ptr<JexHeaders> headers, std::string message) {
  return JexMessage{std::move(headers), std::move(message)};
}

}  // namespace zelk::jex

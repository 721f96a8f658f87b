/*
 * Pairs an ordinary error with a table of named fields and turns the pair back into an ordinary
 * error on request. Creation goes through NewFromTables, which refuses an error already marked
 * with kKind, the mark AsError puts on its result. The text is built anew at each Error() call and
 * so follows changes to the table.
 */
#include "core/serror/serror.h"

#include <stdexcept>

namespace zelk::core::serror {

namespace {

class zelkError final : public ZelkError {  // NOLINT: the one implementation
 public:
  zelkError(::zelk::Error err, serror::Fields fields)
      : err_(std::move(err)), fields_(std::move(fields)) {}

  std::string Error() const override {
    if (fields_.empty()) return err_.Text();
    // The %+v form of the table: the printer sorts text keys by their bytes, which is the
    // table's own order, so the entries are written in turn.
    std::string out = err_.Text();
    out += ", details: map[";
    bool first = true;
    for (const auto& [k, v] : fields_) {
      // The space goes before each entry but the first, so none trails: "name:cpu version:2".
      if (!first) out += ' ';
      first = false;
      out += k;
      out += ':';
      out += pkg::value::SprintPlus(v);
    }
    out += ']';
    return out;
  }
  serror::Fields& Fields() override { return fields_; }
  const serror::Fields& Fields() const override { return fields_; }
  void SetFields(serror::Fields fields) override { fields_ = std::move(fields); }
  const ::zelk::Error& Unwrap() const override { return err_; }

 private:
  ::zelk::Error err_;
  serror::Fields fields_;
};

}  // namespace

::zelk::Error ZelkError::AsError() const {
  // Error() runs at this point, so fields changed afterwards do not reach the returned error.
  return ::zelk::Error::Wrap(Error(), Unwrap()).WithKind(std::string(kKind));
}

ZelkErrorPtr NewFromTables(const ::zelk::Error& err, std::span<const Fields* const> tables) {
  // Looks at the outermost Kind alone; an error with a ZelkError further down its causes passes.
  if (err.Kind() == kKind) {
    throw std::logic_error("You are trying to wrap a zelkError around a zelkError. Don't do this.");
  }
  serror::Fields fields;
  for (const Fields* t : tables) {
    for (const auto& [k, v] : *t) fields.insert_or_assign(k, v);
  }
  return std::make_shared<zelkError>(err, std::move(fields));
}

ZelkErrors FromErrors(const std::vector<std::optional<::zelk::Error>>& errors) {
  ZelkErrors out;
  out.reserve(errors.size());
  for (const auto& e : errors) {
    // New throws if an entry has Kind kKind, and then no list is returned.
    out.push_back(New(e.has_value() ? *e : ::zelk::Error("no error provided")));
  }
  return out;
}

}  // namespace zelk::core::serror

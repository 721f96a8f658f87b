#include "pkg/errors/errors.h"

namespace zelk {

Error::Error(std::string text)
    : state_(std::make_shared<const State>(
          State{std::move(text), nullptr, std::make_shared<const int>(0), {}})) {}

Error Error::Wrap(std::string text, Error cause) {
  auto c = std::make_shared<const Error>(std::move(cause));
  return Error(std::make_shared<const State>(
      State{std::move(text), std::move(c), std::make_shared<const int>(0), {}}));
}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->SameIdentity(target)) return true;
  }
  return false;
}

Error Error::WithKind(std::string kind) const {
  auto s = std::make_shared<State>(*state_);
  s->kind = std::move(kind);
  return Error(std::shared_ptr<const State>(std::move(s)));
}

}  // namespace zelk

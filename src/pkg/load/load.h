// LoadTo: a typed store into a caller's variable, for code that hands a value to whoever asked
// for it without knowing what the asker holds.
//
//   int64_t limit = 0;
//   load::LoadTo(int64_t{5}, &limit);  // limit == 5
//   load::LoadTo(7, &limit);           // an int is not an int64_t: limit stays 5
//
// Only the exact type stores: the target must be a non-null pointer whose pointed-to type is
// exactly the value's type (after dropping references and cv-qualifiers of the value). A pointer
// to another type (int64_t* for an int value, a pointer to const, a base class), a null pointer
// or a target that is not a pointer at all stores nothing, and nothing is reported. No
// conversion is ever made, so a string literal does not store into a std::string.
#pragma once

#include <type_traits>
#include <utility>

namespace zelk::pkg::load {

template <typename V, typename Target>
void LoadTo(V&& value, Target&& target) {
  using Value = std::remove_cvref_t<V>;
  using Ptr = std::remove_cvref_t<Target>;
  if constexpr (std::is_pointer_v<Ptr>) {
    if constexpr (std::is_same_v<std::remove_pointer_t<Ptr>, Value>) {
      if (target != nullptr) *target = std::forward<V>(value);
    }
  }
}

}  // namespace zelk::pkg::load

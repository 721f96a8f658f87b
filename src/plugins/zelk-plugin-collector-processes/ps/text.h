// Texts of process records that many records share: a user name, a command line such as
// "sleep 86400" that a thousand processes have in common. A Text is an immutable string held by
// reference; copying one never allocates, and a TextPool hands out one Text per distinct content,
// so the process cache keeps each user name and command line once however many processes have it.
//
//   TextPool pool;
//   Text a = pool.Intern("root"), b = pool.Intern("root");   // the same string, held twice
//   pool.Sweep();                                            // forgets texts nobody holds
//
// A Text made from a string (Text("x")) is its own, outside any pool: records built by hand, in
// tests or by grouping, stay as easy to write as with plain strings.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <unordered_set>

namespace zelk::plugins::processes::ps {

class Text {
 public:
  Text() = default;
  Text(std::string s)  // NOLINT(google-explicit-constructor): records read as plain strings
      : s_(s.empty() ? nullptr : std::make_shared<const std::string>(std::move(s))) {}
  Text(const char* s) : Text(std::string(s)) {}  // NOLINT(google-explicit-constructor)

  const std::string& str() const { return s_ ? *s_ : Empty(); }
  operator const std::string&() const { return str(); }  // NOLINT(google-explicit-constructor)
  std::string_view view() const { return str(); }
  bool empty() const { return !s_; }
  size_t size() const { return s_ ? s_->size() : 0; }

  friend bool operator==(const Text& a, const Text& b) {
    return a.s_ == b.s_ || a.str() == b.str();
  }
  friend std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.str(); }

 private:
  friend class TextPool;
  explicit Text(std::shared_ptr<const std::string> s) : s_(std::move(s)) {}
  static const std::string& Empty() {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> s_;
};

// One Text per distinct content. Not thread-safe: its owner guards it.
class TextPool {
 public:
  Text Intern(std::string_view s) {
    if (s.empty()) return Text();
    if (auto it = texts_.find(s); it != texts_.end()) return Text(*it);
    return Text(*texts_.insert(std::make_shared<const std::string>(s)).first);
  }
  // Forgets the texts that only the pool holds any more.
  void Sweep() {
    for (auto it = texts_.begin(); it != texts_.end();) {
      it = it->use_count() == 1 ? texts_.erase(it) : std::next(it);
    }
  }
  size_t size() const { return texts_.size(); }

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    size_t operator()(const std::shared_ptr<const std::string>& s) const { return (*this)(*s); }
  };
  struct Equal {
    using is_transparent = void;
    static std::string_view V(std::string_view s) { return s; }
    static std::string_view V(const std::shared_ptr<const std::string>& s) { return *s; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      return V(a) == V(b);
    }
  };
  std::unordered_set<std::shared_ptr<const std::string>, Hash, Equal> texts_;
};

}  // namespace zelk::plugins::processes::ps

// The debug walks and printers of the token list: the tree of nodes, the pre-order walk that
// interleaves tokens with the text between them, and the listings built on them. They run on the
// calling thread and print to the stream they are given.
#include <utility>

#include "pkg/value/value.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"

namespace zelk::plugins::bridge::toml {
namespace {

std::string Quoted(std::u32string_view buffer, int32_t begin, int32_t end) {
  const auto size = static_cast<int32_t>(buffer.size());
  begin = std::clamp(begin, 0, size);
  end = std::clamp(end, begin, size);
  return pkg::value::Quote(
      ast::Utf8(buffer.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin))));
}

}  // namespace

node32::~node32() {
  // Unlink the whole subtree into a list first, so that long sibling chains and deep trees are
  // freed by a loop rather than one nested destructor call per node.
  std::vector<std::unique_ptr<node32>> pending;
  if (up) pending.push_back(std::move(up));
  if (next) pending.push_back(std::move(next));
  while (!pending.empty()) {
    std::unique_ptr<node32> n = std::move(pending.back());
    pending.pop_back();
    if (n->up) pending.push_back(std::move(n->up));
    if (n->next) pending.push_back(std::move(n->next));
  }
}

void node32::Print(std::ostream& out, std::u32string_view buffer) const {
  std::vector<std::pair<const node32*, int>> pending{{this, 0}};
  while (!pending.empty()) {
    auto [n, depth] = pending.back();
    pending.pop_back();
    out << std::string(static_cast<size_t>(depth), ' ') << "\33[34m" << RuleName(n->token.rule)
        << "\33[m " << Quoted(buffer, n->token.begin, n->token.end) << "\n";
    // The sibling comes after the children.
    if (n->next) pending.emplace_back(n->next.get(), depth);
    if (n->up) pending.emplace_back(n->up.get(), depth + 1);
  }
}

std::unique_ptr<node32> tokenList::AST() const {
  std::vector<std::unique_ptr<node32>> stack;
  bool first = true;
  Tokens([&](const token32& t) {
    if (first) {
      first = false;
      stack.push_back(std::make_unique<node32>(t));
      return;
    }
    if (t.begin == t.end) return;
    auto node = std::make_unique<node32>(t);
    // The nodes on top of the stack that lie within this one become its children, in list
    // order: the last one popped is the first child.
    std::unique_ptr<node32> children;
    while (!stack.empty() && stack.back()->token.begin >= t.begin &&
           stack.back()->token.end <= t.end) {
      std::unique_ptr<node32> child = std::move(stack.back());
      stack.pop_back();
      child->next = std::move(children);
      children = std::move(child);
    }
    node->up = std::move(children);
    stack.push_back(std::move(node));
  });
  if (stack.empty()) return nullptr;
  return std::move(stack.back());
}

void tokenList::PreOrder(const std::function<void(const walkState&)>& f) const {
  const auto& ordered = Order();
  const auto levels = static_cast<int32_t>(ordered.size());
  std::vector<int32_t> depths(static_cast<size_t>(levels), 0);
  // The token at slot `i` of `level`, or nothing: the zero slot closing each group and anything
  // beyond it are no tokens.
  auto at = [&](int32_t level, int32_t i) -> const token32* {
    if (level < 0 || level >= levels || i < 0) return nullptr;
    const auto& group = ordered[static_cast<size_t>(level)];
    return static_cast<size_t>(i) + 1 < group.size() ? &group[static_cast<size_t>(i)] : nullptr;
  };
  auto cursor = [&](int32_t level) -> int32_t& { return depths[static_cast<size_t>(level)]; };
  auto parent = [](const token32* a, const token32* b) {
    return a && b && a->begin <= b->begin && b->end <= a->end && a->next > b->next;
  };
  auto emit = [&](pegRule rule, int32_t begin, int32_t end, int32_t depth, bool leaf) {
    f(walkState{token32{rule, begin, end, depth}, leaf, &depths});
  };

  if (levels < 2) return;
  const token32* a = at(0, 0);
  const token32* b = at(1, 0);
  if (!a || !b) return;
  cursor(0) = 1;
  int32_t depth = 1;
  for (;;) {
    // The text before b: from its previous sibling under a, else from a's start.
    const token32* c = at(depth, cursor(depth) - 1);
    const token32* before_a = at(depth - 1, cursor(depth - 1) - 2);
    if (c && parent(a, c) && !parent(before_a, c)) {
      if (c->end != b->begin) emit(rule_In_, c->end, b->begin, depth, true);
    } else if (a->begin < b->begin) {
      emit(rulePre_, a->begin, b->begin, depth, true);
    }
    const token32* child = depth + 1 < levels ? at(depth + 1, cursor(depth + 1)) : nullptr;
    if (parent(b, child)) {
      emit(b->rule, b->begin, b->end, depth, false);
      cursor(depth)++;
      a = b;
      b = child;
      depth++;
      continue;
    }
    emit(b->rule, b->begin, b->end, depth, true);
    cursor(depth)++;
    bool reported = true;
    for (;;) {
      const token32* sibling = at(depth, cursor(depth));
      if (parent(a, sibling)) {
        b = sibling;
        break;
      }
      if ((reported || parent(a, b)) && b->end < a->end) {
        emit(rule_Suf, b->end, a->end, depth, true);
      }
      reported = false;
      depth--;
      if (depth == 0) return;
      b = a;
      a = at(depth - 1, cursor(depth - 1) - 1);
      if (!a) return;
    }
  }
}

void tokenList::Print(std::ostream& out) const {
  Tokens([&](const token32& t) { out << t.String() << "\n"; });
}

void tokenList::PrintSyntaxTree(std::ostream& out, std::u32string_view buffer) const {
  // The walk starts below the root (the first token of level 0), which heads the tree.
  const auto& ordered = Order();
  if (ordered.size() >= 2 && ordered[0].size() >= 2) {
    const token32& root = ordered[0][0];
    out << "\33[34m" << RuleName(root.rule) << "\33[m " << Quoted(buffer, root.begin, root.end)
        << "\n";
  }
  PreOrder([&](const walkState& s) {
    out << std::string(static_cast<size_t>(std::max(s.token.next, 0)), ' ') << "\33[34m"
        << RuleName(s.token.rule) << "\33[m " << Quoted(buffer, s.token.begin, s.token.end) << "\n";
  });
}

void tokenList::PrintSyntax(std::ostream& out) const {
  const auto& ordered = Order();
  int64_t m = -1;
  PreOrder([&](const walkState& s) {
    // The position, the rule names of the levels above and the state's own rule, in `color`.
    auto line = [&](int64_t position, int color) {
      out << position;
      for (int32_t level = 0; level < s.token.next; level++) {
        const int32_t seen = (*s.depths)[static_cast<size_t>(level)];
        const auto& group = ordered[static_cast<size_t>(level)];
        pegRule rule = seen > 0 && static_cast<size_t>(seen) <= group.size()
                           ? group[static_cast<size_t>(seen - 1)].rule
                           : ruleUnknown;
        out << " \33[" << color << "m" << RuleName(rule) << "\33[m";
      }
      out << " \33[" << color << "m" << RuleName(s.token.rule) << "\33[m\n";
    };
    if (!s.leaf) {
      line(s.token.begin, 36);
      return;
    }
    if (s.token.begin == s.token.end) {
      line(s.token.begin, 31);
      return;
    }
    for (int64_t c = s.token.begin; c < s.token.end; c++) {
      if (c > m + 1) {
        for (int64_t skipped = m + 1; skipped < c; skipped++) {
          out << "skip " << skipped << " " << s.token.String() << "\n";
        }
        m = c;
      } else if (c <= m) {
        for (int64_t dupe = c; dupe <= m; dupe++) {
          out << "dupe " << dupe << " " << s.token.String() << "\n";
        }
      } else {
        m = c;
      }
      line(c, 34);
    }
    out << "\n";
  });
}

}  // namespace zelk::plugins::bridge::toml

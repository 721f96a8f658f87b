// zelk-test-toml: reads a TOML file with the bridge's TOML package and prints what it holds, or
// the parser's token list, syntax tree or per-position listing. See --help.
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "pkg/json/writer.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parse.h"
#include "plugins/zelk-plugin-collector-bridge/internal/toml/parser.h"

namespace {

namespace toml = zelk::plugins::bridge::toml;
namespace ast = zelk::plugins::bridge::toml::ast;

constexpr std::string_view kUsage =
    "Usage: zelk-test-toml [--tokens | --syntax-tree | --highlight] FILE\n"
    "\n"
    "Parses FILE as TOML. On success prints one line per key/value pair: its dotted path (an\n"
    "element of an array of tables as name[0]), a tab, the node kind (String, Integer, Float,\n"
    "Boolean, Datetime, Array), a tab and the value as a JSON string (for an array, its source).\n"
    "On failure prints the error on one line and exits with status 1.\n"
    "\n"
    "  --tokens       print the parser's token list instead\n"
    "  --syntax-tree  print the syntax tree of the parse instead\n"
    "  --highlight    print the per-position listing of the parse instead\n"
    "  -h, --help     show this help\n";

// The quotes and escapes come from AppendString, so callers add none; a line feed in a value
// cannot split the output line.
std::string JsonString(std::string_view s) {
  std::string out;
  zelk::pkg::json::Writer::AppendString(out, s);
  return out;
}

// Every key/value pair below `root` in key order, tables depth first, without recursion (a
// document may nest tables as deep as its header names go).
void PrintPairs(const ast::Table& root, std::ostream& out) {
  // Tables still to print, each with its dotted path; the root's is empty, which keeps a leading
  // dot off top-level names. The last entry is the next one printed.
  std::vector<std::tuple<const ast::Table*, std::string>> pending{{&root, ""}};
  while (!pending.empty()) {
    auto [table, path] = std::move(pending.back());
    pending.pop_back();
    // Sub-tables wait here until the table's own pairs are out, then go onto the stack in reverse:
    // with a and b found, b is pushed first, so a and whatever it holds print before b.
    std::vector<std::tuple<const ast::Table*, std::string>> children;
    for (const auto& [key, field] : table->Fields) {
      // Keys are joined as they are, without quotes, so `["a.b" . c]` gives a.b.c, the same path
      // as `[a.b.c]`.
      std::string name = path.empty() ? key : path + "." + key;
      if (auto* kv = std::get_if<std::shared_ptr<ast::KeyValue>>(&field)) {
        const ast::Value& v = *(*kv)->Value;
        std::string text;
        // The kind picks the cast, so each case must name the class that goes with it. Scalars
        // print the text the parser stored, `+1_000` as +1000; an array prints its source as
        // written.
        switch (v.kind()) {
          case ast::Kind::kArray:
            text = v.Source();
            break;
          case ast::Kind::kString:
            text = static_cast<const ast::String&>(v).Value;
            break;
          case ast::Kind::kInteger:
            text = static_cast<const ast::Integer&>(v).Value;
            break;
          case ast::Kind::kFloat:
            text = static_cast<const ast::Float&>(v).Value;
            break;
          case ast::Kind::kBoolean:
            text = static_cast<const ast::Boolean&>(v).Value;
            break;
          case ast::Kind::kDatetime:
            text = static_cast<const ast::Datetime&>(v).Value;
            break;
        }
        out << name << "\t" << ast::KindName(v.kind()) << "\t" << JsonString(text) << "\n";
      } else if (auto* t = std::get_if<std::shared_ptr<ast::Table>>(&field)) {
        children.emplace_back(t->get(), name);
      } else if (auto* list = std::get_if<ast::TableList>(&field)) {
        for (size_t i = 0; i < list->size(); i++) {
          children.emplace_back((*list)[i].get(), name + "[" + std::to_string(i) + "]");
        }
      }
    }
    // Pairs of a table come before its sub-tables, which follow in key order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) pending.push_back(*it);
  }
}

}  // namespace

// Exit status: 0 for a listing or the help, 1 when the file cannot be opened or its text does not
// parse, 2 for a wrong command line.
int main(int argc, char** argv) {
  enum class Mode { kPairs, kTokens, kSyntaxTree, kHighlight } mode = Mode::kPairs;
  std::string file;
  for (int i = 1; i < argc; i++) {
    std::string_view arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      return 0;
    }
    Mode next = mode;
    if (arg == "--tokens") {
      next = Mode::kTokens;
    } else if (arg == "--syntax-tree") {
      next = Mode::kSyntaxTree;
    } else if (arg == "--highlight") {
      next = Mode::kHighlight;
    } else if (arg.starts_with("-") && arg != "-") {
      std::cerr << "zelk-test-toml: unknown flag " << arg << "\n" << kUsage;
      return 2;
    } else if (file.empty()) {
      // A file name skips the mode check below, so flags may come after FILE as well as before it.
      file = arg;
      continue;
    } else {
      std::cerr << "zelk-test-toml: one FILE only\n" << kUsage;
      return 2;
    }
    // Repeating a flag is fine, as `next` then equals `mode`; `--tokens --highlight` arrives with
    // kTokens against kHighlight and is refused.
    if (mode != Mode::kPairs && next != mode) {
      std::cerr << "zelk-test-toml: --tokens, --syntax-tree and --highlight exclude each other\n"
                << kUsage;
      return 2;
    }
    mode = next;
  }
  if (file.empty()) {
    std::cerr << "zelk-test-toml: FILE missing\n" << kUsage;
    return 2;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::cerr << "zelk-test-toml: cannot open " << file << "\n";
    return 1;
  }
  // The extra parentheses around the first argument matter: without them this line would declare a
  // function named `text`.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) {
    std::cerr << "zelk-test-toml: cannot read " << file << "\n";
    return 1;
  }

  // Runs in every mode, so a bad document gives the same error line and status whichever listing
  // was asked for.
  auto root = toml::Parse(text);
  if (!root) {
    // A parse error is a result of this program and goes to standard output; standard error
    // carries trouble with the arguments or the file.
    std::cout << root.error().Text() << "\n";
    return 1;
  }
  if (mode == Mode::kPairs) {
    PrintPairs(**root, std::cout);
    return 0;
  }
  // The other listings come from the parser object, not from the tree in `root`, so the text is
  // parsed a second time. A true result of this Parse means failure.
  toml::tomlParser p(text);
  if (p.Parse()) return 1;  // Parse above accepted the same text
  switch (mode) {
    case Mode::kTokens:
      p.tokens().Print(std::cout);
      break;
    case Mode::kSyntaxTree:
      p.PrintSyntaxTree(std::cout);
      break;
    // Only kHighlight gets here; kPairs has returned already.
    default:
      p.Highlighter(std::cout);
      break;
  }
  return 0;
}

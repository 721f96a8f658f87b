// Text templates: literal text is copied, and actions between "{{" and "}}" are evaluated against
// a data value. The actions are the small set configuration records use:
//
//   {{ .Token.KETKEN }}    a field reference by dotted path, printed as %v (pkg/value's Sprint)
//   {{ . }}                the data itself
//   {{/* a comment */}}    nothing
//   {{- .A }} / {{ .A -}}  a "-" and a blank inside the delimiters trims the white space (blank,
//                          tab, CR, LF) of the text before / after the action
//
//   auto t = texttemplate::Parse("holtc-inject", payload);
//   if (!t) return Unexpected(t.error());
//   auto text = t->Execute(data);   // data: a value::Record tree
//
// A path walks the fields of records (by exact name) and the string keys of maps; a missing map
// key or a nil value on the way prints "<no value>". Errors name the template and the line (and
// at execution the column of the action's operand) in the text/template form:
//   template: holtc-inject:3: unclosed action
//   template: holtc-inject:1:2: executing "holtc-inject" at <.Token.X>: can't evaluate field X in
//   type tokens
// Any other action (pipelines, functions, control words, literals) is refused when parsing.
// A parsed Template is immutable and may be executed from several threads at once.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "pkg/errors/errors.h"
#include "pkg/value/value.h"

namespace zelk::pkg::texttemplate {

class Template {
 public:
  // One piece of the parsed text: a literal, or a field reference (`path` empty for ".").
  struct Node {
    bool literal = true;
    std::string text;               // a literal's text, or the operand as written (".A.B")
    std::vector<std::string> path;  // field names of a reference
    int line = 0;                   // 1-based line of the operand
    int column = 0;                 // 0-based byte offset of the operand in its line
  };

  const std::string& name() const { return name_; }
  const std::vector<Node>& nodes() const { return nodes_; }

  // Writes the text with every action evaluated against `data`.
  Result<std::string> Execute(const value::Value& data) const;

 private:
  friend Result<Template> Parse(std::string name, std::string_view text);
  std::string name_;
  std::vector<Node> nodes_;
};

// Parses `text` as a template called `name`.
Result<Template> Parse(std::string name, std::string_view text);

}  // namespace zelk::pkg::texttemplate

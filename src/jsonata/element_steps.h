// Expressions that read a list by plain member names and then act on each
// element of it on its own: filters (rows[score > 0]) and projections
// (rows.{"id": id}, rows.sub), in any combination. Such an expression can
// be run one element at a time, as each is read, instead of over a value
// holding the whole list; the results are the same, in the same order.
//
// Whether an expression is of this form is read from its syntax tree: no
// step may look outside its element ($$, the parent %, a variable it binds,
// positions # and @, sorting, grouping or keeping arrays across elements,
// functions whose value depends on the moment). What only the data can
// decide is decided per element: a filter that yields numbers selects by
// position, and a step whose value is not one object is not a row; the run
// then reports that it cannot stand in for the whole evaluation.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/document.h"
#include "jsonata/jsonata.h"

namespace jsonata {

struct Node;
struct Program;

class ElementSteps {
 public:
  // The steps of expression, or nothing when it is not of this form. A
  // plain path (names only, or "$" alone) has no element steps.
  static std::optional<ElementSteps> Of(const Expression& expression);

  // Written from "$" ("$.a.b") rather than from a name ("a.b").
  bool fromRoot() const { return fromRoot_; }
  // The member names from the input to the list.
  const std::vector<std::string>& path() const { return path_; }
  // No element steps: the value at the path is the result.
  bool plain() const { return filters_.empty() && steps_.empty(); }

 private:
  friend class ElementRun;
  std::shared_ptr<const Program> prog_;
  bool fromRoot_ = false;
  std::vector<std::string> path_;
  std::vector<const Node*> filters_;  // on each element of the list
  std::vector<const Node*> steps_;    // then each step, with its own filters
};

// What the element steps make of one element: one object.
struct ElementRow {
  // The row as one object (of the element, or the root of composed), when
  // valid().
  json::DocValue object;
  std::unique_ptr<json::Document> composed;
  // Otherwise the members of an object the steps built, in order: scalars
  // (numbers finite, normal or zero and not -0, texts valid UTF-8, so each
  // reads back as itself once written) and parts of the element. Valid
  // until the next apply.
  struct Member {
    std::string_view key;
    json::Kind kind = json::Kind::Null;
    bool boolean = false;
    double number = 0;
    std::string_view text;
    json::DocValue part;  // kind Array or Object
  };
  std::vector<Member> members;
};

// The element steps over one element after another, with one evaluator.
class ElementRun {
 public:
  enum class Outcome {
    Dropped,  // filtered out, or a step gave nothing
    Row,      // the element's result is one object
    GiveUp,   // the element-wise run cannot stand in for the whole one
  };
  ElementRun(const ElementSteps& steps, const Options& options);
  ~ElementRun();
  ElementRun(const ElementRun&) = delete;
  ElementRun& operator=(const ElementRun&) = delete;

  // For Row, *row is the object (see ElementRow; it may borrow from
  // element). Errors give GiveUp: the whole evaluation explains them.
  Outcome apply(const json::Document& element, ElementRow* row);

 private:
  struct State;
  const ElementSteps& steps_;
  std::unique_ptr<State> s_;
};

}  // namespace jsonata

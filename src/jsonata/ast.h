// Syntax tree of a compiled expression. Nodes are owned by their Program
// and never change after compilation, so one Program serves many
// evaluations at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "jsonata/signature.h"

namespace re2 {
class RE2;
}

namespace jsonata {

enum class NodeType : uint8_t {
  Path, Binary, Negate, ArrayCons, ObjectCons, Name, String, Number, Value, Wildcard, Descendant, Parent,
  Variable, Regex, Call, Partial, Placeholder, Lambda, Condition, Block, Bind, Apply, Sort, Transform,
  Elvis, Coalesce,
  // Parser-only forms, rewritten before evaluation.
  RawDot, RawPredicate, RawGroup, RawSort, RawFocus, RawIndex, RawOperator,
};

enum class BinOp : uint8_t { Add, Sub, Mul, Div, Mod, Eq, Ne, Lt, Le, Gt, Ge, Concat, And, Or, In, Range };

struct Node;

// A reference from '%' to the step that binds its parent.
struct Slot {
  std::string label;
  int level = 1;
  int index = 0;
};

struct Stage {
  bool isIndex = false;  // index binding (#$var) instead of a filter
  Node* expr = nullptr;
  std::string var;
  int position = 0;
};

struct SortTerm {
  bool descending = false;
  Node* expr = nullptr;
};

struct GroupSpec {
  std::vector<std::pair<Node*, Node*>> pairs;
  int position = 0;
};

struct RegexLit {
  std::string source;
  std::string flags;
  std::unique_ptr<re2::RE2> re;
  ~RegexLit();
};

struct Node {
  NodeType type;
  int position = 0;
  BinOp op = BinOp::Add;
  std::string value;     // name, text, variable, operator
  double number = 0;     // Number; Value: 0 null, 1 true, 2 false
  Node* lhs = nullptr;   // Binary, Bind, Apply, Raw forms, Elvis/Coalesce
  Node* rhs = nullptr;
  Node* expr = nullptr;  // Negate operand; Condition cond; Call/Partial procedure; Lambda body; Transform pattern
  Node* then = nullptr;  // Condition; Transform update
  Node* otherwise = nullptr;  // Condition else; Transform delete
  std::vector<Node*> items;   // Path steps, ArrayCons items, Block expressions, Call arguments
  std::vector<std::pair<Node*, Node*>> pairs;  // ObjectCons, RawGroup
  std::vector<SortTerm> terms;                 // Sort, RawSort
  std::vector<std::string> params;             // Lambda parameter names
  std::unique_ptr<Signature> signature;        // Lambda signature
  std::unique_ptr<RegexLit> regex;             // Regex
  std::vector<Stage> stages;                   // step stages (filters / index bindings)
  std::vector<Node*> predicates;               // filters on non-step expressions
  std::unique_ptr<GroupSpec> group;
  std::string focus;  // @$var
  std::string index;  // #$var
  Slot* slot = nullptr;       // Parent
  Slot* ancestor = nullptr;   // step binding an ancestor label
  std::vector<Slot*> seekingParent;
  bool hasSeeking = false;
  bool keepArray = false;
  bool consarray = false;
  bool tuple = false;
  bool keepSingletonArray = false;
  bool thunk = false;
};

// Arena of nodes plus the root.
struct Program {
  std::vector<std::unique_ptr<Node>> nodes;
  std::vector<std::unique_ptr<Slot>> slots;
  Node* root = nullptr;
  std::string source;
  Node* make(NodeType t, int pos) {
    nodes.push_back(std::make_unique<Node>());
    nodes.back()->type = t;
    nodes.back()->position = pos;
    return nodes.back().get();
  }
  Slot* makeSlot() {
    slots.push_back(std::make_unique<Slot>());
    return slots.back().get();
  }
};

}  // namespace jsonata

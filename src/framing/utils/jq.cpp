/*
 * Compiles a jq filter once and runs it over JSON values through libjq. Compile sets up the
 * interpreter, wraps the filter in a scope with overridden definitions and turns collected
 * compiler messages into the error. Run converts the input with toJv, pulls outputs from jq_next
 * until they end, fail or are halted, and converts each with fromJv. A JqWatch spans that loop so
 * that an ended context can halt it. Many libjq functions consume the jv they receive, which
 * decides where jv_copy and jv_free appear.
 */
#include "framing/utils/jq.h"

extern "C" {
#include <jq.h>
}

#include <cmath>

#include "base/format.h"
#include "framing/utils/jq_watchdog.h"
#include "json/write.h"

namespace utils {

// Lives on the heap and keeps its address while its unique_ptr is moved, because onError holds a
// raw pointer to it. The interpreter is torn down in the destructor body, before messages is
// destroyed.
struct JqProgram::State {
  jq_state* jq = nullptr;
  std::vector<std::string> messages;
  ~State() {
    if (jq) jq_teardown(&jq);
  }
};

namespace {

// One compile can report several errors, so messages are appended and joined later in Compile. The
// text is copied out before its jv is released.
void onError(void* data, jv msg) {
  auto* s = static_cast<JqProgram::State*>(data);
  jv text = jq_format_error(msg);  // consumes msg
  if (jv_get_kind(text) == JV_KIND_STRING) {
    s->messages.emplace_back(jv_string_value(text));
  }
  jv_free(text);
}

// The callback owns msg, so dropping a debug message still means freeing it.
void onDebug(void*, jv msg) { jv_free(msg); }

// Iterative so that nesting depth does not use the call stack.
jv toJv(const json::Value& root) {
  // One open container: i is the next child to visit and acc the jq value built so far. acc is
  // passed to a consuming call and replaced by its result, so the level holds one reference
  // throughout.
  struct Level {
    const json::Value* v;
    size_t i;
    jv acc;
  };
  auto scalar = [](const json::Value& v) -> jv {
    switch (v.kind()) {
      case json::Kind::Bool: return jv_bool(v.asBool());
      case json::Kind::Number: return jv_number(v.asNumber());
      case json::Kind::String: {
        const std::string& s = v.asString();
        return jv_string_sized(s.data(), static_cast<int>(s.size()));
      }
      default: return jv_null();
    }
  };
  auto open = [](const json::Value& v) {
    return Level{&v, 0, v.isArray() ? jv_array_sized(static_cast<int>(v.size())) : jv_object()};
  };
  if (!root.isArray() && !root.isObject()) return scalar(root);
  std::vector<Level> stack{open(root)};
  jv done = jv_null();
  while (!stack.empty()) {
    Level& l = stack.back();
    // A finished container moves into its parent. The parent's i was advanced before descending,
    // so its key is at i - 1: for {"a":[1]} the object has i = 1 when the array closes, and index
    // 0 gives "a".
    if (l.i == l.v->size()) {
      jv finished = l.acc;
      stack.pop_back();
      if (stack.empty()) {
        done = finished;
        break;
      }
      Level& p = stack.back();
      if (p.v->isArray()) {
        p.acc = jv_array_append(p.acc, finished);
      } else {
        const auto& key = p.v->asObject()[p.i - 1].first;
        p.acc = jv_object_set(p.acc, jv_string_sized(key.data(), static_cast<int>(key.size())), finished);
      }
      continue;
    }
    size_t i = l.i++;
    const json::Value& child = l.v->isArray() ? l.v->asArray()[i] : l.v->asObject()[i].second;
    if (child.isArray() || child.isObject()) {
      // Pushing can reallocate the stack and leave l dangling, so the loop restarts at once.
      stack.push_back(open(child));
      continue;
    }
    if (l.v->isArray()) {
      l.acc = jv_array_append(l.acc, scalar(child));
    } else {
      const auto& key = l.v->asObject()[i].first;
      l.acc = jv_object_set(l.acc, jv_string_sized(key.data(), static_cast<int>(key.size())), scalar(child));
    }
  }
  return done;
}

// Converts and frees v. Object members come in jq's own order.
json::Value fromJv(jv root) {
  // An open container together with the reference it owns, released when its last child has been
  // taken. Arrays advance i up to n; objects advance the cursor it.
  struct Level {
    jv v;
    bool isObject;
    int i = 0, n = 0;   // arrays: next index and length
    int it = -1;        // objects: iteration cursor
    json::Array arr;
    json::Object obj;
    std::string key;    // key under which this level goes into its parent
  };
  auto scalar = [](jv v) -> json::Value {
    json::Value out;
    switch (jv_get_kind(v)) {
      case JV_KIND_TRUE: out = json::Value(true); break;
      case JV_KIND_FALSE: out = json::Value(false); break;
      case JV_KIND_NUMBER: out = json::Value(jv_number_value(v)); break;
      case JV_KIND_STRING:
        out = json::Value(std::string(jv_string_value(v), static_cast<size_t>(jv_string_length_bytes(jv_copy(v)))));
        break;
      default: break;
    }
    jv_free(v);
    return out;
  };
  auto isContainer = [](jv v) {
    jv_kind k = jv_get_kind(v);
    return k == JV_KIND_ARRAY || k == JV_KIND_OBJECT;
  };
  auto open = [](jv v, std::string key) {
    Level l;
    l.v = v;
    l.isObject = jv_get_kind(v) == JV_KIND_OBJECT;
    if (l.isObject) {
      l.it = jv_object_iter(v);
    } else {
      // jv_array_length consumes its argument, hence the copy; jv_object_iter does not.
      l.n = jv_array_length(jv_copy(v));
    }
    l.key = std::move(key);
    return l;
  };
  if (!isContainer(root)) return scalar(root);
  std::vector<Level> stack;
  stack.push_back(open(root, {}));
  json::Value done;
  // Puts a finished value into the innermost open container, or into done when none is left. A
  // closing level must therefore be popped before this is called.
  auto place = [&](json::Value v, std::string key) {
    if (stack.empty()) {
      done = std::move(v);
      return;
    }
    Level& p = stack.back();
    if (p.isObject) {
      p.obj.set(std::move(key), std::move(v));
    } else {
      p.arr.push_back(std::move(v));
    }
  };
  while (!stack.empty()) {
    Level& l = stack.back();
    jv child;
    std::string key;
    if (l.isObject) {
      if (!jv_object_iter_valid(l.v, l.it)) {
        jv_free(l.v);
        json::Value v(std::move(l.obj));
        // The key and contents are moved to locals first, since pop_back destroys the level l
        // refers to.
        std::string k = std::move(l.key);
        stack.pop_back();
        place(std::move(v), std::move(k));
        continue;
      }
      jv k = jv_object_iter_key(l.v, l.it);
      key.assign(jv_string_value(k), static_cast<size_t>(jv_string_length_bytes(jv_copy(k))));
      jv_free(k);
      child = jv_object_iter_value(l.v, l.it);
      l.it = jv_object_iter_next(l.v, l.it);
    } else {
      if (l.i == l.n) {
        jv_free(l.v);
        json::Value v(std::move(l.arr));
        std::string k = std::move(l.key);
        stack.pop_back();
        place(std::move(v), std::move(k));
        continue;
      }
      child = jv_array_get(jv_copy(l.v), l.i++);
    }
    if (isContainer(child)) {
      stack.push_back(open(child, std::move(key)));  // invalidates l
    } else {
      place(scalar(child), std::move(key));
    }
  }
  return done;
}

// Consumes msg. A string is used as it is, anything else as its JSON dump with a note:
// error({"a":1}) reads {"a":1} (not a string).
std::string messageText(jv msg) {
  std::string out;
  if (jv_get_kind(msg) == JV_KIND_STRING) {
    out = jv_string_value(msg);
    jv_free(msg);
  } else {
    jv dumped = jv_dump_string(msg, 0);  // consumes msg
    out = jv_string_value(dumped);
    out += " (not a string)";
    jv_free(dumped);
  }
  return out;
}

}  // namespace

JqProgram::JqProgram(std::unique_ptr<State> s) : s_(std::move(s)) {}
JqProgram::~JqProgram() = default;

base::Result<std::shared_ptr<JqProgram>> JqProgram::Compile(std::string_view filter) {
  auto s = std::make_unique<State>();
  s->jq = jq_init();
  if (!s->jq) return base::Error::New("jq: cannot initialise the interpreter");
  // Registered before jq_compile so that its messages are collected rather than going to libjq's
  // default output.
  jq_set_error_cb(s->jq, onError, s.get());
  jq_set_debug_cb(s->jq, onDebug, nullptr);
  jq_set_attr(s->jq, jv_string("JQ_LIBRARY_PATH"), jv_array());
  // The user's filter runs inside a scope where the environment is empty
  // and output to stderr is a no-op; the parentheses also rule out module
  // directives, which must start a program.
  std::string program =
      "def env: {}; def stderr: .; def debug: .; def input_filename: null; {} as $ENV | (\n";
  program += filter;
  // The line break keeps a filter that ends in a # comment from swallowing the closing
  // parenthesis.
  program += "\n)";
  if (!jq_compile(s->jq, program.c_str())) {
    std::string msg;
    for (const auto& m : s->messages) {
      if (!msg.empty()) msg += "; ";
      msg += m;
    }
    if (msg.empty()) msg = "jq: compile error";
    return base::Error::New(msg);
  }
  return std::shared_ptr<JqProgram>(new JqProgram(std::move(s)));
}

base::Result<std::vector<json::Value>> JqProgram::Run(const json::Value& input, const base::Context* ctx) {
  std::vector<json::Value> out;
  // jq_start takes over the converted input and resets what an earlier run left, including the
  // halt flag. The watch starts afterwards, or the reset could erase its halt.
  jq_start(s_->jq, toJv(input), 0);
  JqWatch watch(s_->jq, ctx);
  while (true) {
    jv r = jq_next(s_->jq);
    // Tested before r is interpreted: the watchdog halts with a null message, which the halt
    // branch below takes for a normal end. Stopped can only be true when ctx was given, so ctx is
    // not null here.
    if (watch.Stopped()) {
      jv_free(r);
      base::Error why = ctx->Err();
      return base::Error::WithCause(base::Sprintf("evaluation stopped: %s", why.Message()), why);
    }
    if (jv_is_valid(r)) {
      // Exactly kMaxOutputs values are accepted; the next one fails the run and the collected
      // outputs are dropped.
      if (out.size() >= kMaxOutputs) {
        jv_free(r);
        return base::Errorf("jq filter produced more than %d outputs", kMaxOutputs);
      }
      out.push_back(fromJv(r));
      continue;
    }
    // Must precede the message test on r, because halt_error leaves its message in the interpreter
    // state and not in r.
    if (jq_halted(s_->jq)) {
      jv_free(r);
      jv msg = jq_get_error_message(s_->jq);
      if (jv_get_kind(msg) == JV_KIND_INVALID || jv_get_kind(msg) == JV_KIND_NULL) {
        jv_free(msg);
        return out;  // plain halt: the outputs end here
      }
      return base::Error::New(messageText(msg));
    }
    // An invalid value with a message is an uncaught error; without one it marks the end of the
    // outputs. The test consumes its argument, so it gets a copy and r stays usable.
    if (jv_invalid_has_msg(jv_copy(r))) {
      return base::Error::New(messageText(jv_invalid_get_msg(r)));
    }
    jv_free(r);
    return out;
  }
}

}  // namespace utils

// The memory and the time one answer may take while it is framed.
//
// An AnswerScope is opened on the thread that frames an answer. From then
// on every heap block that thread takes counts toward the answer (the
// process's operator new and delete keep the count), so the document, the
// selector's intermediates and the frames are all seen without each of them
// keeping books. The answer stops when
//   - its blocks pass PLUMA_MAX_ANSWER_MEMORY (default 1 GiB),
//   - all answers being framed together pass PLUMA_MAX_MEMORY (default a
//     quarter of the memory the process may use: the machine's, or the
//     cgroup's when that is lower), or
//   - the call it serves is cancelled or its deadline passes.
// Long loops call CheckAnswer() for each value they handle; it looks at the
// scope every thousand calls and throws AnswerStopped once the answer has to
// stop, so the work unwinds and its memory is freed at once. A block large
// enough to push the answer over its budget is refused outright (operator
// new throws AnswerStopped) rather than taken and noticed afterwards.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "base/context.h"
#include "base/error.h"

namespace base {

inline constexpr const char* kMaxAnswerMemoryEnv = "PLUMA_MAX_ANSWER_MEMORY";
inline constexpr const char* kMaxMemoryEnv = "PLUMA_MAX_MEMORY";
inline constexpr int64_t kDefaultMaxAnswerMemory = int64_t{1} << 30;

// The bound from PLUMA_MAX_ANSWER_MEMORY (bytes; 0 turns it off): the
// default when unset or not a non-negative decimal integer.
int64_t MaxAnswerMemory();
// The bound from PLUMA_MAX_MEMORY over all answers being framed at once.
int64_t MaxMemory();

// Marks "the answer needs more memory than its budget" under Is().
const Error& ErrAnswerMemoryExceeded();

// Unwinds the framing of an answer that has to stop. A bad_alloc, so that
// code which already turns an exhausted heap into an error does so here.
class AnswerStopped : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "answer stopped"; }
};

// Bytes one answer, and all answers framed at once, may hold (0: no bound).
struct AnswerLimits {
  int64_t answer = MaxAnswerMemory();
  int64_t process = MaxMemory();
};

class AnswerScope {
 public:
  using Limits = AnswerLimits;
  // Opens the scope on this thread. `held` counts bytes the answer already
  // holds (its body). ctx may be nullptr (no call to follow).
  AnswerScope(const Context* ctx, int64_t held, Limits limits = Limits());
  ~AnswerScope();
  AnswerScope(const AnswerScope&) = delete;
  AnswerScope& operator=(const AnswerScope&) = delete;

  // Nil while the answer may go on; else why it stopped: the budget error
  // (downstream, naming the setting) or the call's own end.
  Error Stopped();
  // The most bytes the answer held at once.
  int64_t Peak() const { return peak_; }

  // Bookkeeping of the allocation hooks; not for other callers.
  bool admit(size_t bytes);
  void charge(int64_t bytes);
  bool checkSlow();

 private:
  void publish(bool force);
  enum class Why : int { None, Answer, Process, Call };

  const Context* ctx_;
  Limits limits_;
  AnswerScope* outer_;
  int64_t held_ = 0;         // bytes now, as this thread counts them
  int64_t peak_ = 0;
  int64_t published_ = 0;    // the part of held_ added to the process total
  std::atomic<int> why_{0};
};

namespace detail {
extern thread_local AnswerScope* tCurrentAnswer;
extern thread_local unsigned tAnswerTicks;
}  // namespace detail

// For loops over the values of an answer: throws AnswerStopped once the
// current thread's answer has to stop. Costs a counter increment.
inline void CheckAnswer() {
  AnswerScope* s = detail::tCurrentAnswer;
  if (s && (++detail::tAnswerTicks & 1023) == 0 && s->checkSlow()) throw AnswerStopped();
}

// While one is alive, a block over the budget is taken rather than refused
// (for code that must not throw, such as a destructor freeing a tree).
class AnswerNoRefusal {
 public:
  AnswerNoRefusal();
  ~AnswerNoRefusal();
  AnswerNoRefusal(const AnswerNoRefusal&) = delete;
  AnswerNoRefusal& operator=(const AnswerNoRefusal&) = delete;
};

}  // namespace base

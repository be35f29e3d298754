#include "sdk/pluginspec/pluginclient/side_by_side.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "profiling/spanprofiler/labels.h"

namespace pluginclient {

namespace {

// The helper threads live as long as the process and never end, so a steady
// load makes no threads: they are made on demand up to the bound and then
// kept. A request that finds none idle posts its help anyway; help that
// starts after its request finished finds nothing left and returns.
constexpr size_t kMaxHelpers = 64;

class HelperPool {
 public:
  static HelperPool& Process() {
    static HelperPool* pool = new HelperPool();  // never destroyed: helpers may outlive static destruction
    return *pool;
  }

  void Post(std::function<void()> job) {
    std::lock_guard<std::mutex> lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ >= jobs_.size() || threads_ >= kMaxHelpers) {
      wake_.notify_one();
      return;
    }
    ++threads_;
    std::thread([this] { loop(); }).detach();
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      ++idle_;
      wake_.wait(lock, [this] { return !jobs_.empty(); });
      --idle_;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

struct Run {
  size_t n = 0;
  const std::function<void(size_t)>* task = nullptr;
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::condition_variable finished;
  size_t done = 0;
  std::exception_ptr failure;  // the first task's exception, rethrown to the caller
};

// Claims and runs tasks until none is left. Only a claimed index touches
// the task, and the caller waits for every claimed one, so the task is
// alive whenever it runs.
void work(Run& run) {
  for (;;) {
    size_t i = run.next.fetch_add(1);
    if (i >= run.n) return;
    std::exception_ptr failed;
    try {
      (*run.task)(i);
    } catch (...) {
      failed = std::current_exception();
    }
    std::lock_guard<std::mutex> lock(run.mu);
    if (failed && !run.failure) run.failure = failed;
    if (++run.done == run.n) run.finished.notify_all();
  }
}

}  // namespace

void RunSideBySide(size_t n, size_t width, const std::function<void(size_t)>& task) {
  width = std::min(n, width);
  if (width <= 1) {
    for (size_t i = 0; i < n; ++i) task(i);
    return;
  }
  auto run = std::make_shared<Run>();
  run->n = n;
  run->task = &task;
  // Profiles of a helper's work carry the call's labels.
  auto labels = spanprofiler::ThreadLabels();
  for (size_t h = 1; h < width; ++h)
    HelperPool::Process().Post([run, labels] {
      spanprofiler::SetThreadLabels(labels);
      work(*run);
      spanprofiler::SetThreadLabels(nullptr);
    });
  work(*run);
  std::unique_lock<std::mutex> lock(run->mu);
  run->finished.wait(lock, [&] { return run->done == run->n; });
  if (run->failure) std::rethrow_exception(run->failure);
}

}  // namespace pluginclient

#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kestrova {

// Threads that run the tasks handed to them, in the order they come, beside the thread that hands
// them over, which may take a task itself while it waits (RunOne). With no threads, a task runs
// on the caller's thread when it is handed over. The tasks' own locks keep their order where it
// matters (a piece takes its rows in order), so the bytes made are the same on any number of
// threads.
class WorkPool {
 public:
  // Starts up to `threads` threads; as many as the system gives when it gives fewer.
  explicit WorkPool(int threads);
  // Runs every task handed over, then ends the threads.
  ~WorkPool();
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  int threads() const { return static_cast<int>(threads_.size()); }

  void Submit(std::function<void()> task);
  // Runs the oldest task waiting, on the caller's thread; false when none waits.
  bool RunOne();
  // Whether a task waits for a thread.
  bool HasWaiting();
  // Runs every task handed over, the caller taking its share, until none is waiting or running.
  void Finish();

 private:
  void Work();

  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable work_;
  std::condition_variable idle_;
  std::deque<std::function<void()>> tasks_;
  int running_ = 0;
  bool closing_ = false;
};

// Runs job(0) ... job(count - 1) on the pool and on this thread, which first runs `meanwhile`,
// and returns when every job has run.
void RunSpread(WorkPool& pool, std::size_t count, const std::function<void(std::size_t)>& job,
               const std::function<void()>& meanwhile = {});

}  // namespace kestrova

/*
 * Runs handed-over tasks on a set of threads that take them from one shared queue under one mutex,
 * and lets the calling thread take tasks too. Submit queues a task and wakes one thread. Work and
 * RunOne pop the oldest task and count it in running_ while it runs. Finish and the destructor
 * wait on idle_ until the queue is empty and nothing runs. RunSpread builds on these to split an
 * index range across the pool and the caller.
 */
#include "work_pool.h"

#include <algorithm>
#include <atomic>
#include <system_error>

namespace kestrova {

WorkPool::WorkPool(int threads) {
  for (int i = 0; i < threads; ++i) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // A thread the system refuses ends the loop. Submit runs tasks inline only when no thread
      // started at all.
      break;  // the threads that did start, and the caller, share the work
    }
  }
}

WorkPool::~WorkPool() {
  Finish();
  {
    std::lock_guard lock(mutex_);
    // This is set only after Finish has drained the queue, and a worker leaves only once the queue
    // is empty, so no handed-over task is lost.
    closing_ = true;
  }
  work_.notify_all();
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

void WorkPool::Submit(std::function<void()> task) {
  if (threads_.empty()) {
    task();
    return;
  }
  {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
  }
  work_.notify_one();
}

bool WorkPool::RunOne() {
  std::function<void()> task;
  {
    std::lock_guard lock(mutex_);
    if (tasks_.empty()) {
      return false;
    }
    task = std::move(tasks_.front());
    tasks_.pop_front();
    // The task is counted before the lock is released, so Finish never sees an empty queue while
    // this task still runs unaccounted.
    ++running_;
  }
  task();
  {
    std::lock_guard lock(mutex_);
    --running_;
  }
  idle_.notify_all();
  return true;
}

bool WorkPool::HasWaiting() {
  std::lock_guard lock(mutex_);
  return !tasks_.empty();
}

void WorkPool::Finish() {
  while (RunOne()) {
  }
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return tasks_.empty() && running_ == 0; });
}

void WorkPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [this] { return closing_ || !tasks_.empty(); });
    if (tasks_.empty()) {
      return;
    }
    std::function<void()> task = std::move(tasks_.front());
    tasks_.pop_front();
    ++running_;
    lock.unlock();
    task();
    lock.lock();
    --running_;
    if (tasks_.empty() && running_ == 0) {
      idle_.notify_all();
    }
  }
}

void RunSpread(WorkPool& pool, std::size_t count, const std::function<void(std::size_t)>& job,
               const std::function<void()>& meanwhile) {
  // Every runner takes the next index from this shared counter, so each job runs once. With count
  // 5 and 2 helpers, indexes 0-4 go to whichever of the three runners asks first.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t j = next++; j < count; j = next++) {
      job(j);
    }
  };
  int running = 0;
  const int helpers = std::min<int>(pool.threads(), static_cast<int>(count));
  std::mutex mutex;
  std::condition_variable done;
  for (int i = 0; i < helpers; ++i) {
    {
      std::lock_guard lock(mutex);
      // The helper is counted before Submit, so one that ends at once cannot bring running to zero
      // while others are still being handed over.
      ++running;
    }
    pool.Submit([&] {
      work();
      std::lock_guard lock(mutex);
      if (--running == 0) {
        done.notify_all();
      }
    });
  }
  if (meanwhile) {
    meanwhile();
  }
  work();
  std::unique_lock lock(mutex);
  // The wait is needed because each helper holds references to next, mutex and done in this frame.
  done.wait(lock, [&] { return running == 0; });
}

}  // namespace kestrova

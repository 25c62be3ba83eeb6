#include "worker_pool.hpp"

#include <algorithm>

namespace ipu_sim {

WorkerPool::WorkerPool(unsigned threads) {
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  {
    const std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::shared() {
  // Memory bandwidth, not the processor count, bounds the scans, and a
  // task whose thread the system preempts holds up the whole piece of work:
  // on a machine shared with other work, more than four threads made the
  // card slower, not faster.
  static WorkerPool pool(std::clamp(std::thread::hardware_concurrency(), 1u, 4u) - 1);
  return pool;
}

std::size_t WorkerPool::drain(Job& job) {
  std::size_t ran = 0;
  for (;;) {
    const std::size_t i = job.next.fetch_add(1, std::memory_order_relaxed);
    if (i >= job.count) return ran;
    (*job.task)(i);
    ++ran;
  }
}

WorkerPool::Job* WorkerPool::open_job() {
  while (!jobs_.empty()) {
    Job* job = jobs_.front();
    if (job->next.load(std::memory_order_relaxed) < job->count) return job;
    jobs_.pop_front();  // every task claimed: nobody need join it
  }
  return nullptr;
}

void WorkerPool::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    Job* job = nullptr;
    wake_.wait(lock, [&] { return stop_ || (job = open_job()) != nullptr; });
    if (stop_) return;
    ++job->helpers;
    lock.unlock();
    const std::size_t ran = drain(*job);
    lock.lock();
    job->finished += ran;
    --job->helpers;
    if (job->helpers == 0 && job->finished == job->count) done_.notify_all();
  }
}

void WorkerPool::run(std::size_t count, const Task& task) {
  if (count == 0) return;
  if (count == 1 || threads_.empty()) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  Job job;
  job.task = &task;
  job.count = count;
  {
    const std::lock_guard lock(mutex_);
    jobs_.push_back(&job);
  }
  wake_.notify_all();
  const std::size_t ran = drain(job);
  std::unique_lock lock(mutex_);
  job.finished += ran;
  // Every task has been claimed; wait for the helpers still running theirs.
  // A helper finds the job only through the queue, so once it has left the
  // queue and no helper holds it, nothing refers to it any more.
  done_.wait(lock, [&] { return job.helpers == 0 && job.finished == job.count; });
  std::erase(jobs_, &job);
}

void run_tasks(std::size_t count, std::size_t shared_from, const WorkerPool::Task& task) {
  if (count < shared_from || count < 2) {
    for (std::size_t i = 0; i < count; ++i) task(i);
    return;
  }
  WorkerPool::shared().run(count, task);
}

}  // namespace ipu_sim

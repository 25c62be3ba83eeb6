#pragma once
// Threads that share the card's large pieces of work: the scans of a held
// batch, the frame checks and copies of its 64 images, the sentinel scan of
// the whole transport buffer and the starts of 1472 tiles. The host's
// thread waits in its register read while the card works, so the card may
// use the machine's other processors for that time.
//
// A piece of work is split into numbered tasks; `run` calls each once, on
// the calling thread and on the pool's threads, and returns when all have
// returned. Each task writes only what is its own (its range of bytes, its
// image, its tile), and the caller reads the results in task order, so what
// the card reports never depends on which thread ran what or when.
//
// One pool serves every card of the process (breakcheck-sim --cards N
// drives several cards from threads of its own): it is made at the first
// piece of work large enough to share, with one thread fewer than the
// machine has processors, at most three, and calls from several threads
// at once each make progress, since a caller works on its own tasks too.
// Small work never reaches it: callers run it in place.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace ipu_sim {

class WorkerPool {
 public:
  using Task = std::function<void(std::size_t)>;

  explicit WorkerPool(unsigned threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Calls task(i) for every i in [0, count) and returns when all are done.
  void run(std::size_t count, const Task& task);
  [[nodiscard]] unsigned threads() const { return static_cast<unsigned>(threads_.size()); }

  // The process's pool, made on first use.
  [[nodiscard]] static WorkerPool& shared();

 private:
  struct Job {
    const Task* task = nullptr;
    std::size_t count = 0;
    std::atomic<std::size_t> next{0};  // the next task to claim
    std::size_t finished = 0;          // under mutex_
    unsigned helpers = 0;              // pool threads working on it, under mutex_
  };

  void work();
  // Claims and runs tasks of `job` until none is left; returns how many.
  static std::size_t drain(Job& job);
  // The first job with tasks left to claim, or null; under mutex_.
  [[nodiscard]] Job* open_job();

  std::mutex mutex_;
  std::condition_variable wake_;  // a job was posted, or the pool stops
  std::condition_variable done_;  // a helper left a job
  std::deque<Job*> jobs_;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// Runs task(i) for i in [0, count): in place when the work is small (below
// `shared_from` tasks), else through the shared pool.
void run_tasks(std::size_t count, std::size_t shared_from, const WorkerPool::Task& task);

}  // namespace ipu_sim

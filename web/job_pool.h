// A few threads for the work that may block (a release waits up to 60 s, a
// thumbnail decodes), behind a queue of bounded length: past it a job is
// refused at once, never queued without end.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace oculatra::web {

class JobPool {
 public:
  JobPool(int threads, std::size_t maxQueued);
  ~JobPool();
  JobPool(const JobPool&) = delete;
  JobPool& operator=(const JobPool&) = delete;

  // False when the queue is full or the pool stopped: the job will not run.
  bool post(std::function<void()> job);
  // Runs what was queued, then ends the threads.
  void stop();

 private:
  void run();

  std::size_t maxQueued_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace oculatra::web

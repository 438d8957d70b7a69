/*
 * Runs jobs on detached threads that hold the queue's state through a shared pointer, so a thread
 * still inside a job can outlive the WorkQueue. run() queues a job and wakes a thread; work()
 * takes jobs from the front and gives up the mutex while one runs. The destructor joins nothing:
 * threads see the stopping flag when they next take the lock.
 */
#include "server/request_pool.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>

#include "common/log.h"
#include "platform/thread.h"

namespace tc::server {

struct WorkQueue::Shared {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<std::function<void()>> jobs;
  std::size_t threads = 0, idle = 0, running = 0;
  bool stopping = false;
};

namespace {

void work(const std::shared_ptr<WorkQueue::Shared>& shared) {
  std::unique_lock lock(shared->mutex);
  for (;;) {
    ++shared->idle;
    shared->wake.wait(lock, [&] { return shared->stopping || !shared->jobs.empty(); });
    --shared->idle;
    if (shared->stopping) break;
    std::function<void()> job = std::move(shared->jobs.front());
    shared->jobs.pop_front();
    ++shared->running;
    lock.unlock();
    // An exception that left a detached thread would end the whole process.
    try {
      job();
    } catch (const std::exception& e) {
      write_stderr_line(std::string("request thread failed: ") + e.what());
    } catch (...) {
      write_stderr_line("request thread failed");
    }
    // Destroys the job's captures before the lock is taken again, since a destructor that called
    // back into this queue would deadlock.
    job = nullptr;
    lock.lock();
    --shared->running;
  }
  --shared->threads;
}

}  // namespace

WorkQueue::WorkQueue(std::size_t max_threads) : shared_(std::make_shared<Shared>()), max_threads_(max_threads) {}

WorkQueue::~WorkQueue() {
  std::lock_guard lock(shared_->mutex);
  shared_->stopping = true;
  shared_->jobs.clear();
  shared_->wake.notify_all();
}

void WorkQueue::run(std::function<void()> job) {
  {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return;
    // A new thread only when every thread is busy; the queue keeps the order.
    bool can_run = shared_->threads > 0;
    // A woken thread counts as idle until it gets the lock, so idle threads are weighed against
    // jobs already queued: with one idle and one queued, a second job starts another thread.
    if (shared_->idle <= shared_->jobs.size() && shared_->threads < max_threads_) {
      try {
        platform::start_detached([shared = shared_] { work(shared); });
        ++shared_->threads;
        can_run = true;
      } catch (const std::system_error&) {
      }
    }
    if (can_run) {
      shared_->jobs.push_back(std::move(job));
      shared_->wake.notify_one();
      return;
    }
  }
  job();
}

bool WorkQueue::busy() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->jobs.empty() || shared_->running > 0;
}

}  // namespace tc::server

// Threads for the server's requests that may take long (walking a tree,
// reading a large file, running git or probing a runtime), so that the
// connection's loop never waits for one. Every reply still goes out through
// the link's queue.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace tc::server {

// A queue of jobs and up to `max_threads` threads that run them, started when
// work comes and sleeping while there is none. With one thread the jobs run
// one at a time in the order they came.
class WorkQueue {
 public:
  explicit WorkQueue(std::size_t max_threads);
  WorkQueue(const WorkQueue&) = delete;
  WorkQueue& operator=(const WorkQueue&) = delete;
  // Jobs not yet started are dropped; running ones finish on their threads.
  ~WorkQueue();

  // Runs the job on a thread of the queue; right here when no thread can be
  // started, so that it still runs once. Dropped once the queue is ending.
  void run(std::function<void()> job);
  // Whether a job is waiting or running.
  bool busy() const;

 public:
  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::size_t max_threads_;
};

// The queues of one connection: reads of the workspaces side by side, and
// one queue each, in arrival order, for the requests that change the
// workspaces and for those that switch or probe the runtime; and the kills
// of cancelled commands, side by side so that one stubborn process holds up
// no other cancel.
struct RequestPool {
  static constexpr std::size_t kReadThreads = 3;
  static constexpr std::size_t kCancelThreads = 4;
  WorkQueue reads{kReadThreads};
  WorkQueue cancels{kCancelThreads};
  WorkQueue workspace_changes{1};
  WorkQueue runtime{1};
};

}  // namespace tc::server

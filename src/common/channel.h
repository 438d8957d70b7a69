// An in-process queue with many senders and one receiver.
//
// Unbounded unless made with a capacity (a sum of item weights): then a
// sender waits while its item would not fit, except on the thread that
// receives (it could never make room) and into an empty queue (so an item
// heavier than the capacity still goes). Sending fails only once the
// receiving end is gone ("sending on a closed channel"), which also ends
// every wait. The receiver sees the channel as
// disconnected once every sender is gone and everything already sent has been
// taken. One global order is kept across all sending threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "common/error.h"

namespace tc {

template <typename T>
class Sender;
template <typename T>
class Receiver;

namespace channel_detail {

template <typename T>
struct Core {
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<T> items;
  // Bound: 0 for none. `weight` is the sum of the queued items' weights.
  std::size_t capacity = 0;
  std::size_t (*weigh)(const T&) = nullptr;
  std::size_t weight = 0;
  std::condition_variable room;
  // The thread that takes items, once it has; it never waits for room.
  std::optional<std::thread::id> receiving_thread;
  std::size_t senders = 0;
  bool receiver_alive = true;
  std::shared_ptr<const std::function<void()>> wake_hook;
  // Hooks running on sending threads; close() waits for them, so that no hook
  // runs once the receiver has let go of what it captured.
  std::size_t hooks_running = 0;
  std::condition_variable hooks_done;
};

// Runs `hook` (copied under the lock with hooks_running raised) and lowers the count.
template <typename T>
void run_wake_hook(Core<T>& core, const std::shared_ptr<const std::function<void()>>& hook) {
  if (hook && *hook) (*hook)();
  std::lock_guard lock(core.mutex);
  if (--core.hooks_running == 0) core.hooks_done.notify_all();
}

}  // namespace channel_detail

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity = 0, std::size_t (*weigh)(const T&) = nullptr);

template <typename T>
class Sender {
 public:
  Sender() = default;
  Sender(const Sender& other) : core_(other.core_) { attach(); }
  Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
  Sender& operator=(const Sender& other) {
    if (this != &other) {
      Sender copy(other);
      *this = std::move(copy);
    }
    return *this;
  }
  Sender& operator=(Sender&& other) noexcept {
    if (this != &other) {
      detach();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  ~Sender() { detach(); }

  // Queues `value`; fails only when the receiver is gone (the value is dropped).
  [[nodiscard]] Result<void> send(T value) const {
    if (!core_) return fail("sending on a closed channel");
    std::shared_ptr<const std::function<void()>> hook;
    {
      std::unique_lock lock(core_->mutex);
      if (!core_->receiver_alive) return fail("sending on a closed channel");
      if (core_->capacity) {
        const std::size_t w = core_->weigh ? core_->weigh(value) : 1;
        if (core_->receiving_thread && *core_->receiving_thread != std::this_thread::get_id()) {
          core_->room.wait(lock, [&] {
            return !core_->receiver_alive || core_->weight == 0 || core_->weight + w <= core_->capacity;
          });
          if (!core_->receiver_alive) return fail("sending on a closed channel");
        }
        core_->weight += w;
      }
      core_->items.push_back(std::move(value));
      hook = core_->wake_hook;
      if (hook) ++core_->hooks_running;
    }
    core_->ready.notify_one();
    if (hook) channel_detail::run_wake_hook(*core_, hook);
    return {};
  }

  // True once the receiving end is gone.
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return !core_->receiver_alive;
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, std::size_t (*)(const T&));
  explicit Sender(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) { attach(); }

  void attach() {
    if (!core_) return;
    std::lock_guard lock(core_->mutex);
    ++core_->senders;
  }
  void detach() {
    if (!core_) return;
    std::shared_ptr<const std::function<void()>> hook;
    bool last = false;
    {
      std::lock_guard lock(core_->mutex);
      last = --core_->senders == 0;
      if (last) hook = core_->wake_hook;
      if (hook) ++core_->hooks_running;
    }
    if (last) {
      // A receiver blocked in recv() must learn that nothing more will come.
      core_->ready.notify_all();
      if (hook) channel_detail::run_wake_hook(*core_, hook);
    }
    core_.reset();
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <typename T>
class Receiver {
 public:
  Receiver() = default;
  Receiver(Receiver&& other) noexcept : core_(std::move(other.core_)) {}
  Receiver& operator=(Receiver&& other) noexcept {
    if (this != &other) {
      close();
      core_ = std::move(other.core_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { close(); }

  // The next item without waiting; nullopt when none is queued.
  std::optional<T> try_recv() {
    if (!core_) return std::nullopt;
    std::lock_guard lock(core_->mutex);
    return pop_locked();
  }

  // Every queued item, in queue order, without waiting.
  std::vector<T> drain() {
    std::vector<T> out;
    if (!core_) return out;
    {
      std::lock_guard lock(core_->mutex);
      core_->receiving_thread = std::this_thread::get_id();
      out.reserve(core_->items.size());
      while (!core_->items.empty()) {
        out.push_back(std::move(core_->items.front()));
        core_->items.pop_front();
      }
      core_->weight = 0;
    }
    if (!out.empty()) core_->room.notify_all();
    return out;
  }

  // Waits up to `timeout` for the next item; nullopt on time-out or when
  // disconnected (see disconnected()).
  template <typename Rep, typename Period>
  std::optional<T> recv_timeout(std::chrono::duration<Rep, Period> timeout) {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait_for(lock, timeout, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // Waits for the next item; nullopt only when every sender is gone and the
  // queue is empty.
  std::optional<T> recv() {
    if (!core_) return std::nullopt;
    std::unique_lock lock(core_->mutex);
    core_->ready.wait(lock, [&] { return !core_->items.empty() || core_->senders == 0; });
    return pop_locked();
  }

  // True when every sender is gone and nothing is left to take.
  bool disconnected() const {
    if (!core_) return true;
    std::lock_guard lock(core_->mutex);
    return core_->senders == 0 && core_->items.empty();
  }

  std::size_t size() const {
    if (!core_) return 0;
    std::lock_guard lock(core_->mutex);
    return core_->items.size();
  }

  // `hook` runs on the sending thread after every successful send, and once
  // when the last sender goes away. It must be quick, must not send on this
  // channel and must not wait for the receiving thread (close() waits for a
  // hook that is running). When items are already waiting it also runs once
  // right away.
  void set_wake_hook(std::function<void()> hook) {
    if (!core_) return;
    auto shared = std::make_shared<const std::function<void()>>(std::move(hook));
    bool pending = false;
    {
      std::lock_guard lock(core_->mutex);
      core_->wake_hook = shared;
      pending = !core_->items.empty();
    }
    if (pending && *shared) (*shared)();
  }

  // Gives up the receiving end: later sends fail and queued items are dropped.
  // Returns once no wake hook is running any more.
  void close() {
    if (!core_) return;
    std::deque<T> dropped;
    {
      std::unique_lock lock(core_->mutex);
      core_->receiver_alive = false;
      core_->wake_hook.reset();
      dropped.swap(core_->items);
      core_->weight = 0;
      core_->room.notify_all();
      core_->hooks_done.wait(lock, [&] { return core_->hooks_running == 0; });
    }
    core_.reset();
    // `dropped` is destroyed here, outside the lock.
  }

 private:
  friend std::pair<Sender<T>, Receiver<T>> make_channel<T>(std::size_t, std::size_t (*)(const T&));
  explicit Receiver(std::shared_ptr<channel_detail::Core<T>> core) : core_(std::move(core)) {}

  std::optional<T> pop_locked() {
    core_->receiving_thread = std::this_thread::get_id();
    if (core_->items.empty()) return std::nullopt;
    T value = std::move(core_->items.front());
    core_->items.pop_front();
    if (core_->capacity) {
      core_->weight -= core_->weigh ? core_->weigh(value) : 1;
      core_->room.notify_all();
    }
    return value;
  }

  std::shared_ptr<channel_detail::Core<T>> core_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> make_channel(std::size_t capacity, std::size_t (*weigh)(const T&)) {
  auto core = std::make_shared<channel_detail::Core<T>>();
  core->capacity = capacity;
  core->weigh = weigh;
  return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace tc

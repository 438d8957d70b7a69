#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/json.h"
#include "server/link.h"
#include "support/capture_stderr.h"

namespace tc {
using namespace tc::server;
namespace {

using namespace std::chrono_literals;

TEST(WriterQueue, KeepsOneOrderAcrossThreadsAndLosesNothing) {
  auto [link, receiver] = make_connector_link();
  constexpr int kThreads = 4, kEach = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&link, t] {
      ConnectorLink copy = link;
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(ws_send_json(copy, Json{{"t", t}, {"i", i}}));
    });
  for (auto& th : threads) th.join();
  std::vector<int> next(kThreads, 0);
  auto items = receiver.drain();
  ASSERT_EQ(items.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const auto& item : items) {
    auto j = Json::parse(item.json_text);
    int t = j["t"], i = j["i"];
    EXPECT_EQ(i, next[t]++) << "thread " << t << " reordered";
  }
  EXPECT_FALSE(receiver.try_recv());

  // One after the other from two threads: queue order is send order.
  std::thread([&] { ASSERT_TRUE(ws_send_json(link, Json{{"n", 1}})); }).join();
  std::thread([&] { ASSERT_TRUE(ws_send_json(link, Json{{"n", 2}})); }).join();
  EXPECT_EQ(receiver.try_recv()->json_text, R"({"n":1})");
  EXPECT_EQ(receiver.try_recv()->json_text, R"({"n":2})");
}

TEST(WriterQueue, MessageIsCompactKeepsKeyOrderAndCarriesItsTrace) {
  auto [link, receiver] = make_connector_link();
  Json m = Json::object();
  m["type"] = "task.command.ack";
  m["b"] = 1;
  m["a"] = Json::array({1, "x"});
  auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(ws_send_json(link, m, SendTrace{"cmd-1", "task_id=42 status=running"}));
  ASSERT_TRUE(ws_send_json(link, Json{{"type", "heartbeat"}}));
  auto first = receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->json_text, R"({"type":"task.command.ack","b":1,"a":[1,"x"]})");
  ASSERT_TRUE(first->trace);
  EXPECT_EQ(first->trace->command_id, "cmd-1");
  EXPECT_EQ(first->trace->phase, "ws_writer_sent");
  EXPECT_GE(first->queued_at, before);
  EXPECT_FALSE(receiver.try_recv()->trace);
}

TEST(WriterQueue, SendFailsOnlyOnceTheReceiverIsGoneAndPrintsNothing) {
  auto ends = make_connector_link();
  ConnectorLink copy = ends.link;
  ASSERT_TRUE(ws_send_json(copy, Json{{"queued", true}}));
  test::StderrCapture err;
  { WriterReceiver gone = std::move(ends.receiver); }
  for (const ConnectorLink* l : {&ends.link, &copy}) {
    auto r = ws_send_json(*l, Json{{"x", 1}}, SendTrace{"c", "d"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().full(), "connector websocket writer stopped: sending on a closed channel");
  }
  std::thread([&] { EXPECT_FALSE(ws_send_json(copy, Json{{"x", 2}})); }).join();
  EXPECT_EQ(err.text(), "");
}

TEST(WriterQueue, WakeHookFiresOnEverySendAndForWaitingItems) {
  auto [link, receiver] = make_connector_link();
  ASSERT_TRUE(ws_send_json(link, Json{{"early", 1}}));
  std::atomic<int> wakes{0};
  receiver.set_wake_hook([&] { ++wakes; });
  EXPECT_EQ(wakes.load(), 1);  // an item was already waiting
  std::thread([&] { ASSERT_TRUE(ws_send_json(link, Json{{"late", 1}})); }).join();
  EXPECT_EQ(wakes.load(), 2);
  EXPECT_EQ(receiver.size(), 2u);
}

// Bounded: a producer on another thread waits for room; the receiving thread
// (it alone makes room) and a sender into an empty queue never wait; closing
// the receiver ends every wait with the send failure.
TEST(WriterQueue, BoundedQueueMakesOtherThreadsWaitUntilThereIsRoom) {
  auto [sender, receiver] = make_channel<std::string>(10, [](const std::string& s) { return s.size(); });
  EXPECT_TRUE(receiver.drain().empty());  // this thread receives from now on
  ASSERT_TRUE(sender.send("123456"));
  ASSERT_TRUE(sender.send("123456"));  // over the bound, from the receiving thread
  std::atomic<bool> sent{false};
  std::thread producer([&, s = sender] {
    ASSERT_TRUE(s.send("abcde"));
    sent = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(receiver.try_recv(), "123456");
  EXPECT_FALSE(sent.load()) << "still no room for five more";
  EXPECT_EQ(receiver.drain().size(), 1u);
  producer.join();
  EXPECT_EQ(receiver.drain(), std::vector<std::string>{"abcde"});
  std::thread([&, s = sender] { ASSERT_TRUE(s.send(std::string(50, 'x'))); }).join();  // into an empty queue
  std::thread waiter([&, s = sender] { EXPECT_FALSE(s.send("y")); });
  std::this_thread::sleep_for(20ms);
  receiver.close();
  waiter.join();
}

TEST(WriterQueue, CloseWaitsForAWakeHookThatIsRunning) {
  // What the hook captures belongs to the receiving side; once close() has
  // returned, no hook may touch it any more.
  auto [sender, receiver] = make_channel<int>();
  std::atomic<bool> in_hook{false}, release{false}, closed{false};
  receiver.set_wake_hook([&] {
    in_hook = true;
    while (!release) std::this_thread::yield();
  });
  std::thread producer([&] { ASSERT_TRUE(sender.send(1)); });
  while (!in_hook) std::this_thread::yield();
  std::thread closer([&] {
    receiver.close();
    closed = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(closed.load());
  release = true;
  closer.join();
  producer.join();
  EXPECT_TRUE(closed.load());
  EXPECT_FALSE(sender.send(2));
}

TEST(WriterQueue, TimedReceiveWaitsForAnotherThreadAndReportsDisconnection) {
  auto [sender, receiver] = make_channel<int>();
  EXPECT_FALSE(receiver.recv_timeout(10ms));
  EXPECT_FALSE(receiver.disconnected());
  std::thread producer([s = sender] {
    std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(s.send(7));
  });
  auto got = receiver.recv_timeout(30s);
  producer.join();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 7);
  ASSERT_TRUE(sender.send(8));
  { auto gone = std::move(sender); }
  EXPECT_FALSE(receiver.disconnected());  // 8 is still to be taken
  EXPECT_EQ(receiver.recv(), 8);
  EXPECT_TRUE(receiver.disconnected());
  EXPECT_FALSE(receiver.recv());
}

TEST(WriterQueue, ClosingTheReceiverDropsWhatWasQueued) {
  auto [sender, receiver] = make_channel<std::shared_ptr<int>>();
  auto item = std::make_shared<int>(1);
  ASSERT_TRUE(sender.send(item));
  EXPECT_EQ(item.use_count(), 2);
  receiver.close();
  EXPECT_EQ(item.use_count(), 1);
  EXPECT_TRUE(sender.is_closed());
  EXPECT_FALSE(sender.send(item));
}

}  // namespace
}  // namespace tc

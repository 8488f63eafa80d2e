// A peer on a real nats-server: found by log-on and discovery, its messages
// and replies handed to the main context in order, presence that notices a
// peer that has gone.
#include "platform/peer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "network_fixtures.h"
#include "process.h"

namespace platform {
namespace {

using testsupport::NetTest;

// Runs `context` until `done()` or `ms` passed; answers done().
template <class F>
bool runUntil(GMainContext* context, F done, int ms) {
  // The deadline is computed once. Each pass runs one non-blocking iteration and sleeps 1 ms when
  // nothing was dispatched, so the loop neither spins nor blocks in poll past `ms`.
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done() && std::chrono::steady_clock::now() < end) {
    if (!g_main_context_iteration(context, FALSE))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // done() is asked again, so a condition met on the last iteration still counts as success.
  return done();
}

class PeerOnServer : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // Each test gets a fresh context, so discovery timers and queued drains from one test cannot
    // run in another.
    context_ = g_main_context_new();
  }
  void TearDown() override {
    // Peers are locals of the test body and are gone by now. Each one destroyed its discovery
    // source and dropped its own reference to the context first.
    g_main_context_unref(context_);
    NetTest::TearDown();
  }
  std::unique_ptr<NatsConnection> connect() {
    std::string error;
    // Each peer needs its own connection, because a Peer closes the connection it uses when it
    // goes. All connections share instance_, so their subjects meet.
    auto conn = NatsConnection::connect(NetworkSettings{server_.url(), instance_}, {}, error);
    EXPECT_TRUE(conn) << error;
    return conn;
  }
  GMainContext* context_ = nullptr;
};

TEST_F(PeerOnServer, IsFoundByLogOnAndDiscoveryAsItsTypeAndName) {
  auto conn = connect();
  // Without a context or wake function, log-on and discovery are answered on the network thread,
  // so no loop has to run here.
  Peer station(*conn, {kTypeOperatorStation, "station"});
  std::string error;
  ASSERT_TRUE(station.start(error)) << error;

  auto asker = connect();
  WireMessage reply;
  // The log-on answer carries the station's address as sender and the blank tag.
  ASSERT_EQ(
      asker->request(protocol::logonSubject(instance_, kTypeOperatorStation),
                     protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, 1), 1000, reply),
      NatsConnection::RequestStatus::Ok);
  EXPECT_EQ(reply.sender, station.address());
  EXPECT_EQ(reply.tag, protocol::kBlankTag);
  bool found = false;
  // gather collects the "who" answers for 300 ms. Any sender other than the station is skipped, so
  // only its answer is checked.
  for (const WireMessage& m :
       asker->gather(protocol::whoSubject(instance_),
                     protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, 1), 300)) {
    if (m.sender != station.address()) continue;
    found = true;
    EXPECT_EQ(protocol::WhoAnswer::decode(m),
              (protocol::WhoAnswer{kTypeOperatorStation, "station"}));
  }
  EXPECT_TRUE(found);
  // A question of another opcode is not answered.
  EXPECT_EQ(
      asker->request(protocol::logonSubject(instance_, kTypeOperatorStation),
                     protocol::toWire(protocol::LogOff{}, protocol::kBlankTag, 1), 300, reply),
      NatsConnection::RequestStatus::TimedOut);
}

// answerLogOn off means no log-on subscription, so the request gets NoResponders.
TEST_F(PeerOnServer, AStandInWithoutLogOnAndAVetoedAnswerAreNotFound) {
  auto conn = connect();
  PeerOptions options{kTypeModel, "stand-in"};
  options.answerLogOn = false;
  Peer standIn(*conn, options);
  std::string error;
  ASSERT_TRUE(standIn.start(error)) << error;
  auto conn2 = connect();
  Peer vetoed(*conn2, {kTypeStatusDisplay, "display"});
  int questions = 0;
  vetoed.onQuestion([&](const Peer::Delivery&) { ++questions; });
  vetoed.beforeAnswer([](const Peer::Delivery&, WireMessage&) { return false; });
  ASSERT_TRUE(vetoed.start(error)) << error;

  auto asker = connect();
  WireMessage reply;
  // The vetoed peer is subscribed but its beforeAnswer hook returns false, so its question times
  // out instead of failing at once.
  EXPECT_EQ(
      asker->request(protocol::logonSubject(instance_, kTypeModel),
                     protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, 1), 1000, reply),
      NatsConnection::RequestStatus::NoResponders);
  EXPECT_EQ(asker->request(protocol::logonSubject(instance_, kTypeStatusDisplay),
                           protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, 1), 300, reply),
            NatsConnection::RequestStatus::TimedOut);
  // onQuestion runs before the opcode check and the veto. Only the one log-on question reached the
  // vetoed peer, so the count is 1.
  EXPECT_EQ(questions, 1);
}

TEST_F(PeerOnServer, HandsMessagesAndRepliesToTheMainContextInOrder) {
  auto conn = connect();
  PeerOptions options{kTypeStatusDisplay, "display"};
  // With a context, the network thread only queues, and the handlers run when runUntil iterates
  // context_ on this thread.
  options.context = context_;
  Peer display(*conn, options);
  std::vector<std::int64_t> lines;
  std::vector<std::string> replies;
  std::size_t batches = 0;
  const auto self = std::this_thread::get_id();
  bool elsewhere = false;
  display.onMessage([&](const Peer::Delivery& d) {
    elsewhere |= std::this_thread::get_id() != self;
    if (auto r = protocol::LineReport::decode(d.message)) lines.push_back(r->line);
  });
  display.onReply([&](const std::string& key, const WireMessage* reply) {
    elsewhere |= std::this_thread::get_id() != self;
    replies.push_back(key + (reply ? " " + std::to_string(reply->sender) : " nobody"));
  });
  display.onBatch([&](std::size_t, std::size_t) { ++batches; });
  std::string error;
  ASSERT_TRUE(display.start(error)) << error;

  auto sender = connect();
  // The test alternates the address and type subjects from one sender. Both subscriptions feed one
  // queue, and the test expects lines back in publish order across the two subjects.
  for (int k = 0; k < 200; ++k) {
    const std::string subject = k % 2 ? protocol::typeSubject(instance_, kTypeStatusDisplay)
                                      : protocol::addressSubject(instance_, display.address());
    sender->publish(subject, protocol::toWire(protocol::LineReport{k}, protocol::kBlankTag, 5));
  }
  // No model peer is started, so nobody serves this log-on. The reply handler gets a null reply
  // under the key "logon.1", with the inbox prefix stripped.
  ASSERT_TRUE(
      display.ask(protocol::logonSubject(instance_, kTypeModel), "logon.1", protocol::LogOn{}));
  ASSERT_TRUE(runUntil(
      context_, [&] { return lines.size() == 200 && replies.size() == 1; }, 5000));
  for (int k = 0; k < 200; ++k) ASSERT_EQ(lines[k], k);
  EXPECT_EQ(replies, std::vector<std::string>{"logon.1 nobody"});
  // Every handler call ran on the test thread, because the context was only iterated here.
  EXPECT_FALSE(elsewhere);
  // The batch handler runs after each drain of the queue, so at least one batch was reported.
  EXPECT_GE(batches, 1u);
}

TEST_F(PeerOnServer, WithAWakeFunctionTheOwnerDeliversInOrderEvenFromInsideAHandler) {
  // vrk's road: the network thread only queues and wakes; the owner's
  // dispatch calls deliver(). A handler that waits (a request inside a
  // handler) delivers again; the nested call must go on with the next item,
  // not overtake the outer one's.
  auto conn = connect();
  // wake is called on the network thread while the test reads the count, hence the atomic.
  std::atomic<int> wakes{0};
  PeerOptions options{kTypeVrk, "vrk"};
  options.wake = [&] { ++wakes; };
  Peer vrk(*conn, options);
  std::vector<std::int64_t> lines;
  std::vector<std::string> replies;
  const auto self = std::this_thread::get_id();
  bool elsewhere = false;
  vrk.onMessage([&](Peer::Delivery& d) {
    elsewhere |= std::this_thread::get_id() != self;
    auto r = protocol::LineReport::decode(d.message);
    if (!r) return;
    lines.push_back(r->line);
    // Every seventh line delivers from inside the handler. The nested call takes the next queued
    // item, so the lines must still arrive in the order 0 to 199.
    if (r->line % 7 == 0) vrk.deliver();  // nested, as a wait inside a handler
  });
  vrk.onReply([&](const std::string& key, WireMessage* reply) {
    replies.push_back(key + (reply ? " " + std::to_string(reply->sender) : " nobody"));
  });
  std::string error;
  ASSERT_TRUE(vrk.start(error)) << error;

  auto sender = connect();
  for (int k = 0; k < 200; ++k) {
    const std::string subject = k % 2 ? protocol::typeSubject(instance_, kTypeVrk)
                                      : protocol::addressSubject(instance_, vrk.address());
    sender->publish(subject, protocol::toWire(protocol::LineReport{k}, protocol::kBlankTag, 5));
  }
  // The key "17" comes back to onReply as is. With no model subscribed, the reply is null, shown
  // as "17 nobody".
  ASSERT_TRUE(vrk.askWire(protocol::logonSubject(instance_, kTypeModel), "17",
                          protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, vrk.address())));
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((lines.size() < 200 || replies.empty()) && std::chrono::steady_clock::now() < end) {
    // deliver() returns 0 when it handed nothing on, and only then does the loop sleep, so queued
    // items are drained without delay.
    if (vrk.deliver() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(lines.size(), 200u);
  for (int k = 0; k < 200; ++k) ASSERT_EQ(lines[k], k);
  EXPECT_EQ(replies, std::vector<std::string>{"17 nobody"});
  EXPECT_FALSE(elsewhere);
  // One wake per item queued. The network thread wakes the owner just after
  // it has queued an item, so the last wake may come a moment after that
  // item was delivered.
  testsupport::waitFor([&] { return wakes.load() >= 201; }, 5000);
  EXPECT_GE(wakes.load(), 201);
  // Nothing is left waiting: every queued item was delivered by the loop above.
  EXPECT_EQ(vrk.queued(), 0u);
}

TEST_F(PeerOnServer, LogOnTellsAnAnswerFromNobodyAndFromSilence) {
  auto conn = connect();
  Peer vrk(*conn, PeerOptions{kTypeVrk, "vrk"});
  Peer::LogOnStatus status;
  // Works before start(): nobody serves the model's log-on yet.
  EXPECT_EQ(vrk.logOn(kTypeModel, 1000, status), 0);
  EXPECT_EQ(status, Peer::LogOnStatus::kNobody);

  auto modelConn = connect();
  Peer model(*modelConn, PeerOptions{kTypeModel, "model"});
  std::string error;
  ASSERT_TRUE(model.start(error)) << error;
  // The model's log-on answer carries its address, and logOn returns it.
  EXPECT_EQ(vrk.logOn(kTypeModel, 1000, status), model.address());
  EXPECT_EQ(status, Peer::LogOnStatus::kAnswered);

  // A station subscribed but unable to answer in time (its answer held
  // back) is silence, not absence.
  auto stationConn = connect();
  Peer station(*stationConn, PeerOptions{kTypeOperatorStation, "station"});
  station.beforeAnswer([](const Peer::Delivery&, WireMessage&) { return false; });
  ASSERT_TRUE(station.start(error)) << error;
  // The station is subscribed but vetoes its answer, so the 200 ms request times out, reported as
  // kSilent rather than kNobody.
  EXPECT_EQ(vrk.logOn(kTypeOperatorStation, 200, status), 0);
  EXPECT_EQ(status, Peer::LogOnStatus::kSilent);

  // An answer that is no 31-bit address counts as none, and is no silence.
  auto oddConn = connect();
  Peer odd(*oddConn, PeerOptions{kTypeStatusDisplay, "odd"});
  odd.beforeAnswer([](const Peer::Delivery&, WireMessage& answer) {
    // -5 fails the positive 31-bit check in logOn. The result is 0, while the status stays
    // kAnswered because a reply did arrive.
    answer.sender = -5;
    return true;
  });
  ASSERT_TRUE(odd.start(error)) << error;
  EXPECT_EQ(vrk.logOn(kTypeStatusDisplay, 1000, status), 0);
  EXPECT_EQ(status, Peer::LogOnStatus::kAnswered);
}

TEST_F(PeerOnServer, PresenceNoticesAPeerThatHasGone) {
  auto conn = connect();
  PeerOptions options{kTypeStatusDisplay, "display"};
  options.context = context_;
  Peer display(*conn, options);
  std::string error;
  ASSERT_TRUE(display.start(error)) << error;
  auto otherConn = connect();
  // The peer is held by unique_ptr so it can be destroyed in the middle of the test.
  auto other = std::make_unique<Peer>(*otherConn, PeerOptions{kTypeVrk, "vrk"});
  ASSERT_TRUE(other->start(error)) << error;
  const std::int64_t otherAddress = other->address();

  std::optional<std::set<std::int64_t>> seen;
  auto round = [&] {
    seen.reset();
    // The 300 ms window ends on a timeout source attached to context_. That source calls the done
    // callback, which is only reached while runUntil iterates the context.
    display.discover(300, [&](const std::set<std::int64_t>& answered) { seen = answered; });
    EXPECT_TRUE(display.discovering());
    return runUntil(
        context_, [&] { return seen.has_value(); }, 3000);
  };
  ASSERT_TRUE(round());
  EXPECT_TRUE(seen->count(otherAddress));
  // The display subscribes the "who" subject itself, so it answers its own discovery question.
  EXPECT_TRUE(seen->count(display.address()));  // it answers discovery itself
  // The timer callback clears the source before calling done, so the round reads as closed by the
  // time `seen` is set.
  EXPECT_FALSE(display.discovering());
  // Destroying the peer closes its connection and with it its "who" subscription. The next round,
  // under a new generation, cannot hear from it.
  other.reset();  // closes its connection: nothing left to answer with
  ASSERT_TRUE(round());
  EXPECT_FALSE(seen->count(otherAddress));
}

}  // namespace
}  // namespace platform

// The port library against a real nats-server and an independent peer.
#include "platform/msgport.h"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>
#include <tuple>

#include "platform/network_settings.h"
#include "network_fixtures.h"
#include "raw_peer.h"
#include "platform/toolkit.h"

namespace platform {
namespace {

using testsupport::Clock;
using testsupport::firstPort;
using testsupport::msSince;
using testsupport::NetTest;
using testsupport::pumpUntil;
using testsupport::TestPeer;

// ---- no network ----

TEST(NoServer, NothingWaitsAndNothingPretendsToWork) {
  // The -host option points at this port, so the lazy connect below is refused.
  int port = testsupport::freeLoopbackPort();  // nobody listens there
  auto t0 = Clock::now();
  auto vrk = firstPort({"vrk", "-host", "127.0.0.1:" + std::to_string(port)});
  // Making the first port within 50 ms shows that it does not connect; the connect is tried on the
  // log_on below.
  EXPECT_LT(msSince(t0), 50) << "the first port must not connect";
  EXPECT_EQ(vrk->log_on(0x10000, -1, nullptr, false), 0);
  EXPECT_EQ(vrk->is_user(0x10000), 0);
  pmxMsgPort p;
  p.push(1);
  // A dropped write still empties the port, as the next line checks.
  EXPECT_EQ(p.write(0x10000, 48, "ABC", 0, true), 0) << "a dropped write is not reported as sent";
  EXPECT_EQ(p.message().items.size(), 0u);
  // The failed connect is remembered, so even a 30-second request gives null at once; the 3000 ms
  // bound at the end covers the whole sequence.
  EXPECT_EQ(pmxRequestBlock(&p, 0x10000, 64, "ABC", 30, kui1Event), nullptr);
  EXPECT_EQ(pmxRequest(&p, 0x10000, 64, "ABC", [](pmxMsgPort*, void*, int) {}, nullptr), 0);
  EXPECT_EQ(p.log_off(12345), 0);
  EXPECT_LT(msSince(t0), 3000);
}

TEST(NoServer, ASilentServerCostsOneConnectTimeoutOnly) {
  // A listener that never speaks NATS: the connect must give up on its own.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the kernel picks a free one, which getsockname reads back. The
  // kernel accepts connections on the backlog, but nobody reads or writes, so the client waits for
  // a server greeting until its own connect time-out.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  auto vrk = firstPort({"vrk", "-host", "127.0.0.1:" + std::to_string(ntohs(a.sin_port))});
  auto t0 = Clock::now();
  // Only this first call that needs the network pays the connect time-out, and it must stay under
  // 3 s.
  EXPECT_EQ(vrk->log_on(0x10000, -1, nullptr, false), 0);
  EXPECT_LT(msSince(t0), 3000);
  auto t1 = Clock::now();
  EXPECT_EQ(vrk->is_user(0x10000), 0);
  pmxMsgPort p;
  EXPECT_EQ(pmxRequestBlock(&p, 0x10000, 32, "   ", 120, kui1Event), nullptr);
  // Every later call, even a blocking request allowed 120 s, returns at once because the failed
  // connect is kept.
  EXPECT_LT(msSince(t1), 50) << "the failed connect must be remembered";
  ::close(fd);
}

// ---- log-on ----

TEST_F(NetTest, LogOnFindsThePeerOfATypeAndNobodyElse) {
  TestPeer model(server_.url(), instance_, 0x10000);
  ASSERT_TRUE(model.ok());
  EXPECT_EQ(vrk_->log_on(0x10000, -1, nullptr, false), model.address());
  EXPECT_EQ(vrk_->is_user(0x10000), model.address());
  auto t0 = Clock::now();
  // With no peer of type 0x40000 subscribed, the server reports no responders, so the answer comes
  // well before the one-second wait.
  EXPECT_EQ(vrk_->log_on(0x40000, -1, nullptr, true), 0);
  EXPECT_LT(msSince(t0), 500) << "no responders must answer at once, not by time-out";
}

TEST_F(NetTest, IsUserTurnsZeroSoonAfterThePeerLeaves) {
  TestPeer model(server_.url(), instance_, 0x10000);
  ASSERT_NE(vrk_->is_user(0x10000), 0);
  model.close();
  auto t0 = Clock::now();
  // This polls is_user busily for at most 3 s. A peer that closed must be noticed within 1.2 s,
  // well before the five-second silence rule.
  while (vrk_->is_user(0x10000) != 0 && msSince(t0) < 3000) {
  }
  EXPECT_LT(msSince(t0), 1200);
}

TEST_F(NetTest, APeerThatNoLongerAnswersCountsAsGoneAfterFiveSecondsOfSilence) {
  // Subscribed on the log-on subject (as a hung process still is) but mute.
  // A peer that is only slow must not count as gone (vrk ends its run on
  // it), so the silence has to last the second, longer chance too.
  TestPeer other(server_.url(), instance_, 0x40000);
  // This raw connection joins the log-on subject of type 0x10000 in queue group "logon" and throws
  // every question away. The question therefore has a responder but never gets an answer.
  natsConnection* nc = nullptr;
  natsConnection_ConnectTo(&nc, server_.url().c_str());
  natsSubscription* sub = nullptr;
  natsConnection_QueueSubscribe(&sub, nc, logonSubject(instance_, 0x10000).c_str(), "logon",
                                [](natsConnection*, natsSubscription*, natsMsg* m, void*) {
                                  natsMsg_Destroy(m);
                                },
                                nullptr);
  natsConnection_Flush(nc);
  auto t0 = Clock::now();
  EXPECT_EQ(vrk_->is_user(0x10000), 0);
  // The first one-second wait and the repeated questions add up to five seconds of silence; the
  // upper bound of 6.5 s leaves room for scheduling.
  EXPECT_GE(msSince(t0), 4900);
  EXPECT_LT(msSince(t0), 6500);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
}

TEST_F(NetTest, VrkAnswersLogOnAndDiscoveryForItsOwnType) {
  // No peer of 0x10000 exists yet, so the answer is 0. The call still makes the lazy connect,
  // which sets up VRK's own log-on and discovery answers.
  ASSERT_EQ(vrk_->log_on(0x10000, -1, nullptr, false), 0);  // connects
  // A bare client, not a peer: a peer would answer discovery itself.
  testsupport::RawClient pmxctl(server_.url());
  WireMessage q;
  // The blank tag is echoed in the discovery answer, as checked below.
  q.tag = "   ";
  q.sender = 4242;
  // The question goes to VRK's own type, 0x800000. It is answered on the network threads, since
  // nothing pumps the main thread in this test.
  auto logon = pmxctl.ask(logonSubject(instance_, 0x800000), q, 1000);
  ASSERT_TRUE(logon);
  EXPECT_EQ(logon->opcode, 0);
  EXPECT_EQ(logon->sender, vrk_->address());
  EXPECT_TRUE(logon->items.empty());
  auto who = pmxctl.ask("simrig." + instance_ + ".who", q, 1000);
  ASSERT_TRUE(who);
  EXPECT_EQ(who->sender, vrk_->address());
  EXPECT_EQ(who->tag, "   ");
  ASSERT_EQ(who->items.size(), 2u);
  // The discovery answer carries the process type and the name taken from argv[0].
  EXPECT_EQ(who->items[0], Item::integer(0x800000));
  EXPECT_EQ(who->items[1], Item::text("vrk"));
  // A log-on answer never waits for VRK's main thread: nothing is pumped here.
}

// ---- writing ----

TEST_F(NetTest, WriteReachesATypeOrOneAddressAndEmptiesThePort) {
  TestPeer model(server_.url(), instance_, 0x10000);
  TestPeer display(server_.url(), instance_, 0x40000);
  pmxMsgPort p;
  // The stamp is copied into every message the port sends; 12.5 is checked on the received message
  // below.
  p.stamp = 12.5;
  p.push("tank.level");
  p.push(50);
  // 0x10000 is a process-type number, so this write goes to every peer of that type; here only the
  // model.
  EXPECT_EQ(p.write(0x10000, 48, "ABC", 0, true), 1);
  EXPECT_TRUE(p.message().items.empty());
  // The earlier write emptied the port, so this message carries 2.0 alone.
  p.push(2.0);  // an integral real stays a real on the wire
  p.write(display.address(), 205, "   ", 0, true);
  // Nothing was pushed since the last write, so this message goes out with no items.
  p.write(display.address(), 513, "   ", 0, true);
  ASSERT_TRUE(model.waitFor(1, 2000));
  ASSERT_TRUE(display.waitFor(2, 2000));
  WireMessage set = model.received()[0];
  EXPECT_EQ(set.opcode, 48);
  EXPECT_EQ(set.tag, "ABC");
  EXPECT_EQ(set.sender, vrk_->address());
  EXPECT_EQ(set.stamp, 12.5);
  EXPECT_EQ(set.items, (std::vector<Item>{Item::text("tank.level"), Item::integer(50)}));
  auto shown = display.received();
  EXPECT_EQ(shown[0].tag, "   ");
  EXPECT_EQ(shown[0].items, std::vector<Item>{Item::real(2.0)});
  EXPECT_EQ(shown[1].opcode, 513);
  EXPECT_TRUE(shown[1].items.empty()) << "the port must be empty after a write";
  EXPECT_EQ(model.received().size(), 1u) << "an address write reached the type";
}

TEST_F(NetTest, LogOffIsOpcodeOneToTheAddress) {
  TestPeer display(server_.url(), instance_, 0x40000);
  pmxMsgPort p;
  EXPECT_EQ(p.log_off(display.address()), 1);
  ASSERT_TRUE(display.waitFor(1, 2000));
  EXPECT_EQ(display.received()[0].opcode, 1);
  EXPECT_TRUE(display.received()[0].items.empty());
}

TEST_F(NetTest, InstancesNeverSeeEachOther) {
  // Subjects are built from the instance name, so a peer in instance_ + "b" is never reached from
  // instance_.
  TestPeer elsewhere(server_.url(), instance_ + "b", 0x10000);
  TestPeer here(server_.url(), instance_, 0x10000);
  EXPECT_EQ(vrk_->log_on(0x10000, -1, nullptr, false), here.address());
  pmxMsgPort p;
  p.push(1);
  p.write(0x10000, 48, "ABC", 0, true);
  ASSERT_TRUE(here.waitFor(1, 2000));
  // The 100 ms give any stray delivery time to show up before the other instance is checked.
  usleep(100'000);
  EXPECT_TRUE(elsewhere.received().empty());
  here.close();
  EXPECT_EQ(vrk_->is_user(0x10000), 0) << "found a model of another instance";
}

// ---- requests ----

std::optional<WireMessage> modelAnswers(const WireMessage& q) {
  // The model's answer is chosen by opcode and items: "tank.level" gives 42.5; a two-item request
  // such as "list", -1 gives a list of three texts, one with a blank and one empty; any other
  // opcode-64 request gets no items; opcode 999 gets no answer; every other opcode gets an empty
  // answer that echoes its opcode.
  WireMessage r;
  r.opcode = q.opcode;
  r.tag = "   ";
  if (q.opcode == 64 && !q.items.empty() && q.items[0] == Item::text("tank.level")) {
    r.items = {Item::real(42.5)};
  } else if (q.opcode == 64 && q.items.size() == 2) {
    r.items = {Item::textList({"a", "b c", ""})};
  } else if (q.opcode == 64) {
    // unknown name: an answer without items
  } else if (q.opcode == 999) {
    return std::nullopt;  // never answered
  }
  return r;
}

TEST_F(NetTest, BlockingRequestGetsItsReplyAndKeepsServingTimers) {
  TestPeer model(server_.url(), instance_, 0x10000);
  model.onRequest(&modelAnswers);
  int modelAddress = vrk_->log_on(0x10000, -1, nullptr, false);
  ASSERT_EQ(modelAddress, model.address());

  pmxMsgPort p;
  p.push("tank.level");
  pmxMsgPort* r = pmxRequestBlock(&p, modelAddress, 64, "ABC", 30, kui1Event);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(model.received().back().tag, "ABC");
  EXPECT_EQ(r->sender(), 0) << "the test peer leaves the sender 0";
  EXPECT_EQ(r->ctype(), 3);
  double v = 0;
  EXPECT_EQ(r->pop(v, kPmxNext), 1);
  EXPECT_EQ(v, 42.5);
  EXPECT_EQ(r->ctype(), 0);

  p.push("nosuch");
  r = pmxRequestBlock(&p, modelAddress, 64, "ABC", 30, kui1Event);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->ctype(), 0) << "unknown names are answered with no items";

  p.push("list");
  p.push(-1);
  // A null pump makes the library wait by itself, just as it does with kui1Event.
  r = pmxRequestBlock(&p, modelAddress, 64, "ABC", 30, nullptr);
  ASSERT_NE(r, nullptr);
  ASSERT_EQ(r->ctype(), 18);
  int count = 0;
  char** texts = nullptr;
  // The list comes back as a count and a char** view that belongs to the reply port.
  ASSERT_EQ(r->pop(count, texts, kPmxNext, -1), 1);
  ASSERT_EQ(count, 3);
  EXPECT_STREQ(texts[1], "b c");
  EXPECT_STREQ(texts[2], "");
}

TEST_F(NetTest, BlockingRequestTimesOutOrFailsFastAndTimersRunMeanwhile) {
  TestPeer model(server_.url(), instance_, 0x10000);
  model.onRequest(&modelAnswers);
  // Statics let a lambda without captures become the plain function pointer that kuiAddTimeout
  // takes; each tick re-arms itself 10 ms later.
  static int ticks;
  ticks = 0;
  static void (*tick)();
  tick = [] {
    ++ticks;
    kuiAddTimeout(10, tick, nullptr);
  };
  int id = kuiAddTimeout(10, tick, nullptr);
  pmxMsgPort p;
  auto t0 = Clock::now();
  // Opcode 999 is never answered, so the one-second time-out ends the call. In that second the 10
  // ms timer could fire about 100 times, and more than 20 shows that timers kept running.
  EXPECT_EQ(pmxRequestBlock(&p, model.address(), 999, "ABC", 1, kui1Event), nullptr);
  EXPECT_GE(msSince(t0), 1000);
  EXPECT_LT(msSince(t0), 1500);
  EXPECT_GT(ticks, 20) << "timers stalled during a blocking request";
  // The re-armed timeouts carry ids that are not kept here. Swapping tick for a no-op ends the
  // chain: the pending timeout runs the old lambda once more, and that lambda schedules the no-op.
  tick = [] {};
  kuiCancelTimeout(id);

  t0 = Clock::now();
  // Nobody is subscribed at address 77777, so the server's no-responders answer ends the request
  // long before the 30-second time-out.
  EXPECT_EQ(pmxRequestBlock(&p, 77777, 64, "ABC", 30, kui1Event), nullptr);
  EXPECT_LT(msSince(t0), 500) << "an address nobody serves must not wait for the time-out";
}

TEST_F(NetTest, HandlerRequestRunsItsHandlerOnlyInsideDispatch) {
  TestPeer model(server_.url(), instance_, 0x10000);
  model.onRequest(&modelAnswers);
  struct Seen {
    int calls = 0;
    double value = 0;
    std::thread::id thread;
  } seen;
  pmxMsgPort p;
  p.push("tank.level");
  ASSERT_EQ(pmxRequest(&p, model.address(), 64, "ABC",
                       [](pmxMsgPort* r, void* data, int) {
                         auto* s = static_cast<Seen*>(data);
                         ++s->calls;
                         s->thread = std::this_thread::get_id();
                         r->pop(s->value, kPmxNext);
                       },
                       &seen),
            1);
  ASSERT_TRUE(model.waitFor(1, 2000));
  // After 200 ms the reply has reached the network thread and waits in the hand-over queue, but no
  // dispatch has run, so the handler must not have been called yet.
  usleep(200'000);  // the reply is here by now, but nobody dispatched
  EXPECT_EQ(seen.calls, 0);
  // pumpUntil drives dispatch, and the handler then runs exactly once, on this thread.
  ASSERT_TRUE(pumpUntil([&] { return seen.calls > 0; }, 2000));
  EXPECT_EQ(seen.calls, 1);
  EXPECT_EQ(seen.value, 42.5);
  EXPECT_EQ(seen.thread, std::this_thread::get_id());
}

// ---- unsolicited messages ----

struct Unsolicited {
  std::vector<WireMessage> got;
  std::thread::id thread;
};
// This is a global because pmxNonReplyHandler is a bare function pointer with no data argument.
Unsolicited* unsolicited = nullptr;

void recordUnsolicited(int opcode, pmxMsgPort* port) {
  EXPECT_EQ(opcode, port->opcode());
  // The message is copied because the port is valid only until the handler returns.
  unsolicited->got.push_back(port->message());
  unsolicited->thread = std::this_thread::get_id();
}

TEST_F(NetTest, NonReplyHandlerGetsPushesAndStopsOnlyInsideDispatch) {
  Unsolicited u;
  unsolicited = &u;
  pmxRegisterNonReply(&recordUnsolicited);
  // Connecting first makes VRK's type and address subscriptions exist before the model publishes.
  ASSERT_EQ(vrk_->log_on(0x10000, -1, nullptr, false), 0);  // connects
  TestPeer model(server_.url(), instance_, 0x10000);
  WireMessage time;
  time.opcode = 32;
  time.tag = "   ";
  time.sender = model.address();
  time.items = {Item::real(10.0), Item::integer(1), Item::real(0), Item::real(0), Item::real(0)};
  // The time push goes to VRK's type subject and the stop to its address; neither answers a
  // request.
  model.publish(typeSubject(instance_, 0x800000), time);
  WireMessage stop;
  stop.opcode = 514;
  stop.tag = "   ";
  model.publish(addressSubject(instance_, vrk_->address()), stop);
  usleep(200'000);
  EXPECT_TRUE(u.got.empty());
  // The argument is not used. Both queued messages are handed on in arrival order, so the call
  // returns 2, and a second call finds the queue empty and returns 0.
  EXPECT_EQ(pmxScheduler(0x50000), 2);
  ASSERT_EQ(u.got.size(), 2u);
  EXPECT_EQ(u.got[0], time);
  EXPECT_EQ(u.got[1].opcode, 514);
  EXPECT_EQ(u.thread, std::this_thread::get_id());
  EXPECT_EQ(pmxScheduler(0x50000), 0);
}

TEST_F(NetTest, MalformedMessagesAreDroppedWhole) {
  Unsolicited u;
  unsolicited = &u;
  pmxRegisterNonReply(&recordUnsolicited);
  ASSERT_EQ(vrk_->log_on(0x10000, -1, nullptr, false), 0);
  TestPeer peer(server_.url(), instance_, 0x10000);
  const std::string to = addressSubject(instance_, vrk_->address());
  const std::string bad[] = {
      std::string(),
      std::string("\xc1", 1),                          // never-used msgpack byte
      std::string("\x94\x00\xa0\x00\xcb", 5),          // four elements, cut short
      std::string("\x95\xa1x\xa0\x00\x00\x90", 7),     // opcode is a text
      std::string("\x95\x20\xa0\x00\x00\x91\xc0", 7),  // nil item
      std::string("\x95\x20\xa0\x00\x00\x90\x00", 7),  // trailing byte
      std::string("\x95\x20\xa0\x00\x00\x91\x92\xa1x\x01", 10),  // list with a number
      std::string("\xdd\xff\xff\xff\xff", 5),          // array claiming 4G elements
  };
  // Each malformed payload is dropped before the hand-over, so the good message sent after them is
  // the only one that reaches the handler.
  for (const auto& b : bad) peer.publishRaw(to, b);
  WireMessage good;
  good.opcode = 514;
  good.tag = "   ";
  peer.publish(to, good);
  ASSERT_TRUE(pumpUntil([&] { return !u.got.empty(); }, 2000));
  // The extra wait and the flush hand on anything still queued, so the count of one also rules out
  // a malformed message arriving late.
  usleep(50'000);
  kuiFlushInput();
  ASSERT_EQ(u.got.size(), 1u);
  EXPECT_EQ(u.got[0].opcode, 514);

  // A malformed reply is no reply: the request ends by its time-out.
  natsConnection* nc = nullptr;
  natsConnection_ConnectTo(&nc, server_.url().c_str());
  natsSubscription* sub = nullptr;
  // This subscriber answers every request to address 4242 with bytes that cannot be decoded.
  // Because the reply is dropped whole, the one-second request ends with null.
  natsConnection_Subscribe(&sub, nc, addressSubject(instance_, 4242).c_str(),
                           [](natsConnection* c, natsSubscription*, natsMsg* m, void*) {
                             natsConnection_PublishString(c, natsMsg_GetReply(m), "garbage");
                             natsMsg_Destroy(m);
                           },
                           nullptr);
  natsConnection_Flush(nc);
  pmxMsgPort p;
  EXPECT_EQ(pmxRequestBlock(&p, 4242, 64, "ABC", 1, kui1Event), nullptr);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
}

TEST_F(NetTest, ALateReplyIsNotMistakenForAnUnsolicitedMessage) {
  Unsolicited u;
  unsolicited = &u;
  pmxRegisterNonReply(&recordUnsolicited);
  TestPeer model(server_.url(), instance_, 0x10000);
  model.onRequest([](const WireMessage& q) -> std::optional<WireMessage> {
    // The model answers after 1.5 s, which is past the asker's one-second time-out.
    usleep(1'500'000);  // answers after the asker gave up
    WireMessage r;
    r.opcode = q.opcode;
    r.items = {Item::integer(1)};
    return r;
  });
  pmxMsgPort p;
  p.push("slow");
  EXPECT_EQ(pmxRequestBlock(&p, model.address(), 64, "ABC", 1, kui1Event), nullptr);
  // The pump runs for a full second, since the condition is never true. In that time the late
  // reply arrives and is dispatched, and it must not be handed to the non-reply handler.
  pumpUntil([] { return false; }, 1000);
  EXPECT_TRUE(u.got.empty());
}

// While a blocking request waits, what arrived before its reply is handed on
// first, on the main thread, and sources of the main context that are not the
// library's still run.
TEST_F(NetTest, BlockingRequestServesWhatCameFirstAndOtherSourcesWhileItWaits) {
  Unsolicited u;
  unsolicited = &u;
  pmxRegisterNonReply(&recordUnsolicited);
  TestPeer model(server_.url(), instance_, 0x10000);
  const std::string toVrk = typeSubject(instance_, 0x800000);
  TestPeer* peer = &model;
  model.onRequest([peer, toVrk](const WireMessage& q) -> std::optional<WireMessage> {
    if (q.opcode == 999) return std::nullopt;
    // The push to VRK's type is published before the reply is returned, so it arrives first.
    peer->publish(toVrk, WireMessage{32, "   ", 0, 7.0, {Item::real(7.0)}});
    return WireMessage{64, "   ", 0, 7.0, {Item::real(42.5)}};
  });
  pmxMsgPort p;
  p.push("tank.level");
  pmxMsgPort* r = pmxRequestBlock(&p, model.address(), 64, "ABC", 5, kui1Event);
  ASSERT_NE(r, nullptr);
  // The blocking request hands on the earlier push before it returns its reply.
  ASSERT_EQ(u.got.size(), 1u) << "the push sent before the reply was not handed on first";
  EXPECT_EQ(u.got[0].opcode, 32);
  EXPECT_EQ(u.thread, std::this_thread::get_id());

  bool otherRan = false;
  // This GLib timeout belongs to the default main context, not to the library, and must fire 50 ms
  // into the one-second wait.
  guint source = g_timeout_add(
      50, [](gpointer ran) -> gboolean {
        *static_cast<bool*>(ran) = true;
        return G_SOURCE_REMOVE;
      },
      &otherRan);
  auto t0 = Clock::now();
  EXPECT_EQ(pmxRequestBlock(&p, model.address(), 999, "ABC", 1, kui1Event), nullptr);
  EXPECT_GE(msSince(t0), 1000);
  EXPECT_TRUE(otherRan) << "a GLib source starved during a blocking request";
  // When the callback ran, returning G_SOURCE_REMOVE already removed the source, so it is removed
  // here only otherwise.
  if (!otherRan) g_source_remove(source);
}

// A reply reaches the waiting request at once: no write batching on either
// side and no slow wake-up of the main thread (about a millisecond each).
TEST_F(NetTest, BlockingRequestTakesARoundTripNotABatchingDelay) {
#if defined(VRK_SANITIZED)
  GTEST_SKIP() << "an instrumented build's timings say nothing about batching";
#endif
  // Measured against the same question asked by a bare client that sends at
  // once, in turns, so a busy machine slows both alike: a batching delay
  // (about a millisecond a request) shows as a gap a loaded machine cannot
  // fake, a loaded machine as slower round trips on both sides.
  TestPeer model(server_.url(), instance_, 0x10000);
  model.onRequest(&modelAnswers);
  testsupport::RawClient bare(server_.url());
  ASSERT_TRUE(bare.ok());
  const std::string subject = platform::addressSubject(instance_, model.address());
  const WireMessage question = testsupport::message(64, {Item::text("tank.level")}, "ABC");
  pmxMsgPort p;
  // A batching delay slows every round; a busy machine now and then one:
  // the best of three rounds decides.
  double ours = 0, theirs = 0;
  for (int round = 0; round < 3; ++round) {
    // Each round times 41 requests from each side, taken in turns, and yields the two medians in
    // microseconds; a negative value means a request failed.
    std::tie(ours, theirs) = testsupport::medianMicrosInTurns(
        41,
        [&] {
          // A request empties the port, so the name is pushed again on every turn.
          p.push("tank.level");
          return pmxRequestBlock(&p, model.address(), 64, "ABC", 5, kui1Event) != nullptr;
        },
        [&] { return bare.request(subject, question, 5000) == NATS_OK; });
    ASSERT_GE(ours, 0) << "a request failed";
    ASSERT_GE(theirs, 0) << "a bare request failed";
    // For example, if the bare client takes 200 µs, VRK passes under 450 µs, while a batching
    // delay of about a millisecond would fail. The first round that passes ends the loop.
    if (ours < 1.5 * theirs + 150.0) break;
  }
  EXPECT_LT(ours, 1.5 * theirs + 150.0)
      << "median round trip (microseconds), against a bare client's " << theirs;
}

// ---- credentials ----

TEST(Credentials, TokenFromTheEnvironmentOpensAGuardedServer) {
  // The pid makes the token unique to this process; the server is started guarded by it.
  const std::string token = "tok-" + std::to_string(getpid());
  testsupport::NatsServer server({"--auth", token});
  ASSERT_TRUE(server.ok()) << server.error();
  std::string inst = testsupport::uniqueInstance();
  TestPeer model(server.url(), inst, 0x10000, "model", token.c_str());
  ASSERT_TRUE(model.ok());

  // With the wrong token the server refuses the credentials, and log_on gives 0 within the connect
  // bound.
  setenv("SIMRIG_NATS_TOKEN", "wrong", 1);
  auto refused = firstPort({"vrk", "-host", server.hostOption(), "-instance", inst});
  auto t0 = Clock::now();
  EXPECT_EQ(refused->log_on(0x10000, -1, nullptr, false), 0);
  EXPECT_LT(msSince(t0), 3000);

  setenv("SIMRIG_NATS_TOKEN", token.c_str(), 1);
  // A new first port replaces the link, so the right token is read on this connect; the variable
  // is unset afterwards so it does not reach other tests.
  auto vrk = firstPort({"vrk", "-host", server.hostOption(), "-instance", inst});
  EXPECT_EQ(vrk->log_on(0x10000, -1, nullptr, false), model.address());
  unsetenv("SIMRIG_NATS_TOKEN");
}

TEST(NamedMessages, OpcodesComeFromTheSharedTable) {
  EXPECT_EQ(pmxFindNameOpcode("freeze"), 1001);
  EXPECT_EQ(pmxFindNameOpcode("echo"), 1030);
  // The lookup is case-sensitive, and a null name gives 0.
  EXPECT_EQ(pmxFindNameOpcode("Freeze"), 0);
  EXPECT_EQ(pmxFindNameOpcode("nosuch"), 0);
  EXPECT_EQ(pmxFindNameOpcode(nullptr), 0);
}

}  // namespace
}  // namespace platform

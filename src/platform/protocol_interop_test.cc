// A peer written from docs/protocol.md alone: raw nats.c and msgpack bytes
// put together by hand, without the project's codec. If the port library and
// the document ever disagree, these exchanges break.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/msgport.h"
#include "network_fixtures.h"
#include "platform/toolkit.h"

namespace platform {
namespace {

using testsupport::NetTest;
using testsupport::pumpUntil;
using Bytes = std::string;

// ---- the few msgpack forms the document names ----

Bytes u8(std::initializer_list<int> v) {
  Bytes b;
  // The char cast keeps only the low byte of each value.
  for (int x : v) b += static_cast<char>(x);
  return b;
}

// Picks msgpack's smallest unsigned form, e.g. 100 is the single byte 64, 200 is cc c8, and
// 1234567 (0x12d687) is ce 00 12 d6 87.
Bytes uint(std::uint32_t v) {  // smallest form, as section 5 says
  if (v < 0x80) return u8({static_cast<int>(v)});
  if (v < 0x100) return u8({0xcc, static_cast<int>(v)});
  if (v < 0x10000) return u8({0xcd, static_cast<int>(v >> 8), static_cast<int>(v & 0xff)});
  return u8({0xce, static_cast<int>(v >> 24), static_cast<int>((v >> 16) & 0xff),
             static_cast<int>((v >> 8) & 0xff), static_cast<int>(v & 0xff)});
}

Bytes str(const std::string& s) {  // fixstr only: the tests keep texts short
  // The fixstr header is 0xa0 ORed with the length, which holds only for texts under 32 bytes.
  return static_cast<char>(0xa0 | s.size()) + s;
}

Bytes f64(double d) {
  std::uint64_t bits;
  // memcpy takes the IEEE bits without aliasing the double; the loop then writes them most
  // significant byte first after the 0xcb marker.
  std::memcpy(&bits, &d, 8);
  Bytes b(1, static_cast<char>(0xcb));
  for (int k = 7; k >= 0; --k) b += static_cast<char>((bits >> (8 * k)) & 0xff);
  return b;
}

Bytes f32(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, 4);
  // Same scheme as f64 with the 0xca marker and four bytes.
  Bytes b(1, static_cast<char>(0xca));
  for (int k = 3; k >= 0; --k) b += static_cast<char>((bits >> (8 * k)) & 0xff);
  return b;
}

// [opcode, tag, sender, stamp, [items...]] with `n` items already encoded.
Bytes message(int opcode, const std::string& tag, std::uint32_t sender, double stamp, int n,
              const Bytes& items) {
  // 0x95 is a five-element fixarray; the sender always takes uint's smallest form, the stamp is
  // always a full float64 even for 0.0, and the items header 0x90|n holds only for n under 16.
  return u8({0x95}) + uint(static_cast<std::uint32_t>(opcode)) + str(tag) + uint(sender) +
         f64(stamp) + static_cast<char>(0x90 | n) + items;
}

std::string spacedHex(const Bytes& b) {
  std::string out;
  char buf[4];
  for (unsigned char c : b) {
    // Each byte becomes two digits and a space, so a failed comparison prints a readable dump; buf
    // has room for those three characters and the terminator.
    std::snprintf(buf, sizeof buf, "%02x ", c);
    out += buf;
  }
  return out;
}

// ---- a raw model peer ----

constexpr std::uint32_t kModelAddress = 7654321;

struct RawModel {
  // Guards seen, which the NATS delivery thread fills while the test thread reads it.
  std::mutex mu;
  std::vector<Bytes> seen;  // every message on its address and type subjects
  natsConnection* nc = nullptr;
  std::vector<natsSubscription*> subs;

  ~RawModel() {
    // Subscriptions are destroyed before the connection they belong to.
    for (auto* s : subs) natsSubscription_Destroy(s);
    natsConnection_Destroy(nc);
  }
  std::vector<Bytes> messages() {
    std::lock_guard<std::mutex> l(mu);
    // Returns a copy made under the lock, so the caller reads it without holding mu.
    return seen;
  }
};

void rawLogon(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  // The log-on answer: opcode 0, blank tag, the model's address as sender and no items, sent to
  // the request's reply subject; nothing is recorded here, so log-ons never appear in seen.
  Bytes answer = message(0, "   ", kModelAddress, 0.0, 0, "");
  natsConnection_Publish(nc, natsMsg_GetReply(m), answer.data(), static_cast<int>(answer.size()));
  natsMsg_Destroy(m);
}

void rawModel(natsConnection* nc, natsSubscription*, natsMsg* m, void* closure) {
  auto* self = static_cast<RawModel*>(closure);
  Bytes in(natsMsg_GetData(m), natsMsg_GetDataLength(m));
  {
    std::lock_guard<std::mutex> l(self->mu);
    self->seen.push_back(in);
  }
  // Only requests carry a reply subject; plain publishes are recorded and left unanswered.
  if (const char* reply = natsMsg_GetReply(m)) {
    Bytes answer;
    // Matches the encoded fixstr bytes anywhere in the message, so any message naming tank.level
    // gets the value answer and every other request gets the list.
    if (in.find(str("tank.level")) != Bytes::npos) {
      // A real as float32: section 5 says readers report it as 11.
      answer = message(64, "   ", kModelAddress, 12.5, 1, f32(42.5f));
    } else {
      // A list of texts.
      answer = message(64, "   ", kModelAddress, 0.0, 1, u8({0x92}) + str("a") + str("b c"));
    }
    natsConnection_Publish(nc, reply, answer.data(), static_cast<int>(answer.size()));
  }
  natsMsg_Destroy(m);
}

class Interop : public NetTest {
 protected:
  void SetUp() override {
    NetTest::SetUp();
    // The raw peer uses its own connection to the fixture's server, apart from the library under
    // test.
    ASSERT_EQ(natsConnection_ConnectTo(&model_.nc, server_.url().c_str()), NATS_OK);
    const std::string base = "simrig." + instance_ + ".";
    natsSubscription* s = nullptr;
    // Subjects name the type in hex: log_on(0x10000) in the tests reaches logon.10000, and the
    // queue group means one answerer per request.
    natsConnection_QueueSubscribe(&s, model_.nc, (base + "logon.10000").c_str(), "logon",
                                  &rawLogon, nullptr);
    model_.subs.push_back(s);
    natsConnection_Subscribe(&s, model_.nc, (base + "addr.7654321").c_str(), &rawModel, &model_);
    model_.subs.push_back(s);
    natsConnection_Subscribe(&s, model_.nc, (base + "type.10000").c_str(), &rawModel, &model_);
    model_.subs.push_back(s);
    // Flushing makes the server hold all three subscriptions before the test body sends anything.
    natsConnection_Flush(model_.nc);
  }
  RawModel model_;
};

TEST_F(Interop, LogOnValueQueryAndListQueryWithAHandWrittenModel) {
  // log_on returns the sender of the log-on answer, which rawLogon sets to kModelAddress.
  ASSERT_EQ(vrk_->log_on(0x10000, -1, nullptr, false), static_cast<int>(kModelAddress));
  const auto me = static_cast<std::uint32_t>(vrk_->address());

  pmxMsgPort p;
  p.push("tank.level");
  pmxMsgPort* r = pmxRequestBlock(&p, kModelAddress, 64, "ABC", 5, kui1Event);
  ASSERT_NE(r, nullptr);
  // Type 11 follows from the float32 the raw model answers with.
  EXPECT_EQ(r->ctype(), 11);
  double v = 0;
  ASSERT_EQ(r->pop(v, kPmxNext), 1);
  EXPECT_EQ(v, 42.5);
  EXPECT_EQ(r->sender(), kModelAddress);
  EXPECT_EQ(r->message().stamp, 12.5);

  // A text with a bar followed by -1 is the list query shape.
  p.push("ABC|x");
  p.push(-1);
  r = pmxRequestBlock(&p, kModelAddress, 64, "ABC", 5, kui1Event);
  ASSERT_NE(r, nullptr);
  // Type 18 follows from the answer carrying a list of texts.
  ASSERT_EQ(r->ctype(), 18);
  int count = 0;
  char** texts = nullptr;
  ASSERT_EQ(r->pop(count, texts, kPmxNext, -1), 1);
  ASSERT_EQ(count, 2);
  EXPECT_STREQ(texts[1], "b c");

  auto seen = model_.messages();
  // Two, not three: the log-on went to the logon subject, whose handler records nothing.
  ASSERT_EQ(seen.size(), 2u);
  Bytes query = message(64, "ABC", me, 0.0, 1, str("tank.level"));
  EXPECT_EQ(spacedHex(seen[0]), spacedHex(query));
  // -1 is the one-byte negative fixint 0xff.
  Bytes list = message(64, "ABC", me, 0.0, 2, str("ABC|x") + u8({0xff}));  // -1: negative fixint
  EXPECT_EQ(spacedHex(seen[1]), spacedHex(list));
}

TEST_F(Interop, SetValueToTheTypeSubjectHasTheDocumentedBytes) {
  pmxMsgPort p;
  p.push("tank.level");
  p.push(50);
  // Writing to type 0x10000 reaches the type.10000 subject; the raw model records the message, and
  // as it carries no reply subject, nothing is answered.
  p.write(0x10000, 48, "ABC", 0, true);
  // Set between the writes, so the first carries stamp 0.0 and the second 3.0.
  p.stamp = 3.0;
  p.push(2.0);  // integral real: still float64
  p.write(0x10000, 48, "   ", 0, true);
  // The raw model receives on its own thread: poll, nothing to dispatch here.
  for (int i = 0; i < 200 && model_.messages().size() < 2; ++i) usleep(10'000);
  ASSERT_EQ(model_.messages().size(), 2u);
  const auto me = static_cast<std::uint32_t>(vrk_->address());
  auto seen = model_.messages();
  EXPECT_EQ(spacedHex(seen[0]),
            spacedHex(message(48, "ABC", me, 0.0, 2, str("tank.level") + u8({0x32}))));
  EXPECT_EQ(spacedHex(seen[1]), spacedHex(message(48, "   ", me, 3.0, 1, f64(2.0))));
}

TEST_F(Interop, DiscoveryLogOnAndStopAddressedToVrk) {
  struct Got {
    int opcode = 0;
  } got;
  // The handler is a lambda without captures, so it reaches got only through this static pointer.
  static Got* g;
  g = &got;
  pmxRegisterNonReply([](int opcode, pmxMsgPort*) { g->opcode = opcode; });
  ASSERT_EQ(vrk_->log_on(0x10000, -1, nullptr, false), static_cast<int>(kModelAddress));
  const auto me = static_cast<std::uint32_t>(vrk_->address());
  const std::string base = "simrig." + instance_ + ".";
  // The same empty opcode-0 body serves as the request for both discovery and log-on.
  Bytes ask = message(0, "   ", kModelAddress, 0.0, 0, "");

  natsMsg* reply = nullptr;
  ASSERT_EQ(natsConnection_Request(&reply, model_.nc, (base + "who").c_str(), ask.data(),
                                   static_cast<int>(ask.size()), 1000),
            NATS_OK);
  Bytes who(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  natsMsg_Destroy(reply);
  // The answer names vrk's type 0x800000 in its five-byte uint form, ce 00 80 00 00, and its name.
  EXPECT_EQ(spacedHex(who), spacedHex(message(0, "   ", me, 0.0, 2, uint(0x800000) + str("vrk"))));

  // logon.800000 is vrk's own type in hex, so this is a log-on addressed to vrk.
  ASSERT_EQ(natsConnection_Request(&reply, model_.nc, (base + "logon.800000").c_str(), ask.data(),
                                   static_cast<int>(ask.size()), 1000),
            NATS_OK);
  Bytes logon(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  natsMsg_Destroy(reply);
  EXPECT_EQ(spacedHex(logon), spacedHex(message(0, "   ", me, 0.0, 0, "")));

  // Opcode 514 needs the three-byte form cd 02 02; it is published with no reply subject, so vrk
  // gets it as a non-reply message.
  Bytes stop = message(514, "   ", kModelAddress, 0.0, 0, "");
  natsConnection_Publish(model_.nc, (base + "addr." + std::to_string(me)).c_str(), stop.data(),
                         static_cast<int>(stop.size()));
  natsConnection_Flush(model_.nc);
  // pumpUntil lets vrk dispatch until the non-reply handler has seen the Stop, up to 2000 ms.
  EXPECT_TRUE(pumpUntil([&] { return got.opcode == 514; }, 2000));
}

}  // namespace
}  // namespace platform

// A process on the network: questions answered, deliveries handed over.
#include "platform/peer.h"

#include <deque>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

namespace {

// Replies to discovery rounds come back under this key prefix; the keys of
// ask() are the peer's user's.
const std::string kPresenceKey = "presence.";

}  // namespace

// The hand-over from the network thread to the main context. Shared with the
// idle callbacks, so that a callback that runs after the peer has gone finds
// `owner` cleared instead of a dangling peer.
struct Peer::QueueItem {
  enum class Kind { kMessage, kReply, kNoResponders };
  Kind kind = Kind::kMessage;
  std::string key;  // replies
  Delivery delivery;
};

struct Peer::Queue {
  using Item = QueueItem;
  std::mutex mutex;
  std::deque<Item> items;
  bool scheduled = false;
  bool closed = false;
  Peer* owner = nullptr;  // main context only
  std::size_t dropped = 0;
  std::size_t malformed = 0;
};

Peer::Peer(NatsConnection& conn, PeerOptions options) : conn_(conn), options_(std::move(options)) {
  if (options_.address == 0) options_.address = randomAddress();
  if (options_.context) g_main_context_ref(options_.context);
  if (options_.context || options_.wake) {
    queue_ = std::make_shared<Queue>();
    queue_->owner = this;
  }
}

Peer::~Peer() {
  if (queue_) {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->closed = true;
    queue_->owner = nullptr;
  }
  // No handler may run into a peer that is gone.
  conn_.close();
  if (options_.context) {
    if (discovery_.source) {
      if (GSource* s = g_main_context_find_source_by_id(options_.context, discovery_.source)) {
        g_source_destroy(s);
      }
    }
    g_main_context_unref(options_.context);
  }
}

bool Peer::start(std::string& error) {
  const std::string& inst = instance();
  auto onMessage = [this](Delivery& d) { handOverMessage(d); };
  auto onLogOn = [this](const Delivery& d) {
    if (question_) question_(d);
    if (d.message.opcode != protocol::code(protocol::LogOn::kOpcode) || d.replyTo.empty()) return;
    answerQuestion(d, protocol::toWire(protocol::LogOn{options_.logOnFeatures}, protocol::kBlankTag,
                                       address()));
  };
  auto onWho = [this](const Delivery& d) {
    if (question_) question_(d);
    if (d.message.opcode != protocol::code(protocol::WhoAnswer::kOpcode) || d.replyTo.empty()) {
      return;
    }
    answerQuestion(
        d, protocol::toWire(protocol::WhoAnswer{type(), name()}, protocol::kBlankTag, address()));
  };
  if (queue_) {
    std::weak_ptr<Queue> weak = queue_;
    conn_.onMalformed([weak](const std::string&, std::size_t) {
      if (auto q = weak.lock()) {
        std::lock_guard<std::mutex> lock(q->mutex);
        ++q->malformed;
      }
    });
  }
  ownSubjects_ = {protocol::addressSubject(inst, address()), protocol::typeSubject(inst, type()),
                  protocol::whoSubject(inst)};
  if (options_.answerLogOn) ownSubjects_.push_back(protocol::logonSubject(inst, type()));
  bool ok = conn_.subscribe(ownSubjects_[0], "", onMessage, error) &&
            conn_.subscribe(ownSubjects_[1], "", onMessage, error);
  if (ok && (reply_ || queue_)) {
    inbox_ = conn_.newInbox();
    ok = !inbox_.empty() &&
         conn_.subscribeRaw(
             inbox_ + ".>", "", [this](const NatsMessage& m) { handOverReply(m); }, error);
    if (inbox_.empty()) error = "no connection to the server";
  }
  ok = ok && conn_.subscribe(ownSubjects_[2], "", onWho, error);
  // Log-on last: a peer that finds this one can talk to it at once.
  if (ok && options_.answerLogOn) {
    ok = conn_.subscribe(ownSubjects_[3], protocol::kLogOnQueue, onLogOn, error);
  }
  if (!ok) return false;
  if (!conn_.flush(2000)) {
    error = options_.unconfirmed;
    return false;
  }
  return true;
}

bool Peer::isOwnSubject(const std::string& subject) const {
  for (const auto& s : ownSubjects_) {
    if (s == subject) return true;
  }
  return false;
}

void Peer::answerQuestion(const Delivery& d, WireMessage answer) {
  if (beforeAnswer_ && !beforeAnswer_(d, answer)) return;
  NatsConnection::answer(d, answer);
}

std::int32_t Peer::logOn(int type, int timeoutMs, LogOnStatus& status, double stamp,
                         std::vector<std::string>* features) {
  if (features) features->clear();
  WireMessage reply;
  const auto asked = conn_.request(
      protocol::logonSubject(instance(), type),
      protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, address(), stamp), timeoutMs, reply);
  if (asked != NatsConnection::RequestStatus::Ok) {
    status = asked == NatsConnection::RequestStatus::TimedOut ? LogOnStatus::kSilent
                                                              : LogOnStatus::kNobody;
    return 0;
  }
  status = LogOnStatus::kAnswered;
  // Addresses are positive 31-bit numbers; anything else is not an answer.
  if (reply.sender <= 0 || reply.sender > INT32_MAX) return 0;
  if (features) *features = protocol::LogOn::decode(reply)->features;
  return static_cast<std::int32_t>(reply.sender);
}

bool Peer::askWire(const std::string& subject, const std::string& key, const WireMessage& m) {
  if (inbox_.empty()) return false;
  return conn_.publishRequest(subject, inbox_ + "." + key, encodeMessage(m));
}

// ---- the hand-over (network thread) ----

void Peer::handOverMessage(Delivery& d) {
  if (!queue_) {
    if (message_) message_(d);
    return;
  }
  Queue::Item item;
  item.delivery = std::move(d);
  enqueue(std::move(item));
}

void Peer::handOverReply(const NatsMessage& m) {
  std::string key(m.subject.substr(std::min(m.subject.size(), inbox_.size() + 1)));
  std::optional<WireMessage> reply;
  if (!m.noResponders) {
    reply = decodeMessage(m.data.data(), m.data.size());
    if (!reply) return;  // a malformed reply is no reply: the request is forgotten in time
  }
  if (!queue_) {
    deliverReply(key, reply ? &*reply : nullptr);
    return;
  }
  Queue::Item item;
  item.kind = reply ? Queue::Item::Kind::kReply : Queue::Item::Kind::kNoResponders;
  item.key = std::move(key);
  if (reply) item.delivery.message = std::move(*reply);
  enqueue(std::move(item));
}

void Peer::enqueue(QueueItem item) {
  std::shared_ptr<Queue> q = queue_;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->closed) return;
    if (q->items.size() >= options_.queueLimit) {
      ++q->dropped;
      return;
    }
    q->items.push_back(std::move(item));
    if (!options_.wake && !q->scheduled) schedule = q->scheduled = true;
  }
  if (options_.wake) {
    options_.wake();
    return;
  }
  if (!schedule) return;
  g_main_context_invoke_full(
      options_.context, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        // Runs on the main context, as the destructor does: a peer that
        // has gone has cleared `owner` first.
        auto& queue = *static_cast<std::shared_ptr<Queue>*>(data);
        if (queue->owner) queue->owner->drain();
        return G_SOURCE_REMOVE;
      },
      new std::shared_ptr<Queue>(q),
      [](gpointer p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
}

// ---- the main context ----

void Peer::drain() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->scheduled = false;
  }
  deliver();
}

std::size_t Peer::deliver() {
  if (!queue_) return 0;
  std::shared_ptr<Queue> q = queue_;
  // Only what is there now, one item at a time under the lock: a peer that
  // keeps sending cannot keep the caller in here for ever, and a handler
  // that delivers again (it waits for a reply) takes the next item, not one
  // that arrived after a batch this call had already taken.
  std::size_t budget;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    budget = q->items.size();
  }
  std::size_t handed = 0;
  Queue::Item item;
  while (budget-- > 0) {
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      if (q->items.empty()) break;
      item = std::move(q->items.front());
      q->items.pop_front();
    }
    if (deliverItem(item)) ++handed;
    if (!q->owner) return handed;  // a handler ended the peer
  }
  if (batch_) {
    std::size_t dropped, malformed;
    {
      std::lock_guard<std::mutex> lock(q->mutex);
      dropped = q->dropped;
      malformed = q->malformed;
    }
    batch_(dropped, malformed);
  }
  return handed;
}

bool Peer::deliverItem(QueueItem& item) {
  switch (item.kind) {
    case Queue::Item::Kind::kMessage:
      if (!message_) return false;
      message_(item.delivery);
      return true;
    case Queue::Item::Kind::kReply:
      deliverReply(item.key, &item.delivery.message);
      return true;
    case Queue::Item::Kind::kNoResponders:
      deliverReply(item.key, nullptr);
      return true;
  }
  return false;
}

std::size_t Peer::queued() const {
  if (!queue_) return 0;
  std::lock_guard<std::mutex> lock(queue_->mutex);
  return queue_->items.size();
}

void Peer::deliverReply(const std::string& key, WireMessage* reply) {
  if (key.rfind(kPresenceKey, 0) == 0) {
    if (reply && key.substr(kPresenceKey.size()) == std::to_string(discovery_.generation)) {
      discovery_.answered.insert(reply->sender);
    }
    return;
  }
  if (reply_) reply_(key, reply);
}

bool Peer::discover(int windowMs, std::function<void(const std::set<std::int64_t>&)> done) {
  if (!options_.context) return false;
  if (discovery_.source) {
    if (GSource* s = g_main_context_find_source_by_id(options_.context, discovery_.source)) {
      g_source_destroy(s);
    }
    discovery_.source = 0;
  }
  ++discovery_.generation;
  discovery_.answered.clear();
  discovery_.done = std::move(done);
  const bool sent = ask(protocol::whoSubject(instance()),
                        kPresenceKey + std::to_string(discovery_.generation), protocol::LogOn{});
  // The round ends in time whether or not the question went out: a peer
  // that cannot ask hears from nobody.
  struct Round {
    Peer* peer;
    int generation;
  };
  GSource* s = g_timeout_source_new(static_cast<guint>(windowMs));
  g_source_set_callback(
      s,
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Round*>(p);
        r->peer->discovery_.source = 0;
        r->peer->endDiscovery(r->generation);
        return G_SOURCE_REMOVE;
      },
      new Round{this, discovery_.generation}, [](gpointer p) { delete static_cast<Round*>(p); });
  discovery_.source = g_source_attach(s, options_.context);
  g_source_unref(s);
  return sent;
}

void Peer::endDiscovery(int generation) {
  if (generation != discovery_.generation) return;
  auto done = std::move(discovery_.done);
  discovery_.done = nullptr;
  if (done) done(discovery_.answered);
}

}  // namespace platform

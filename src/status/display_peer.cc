#include "status/display_peer.h"

#include <algorithm>
#include <cctype>

#include "platform/protocol.h"

namespace status {

using platform::Item;
using platform::NatsConnection;
using platform::WireMessage;
namespace protocol = platform::protocol;

namespace {

// Messages waiting for the main context. Far more than a listing of the
// largest script the board keeps; beyond it the page says what was lost.
constexpr std::size_t kQueueCap = 1000000;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

DisplayPeer::DisplayPeer(NatsConnection& conn, Board& board, std::string name, GMainContext* context,
                         PeerTiming timing)
    : conn_(conn),
      board_(board),
      name_(std::move(name)),
      context_(context ? context : g_main_context_default()),
      timing_(timing),
      address_(platform::randomAddress()),
      queue_(std::make_shared<Queue>()) {
  queue_->owner = this;
  g_main_context_ref(context_);
}

DisplayPeer::~DisplayPeer() {
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    queue_->closed = true;
    queue_->owner = nullptr;
  }
  // No handler may run into a peer that is gone.
  conn_.close();
  removeSource(tickSource_);
  removeSource(verdictSource_);
  g_main_context_unref(context_);
}

bool DisplayPeer::start(std::string& error) {
  const std::string& inst = conn_.settings().instance;
  inbox_ = conn_.newInbox();
  if (inbox_.empty()) {
    error = "no connection to the server";
    return false;
  }
  auto display = [this](const NatsConnection::Delivery& d) {
    Incoming in;
    in.subject = d.subject;
    in.message = d.message;
    in.decoded = true;
    enqueue(std::move(in));
  };
  // Log-on and discovery are answered here, on the network thread: vrk asks
  // with a time-out of about a second and must find the display even while
  // the main loop is busy with a large listing.
  const std::int32_t self = address_;
  auto answerLogon = [self](const NatsConnection::Delivery& d) {
    if (d.message.opcode != protocol::code(protocol::LogOn::kOpcode) || d.replyTo.empty()) return;
    NatsConnection::answer(d, protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, self));
  };
  auto answerWho = [self, name = name_](const NatsConnection::Delivery& d) {
    if (d.message.opcode != protocol::code(protocol::LogOn::kOpcode) || d.replyTo.empty()) return;
    NatsConnection::answer(d,
                           protocol::toWire(protocol::WhoAnswer{platform::kTypeStatusDisplay, name},
                                            protocol::kBlankTag, self));
  };
  auto replies = [this](const platform::NatsMessage& m) {
    Incoming in;
    in.reply = true;
    in.subject = std::string(m.subject);
    in.noResponders = m.noResponders;
    if (!m.noResponders) {
      auto decoded = platform::decodeMessage(m.data.data(), m.data.size());
      if (!decoded) return;
      in.message = std::move(*decoded);
      in.decoded = true;
    }
    enqueue(std::move(in));
  };
  std::weak_ptr<Queue> weak = queue_;
  conn_.onMalformed([weak](const std::string&, std::size_t) {
    if (auto q = weak.lock()) {
      std::lock_guard<std::mutex> lock(q->mutex);
      ++q->malformed;
    }
  });
  bool ok = conn_.subscribe(platform::typeSubject(inst, platform::kTypeStatusDisplay), "", display,
                            error) &&
            conn_.subscribe(platform::addressSubject(inst, address_), "", display, error) &&
            conn_.subscribeRaw(inbox_ + ".>", "", replies, error) &&
            conn_.subscribe(protocol::whoSubject(inst), "", answerWho, error) &&
            conn_.subscribe(platform::logonSubject(inst, platform::kTypeStatusDisplay),
                            protocol::kLogOnQueue, answerLogon, error);
  if (!ok) return false;
  if (!conn_.flush(2000)) {
    error = "the server did not confirm the subscriptions";
    return false;
  }
  tickSource_ = addTimeout(100, [](gpointer self) -> gboolean {
    return static_cast<DisplayPeer*>(self)->tick();
  }, this, nullptr);
  return true;
}

void DisplayPeer::enqueue(Incoming in) {
  std::shared_ptr<Queue> q = queue_;
  bool schedule = false;
  {
    std::lock_guard<std::mutex> lock(q->mutex);
    if (q->closed) return;
    if (q->items.size() >= kQueueCap) {
      ++q->dropped;
      return;
    }
    q->items.push_back(std::move(in));
    if (!q->scheduled) schedule = q->scheduled = true;
  }
  // The queue keeps the peer's lifetime question out of the idle callback:
  // the destructor closes the connection (no more enqueue) before it goes.
  if (schedule) {
    g_main_context_invoke_full(context_, G_PRIORITY_DEFAULT, &DisplayPeer::drainThunk,
                               new std::shared_ptr<Queue>(q),
                               [](gpointer p) { delete static_cast<std::shared_ptr<Queue>*>(p); });
  }
}

gboolean DisplayPeer::drainThunk(gpointer data) {
  // Runs on the main context, as the destructor does: a peer that has gone
  // has cleared `owner` first.
  auto& q = *static_cast<std::shared_ptr<Queue>*>(data);
  if (q->owner) q->owner->drain();
  return G_SOURCE_REMOVE;
}

guint DisplayPeer::addTimeout(int ms, GSourceFunc fn, gpointer data, GDestroyNotify destroy) {
  GSource* s = g_timeout_source_new(static_cast<guint>(ms));
  g_source_set_callback(s, fn, data, destroy);
  guint id = g_source_attach(s, context_);
  g_source_unref(s);
  return id;
}

void DisplayPeer::removeSource(guint& id) {
  if (id) {
    if (GSource* s = g_main_context_find_source_by_id(context_, id)) g_source_destroy(s);
  }
  id = 0;
}

void DisplayPeer::drain() {
  std::deque<Incoming> batch;
  std::size_t dropped, malformed;
  {
    std::lock_guard<std::mutex> lock(queue_->mutex);
    batch.swap(queue_->items);
    queue_->scheduled = false;
    dropped = queue_->dropped;
    malformed = queue_->malformed;
  }
  for (auto& in : batch) {
    if (in.reply) {
      handleReply(in);
    } else if (in.decoded) {
      board_.receive(in.message);
    }
  }
  if (dropped != shownDropped_ || malformed != shownMalformed_) {
    shownDropped_ = dropped;
    shownMalformed_ = malformed;
    std::string notice;
    if (dropped) notice += std::to_string(dropped) + " messages dropped: the display could not keep up. ";
    if (malformed) notice += std::to_string(malformed) + " malformed messages ignored.";
    board_.setNotice(notice);
  }
  if (board_.dirty() && changed_) changed_();
}

void DisplayPeer::handleReply(const Incoming& in) {
  std::string rest = in.subject.substr(std::min(in.subject.size(), inbox_.size() + 1));
  if (rest.rfind("who.", 0) == 0) {
    if (in.decoded && std::to_string(presenceGeneration_) == rest.substr(4)) answered_.insert(in.message.sender);
  } else if (rest.rfind("logon.", 0) == 0) {
    logonSent_.reset();
    model_ = in.noResponders || !in.decoded ? 0 : in.message.sender;
  } else if (rest.rfind("q.", 0) == 0) {
    auto it = pending_.find(std::strtoull(rest.c_str() + 2, nullptr, 10));
    if (it == pending_.end()) return;
    std::string name = it->second.first;
    pending_.erase(it);
    if (in.noResponders) {
      model_ = 0;  // the model has left; find it again
      return;
    }
    const WireMessage& m = in.message;
    double v;
    if (m.items.size() == 1 && m.items[0].type() == platform::kItemInteger) {
      v = static_cast<double>(std::get<std::int64_t>(m.items[0].value));
    } else if (m.items.size() == 1 && m.items[0].type() == platform::kItemReal) {
      v = std::get<double>(m.items[0].value);
    } else if (m.items.size() == 1 && m.items[0].type() == platform::kItemReal32) {
      v = std::get<float>(m.items[0].value);
    } else {
      // Text, a list, or a name the model does not know: nothing to plot,
      // and no point in asking again every period.
      notNumeric_.insert(lower(name));
      return;
    }
    board_.addSample(name, m.stamp, v);
  }
}

gboolean DisplayPeer::tick() {
  auto now = Clock::now();
  if (presenceOpen_ == false &&
      now - lastPresence_ >= std::chrono::milliseconds(timing_.presenceEveryMs)) {
    presenceRound();
  }
  // Forget requests that were never answered (a model that hangs), so that
  // the next round is not held back for ever.
  auto limit = std::chrono::milliseconds(timing_.requestTimeoutMs);
  for (auto it = pending_.begin(); it != pending_.end();) {
    it = now - it->second.second > limit ? pending_.erase(it) : std::next(it);
  }
  if (logonSent_ && now - *logonSent_ > limit) logonSent_.reset();
  int period = board_.trendPeriodMs();
  if (period > 0 && now - lastTrend_ >= std::chrono::milliseconds(period)) trendRound();
  if (board_.dirty() && changed_) changed_();
  return G_SOURCE_CONTINUE;
}

void DisplayPeer::presenceRound() {
  lastPresence_ = Clock::now();
  auto open = board_.openSenders();
  if (open.empty()) {
    misses_.clear();
    return;
  }
  // Discovery: every peer answers it from its network thread, vrk included,
  // and a vrk that has gone has no subscription left to answer with.
  ++presenceGeneration_;
  answered_.clear();
  presenceOpen_ = true;
  const WireMessage ask = protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, address_);
  conn_.publishRequest(protocol::whoSubject(conn_.settings().instance),
                       inbox_ + ".who." + std::to_string(presenceGeneration_),
                       platform::encodeMessage(ask));
  struct Verdict {
    DisplayPeer* peer;
    int generation;
  };
  verdictSource_ = addTimeout(timing_.presenceWaitMs, [](gpointer p) -> gboolean {
    auto* v = static_cast<Verdict*>(p);
    v->peer->verdictSource_ = 0;
    v->peer->presenceVerdict(v->generation);
    return G_SOURCE_REMOVE;
  }, new Verdict{this, presenceGeneration_}, [](gpointer p) { delete static_cast<Verdict*>(p); });
}

void DisplayPeer::presenceVerdict(int generation) {
  presenceOpen_ = false;
  if (generation != presenceGeneration_) return;
  for (std::int64_t sender : board_.openSenders()) {
    if (answered_.count(sender)) {
      misses_.erase(sender);
    } else if (++misses_[sender] >= timing_.missesToGone) {
      misses_.erase(sender);
      board_.senderGone(sender, "vrk left the network without a run end");
    }
  }
  if (board_.dirty() && changed_) changed_();
}

void DisplayPeer::askModel() {
  if (logonSent_) return;
  logonSent_ = Clock::now();
  const WireMessage ask = protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, address_);
  conn_.publishRequest(platform::logonSubject(conn_.settings().instance, platform::kTypeModel),
                       inbox_ + ".logon." + std::to_string(nextQuery_++), platform::encodeMessage(ask));
}

void DisplayPeer::trendRound() {
  lastTrend_ = Clock::now();
  auto names = board_.trendNames();
  names.erase(std::remove_if(names.begin(), names.end(),
                             [this](const std::string& n) { return notNumeric_.count(lower(n)) > 0; }),
              names.end());
  if (names.empty()) return;
  if (model_ == 0) {
    askModel();
    return;
  }
  // A slow model is not asked faster than it answers.
  if (!pending_.empty()) return;
  const std::string subject = platform::addressSubject(conn_.settings().instance, model_);
  for (const auto& name : names) {
    std::uint64_t id = nextQuery_++;
    pending_[id] = {name, Clock::now()};
    const WireMessage q =
        protocol::toWire(protocol::Query::value(name), protocol::kBlankTag, address_);
    conn_.publishRequest(subject, inbox_ + ".q." + std::to_string(id), platform::encodeMessage(q));
  }
}

}  // namespace status

#include "status/display_peer.h"

#include <algorithm>
#include <cctype>

#include "platform/protocol.h"
#include "platform/text.h"

namespace status {

using platform::Item;
using platform::NatsConnection;
using platform::WireMessage;
namespace protocol = platform::protocol;

namespace {

// Messages waiting for the main context. Far more than a listing of the
// largest script the board keeps; beyond it the page says what was lost.
constexpr std::size_t kQueueCap = 1000000;

}  // namespace

DisplayPeer::DisplayPeer(NatsConnection& conn, Board& board, std::string name,
                         GMainContext* context, PeerTiming timing)
    : conn_(conn),
      board_(board),
      name_(std::move(name)),
      context_(context ? context : g_main_context_default()),
      timing_(timing) {
  g_main_context_ref(context_);
  platform::PeerOptions options;
  options.type = platform::kTypeStatusDisplay;
  options.name = name_;
  options.context = context_;
  options.queueLimit = kQueueCap;
  // vrk then sends the line reports of a stretch of running in one message.
  options.logOnFeatures = {std::string(platform::protocol::kLineBatchFeature)};
  peer_ = std::make_unique<platform::Peer>(conn_, std::move(options));
}

DisplayPeer::~DisplayPeer() {
  // The peer closes the connection: no handler may run into a display that
  // is gone.
  peer_.reset();
  removeSource(tickSource_);
  g_main_context_unref(context_);
}

bool DisplayPeer::start(std::string& error) {
  // Log-on and discovery are answered by the peer on the network thread:
  // vrk asks with a time-out of about a second and must find the display
  // even while the main loop is busy with a large listing.
  peer_->onMessage([this](const platform::Peer::Delivery& d) { board_.receive(d.message); });
  peer_->onReply(
      [this](const std::string& key, const WireMessage* reply) { handleReply(key, reply); });
  peer_->onBatch(
      [this](std::size_t dropped, std::size_t malformed) { afterBatch(dropped, malformed); });
  if (!peer_->start(error)) return false;
  GSource* s = g_timeout_source_new(100);
  g_source_set_callback(
      s, [](gpointer self) -> gboolean { return static_cast<DisplayPeer*>(self)->tick(); }, this,
      nullptr);
  tickSource_ = g_source_attach(s, context_);
  g_source_unref(s);
  return true;
}

void DisplayPeer::removeSource(guint& id) {
  if (id) {
    if (GSource* s = g_main_context_find_source_by_id(context_, id)) g_source_destroy(s);
  }
  id = 0;
}

void DisplayPeer::afterBatch(std::size_t dropped, std::size_t malformed) {
  if (dropped != shownDropped_ || malformed != shownMalformed_) {
    shownDropped_ = dropped;
    shownMalformed_ = malformed;
    std::string notice;
    if (dropped)
      notice += std::to_string(dropped) + " messages dropped: the display could not keep up. ";
    if (malformed) notice += std::to_string(malformed) + " malformed messages ignored.";
    board_.setNotice(notice);
  }
  if (board_.dirty() && changed_) changed_();
}

void DisplayPeer::handleReply(const std::string& rest, const WireMessage* reply) {
  if (rest.rfind("logon.", 0) == 0) {
    logonSent_.reset();
    model_ = reply ? reply->sender : 0;
    // A run may be waiting for its first samples.
    if (model_ != 0) lastTrend_ = {};
    return;
  }
  if (rest.size() < 2 || rest[1] != '.') return;
  auto it = pending_.find(std::strtoull(rest.c_str() + 2, nullptr, 10));
  if (it == pending_.end()) return;
  std::string name = it->second.first;
  pending_.erase(it);
  if (rest[0] == 'q') {
    if (!reply) {
      model_ = 0;  // the model has left; find it again
      infoAsked_.clear();
      return;
    }
    takeValue(name, *reply);
  } else if (reply && (rest[0] == 'u' || rest[0] == 'l')) {
    // A model that does not know these queries answers them emptily: the
    // trend then has no unit or no limits, and is drawn all the same.
    VariableInfo& info = info_[platform::asciiLower(name)];
    const WireMessage& m = *reply;
    if (rest[0] == 'u' && m.items.size() == 1 && m.items[0].type() == platform::kItemText) {
      const auto& unit = std::get<std::string>(m.items[0].value);
      // Only a unit of a sensible size is shown.
      if (!unit.empty() && unit.size() <= 32) info.unit = unit;
    } else if (rest[0] == 'l') {
      if (auto limits = protocol::Limits::decode(m)) {
        info.min = limits->min;
        info.max = limits->max;
      }
    }
    board_.setVariableInfo(name, info);
  }
}

void DisplayPeer::takeValue(const std::string& name, const WireMessage& m) {
  if (m.items.size() != 1) {
    // A name the model does not know: no point in asking again every period.
    unknown_.insert(platform::asciiLower(name));
    return;
  }
  const platform::Item& item = m.items[0];
  switch (item.type()) {
    case platform::kItemInteger:
      board_.addSample(name, m.stamp, static_cast<double>(std::get<std::int64_t>(item.value)));
      return;
    case platform::kItemReal:
      board_.addSample(name, m.stamp, std::get<double>(item.value));
      return;
    case platform::kItemReal32:
      board_.addSample(name, m.stamp, std::get<float>(item.value));
      return;
    case platform::kItemText:
      board_.addState(name, m.stamp, std::get<std::string>(item.value));
      return;
    case platform::kItemTextList: {
      // A list shows as its elements in a row on the state strip.
      std::string text;
      for (const auto& element : std::get<std::vector<std::string>>(item.value)) {
        if (!text.empty()) text += ", ";
        text += element;
      }
      board_.addState(name, m.stamp, text);
      return;
    }
    default:
      unknown_.insert(platform::asciiLower(name));
  }
}

gboolean DisplayPeer::tick() {
  auto now = Clock::now();
  if (!peer_->discovering() &&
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
  // A run that has just started is sampled at once, so that the trends begin
  // where the run does.
  if (board_.runsStarted() != runsStarted_) {
    runsStarted_ = board_.runsStarted();
    lastTrend_ = {};
  }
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
  peer_->discover(timing_.presenceWaitMs,
                  [this](const std::set<std::int64_t>& answered) { presenceVerdict(answered); });
}

void DisplayPeer::presenceVerdict(const std::set<std::int64_t>& answered) {
  for (std::int64_t sender : board_.openSenders()) {
    if (answered.count(sender)) {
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
  peer_->ask(platform::logonSubject(peer_->instance(), platform::kTypeModel),
             "logon." + std::to_string(nextQuery_++), protocol::LogOn{});
}

void DisplayPeer::trendRound() {
  lastTrend_ = Clock::now();
  auto names = board_.trendNames();
  names.erase(std::remove_if(names.begin(), names.end(),
                             [this](const std::string& n) {
                               return unknown_.count(platform::asciiLower(n)) > 0;
                             }),
              names.end());
  if (names.empty()) return;
  if (model_ == 0) {
    askModel();
    return;
  }
  // A slow model is not asked faster than it answers.
  if (!pending_.empty()) return;
  const std::string subject = platform::addressSubject(peer_->instance(), model_);
  for (const auto& name : names) {
    std::uint64_t id = nextQuery_++;
    pending_[id] = {name, Clock::now()};
    peer_->ask(subject, "q." + std::to_string(id), protocol::Query::value(name));
    if (infoAsked_.insert(platform::asciiLower(name)).second) {
      askInfo(subject, name);
    } else if (auto known = info_.find(platform::asciiLower(name)); known != info_.end()) {
      board_.setVariableInfo(name, known->second);  // for a run that trends it anew
    }
  }
}

void DisplayPeer::askInfo(const std::string& subject, const std::string& name) {
  std::uint64_t id = nextQuery_++;
  pending_[id] = {name, Clock::now()};
  peer_->ask(subject, "u." + std::to_string(id), protocol::Query::unit(name));
  id = nextQuery_++;
  pending_[id] = {name, Clock::now()};
  peer_->ask(subject, "l." + std::to_string(id), protocol::Query::limits(name));
}

}  // namespace status

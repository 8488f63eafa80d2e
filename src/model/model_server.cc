// simrig-model on the network.
#include "model/model_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/bounded_file.h"
#include "platform/message_table.h"

namespace model {

using platform::Item;
using platform::WireMessage;
namespace protocol = platform::protocol;

namespace {

constexpr int kTickMs = 50;  // wall-clock advance while nothing else happens
// Warnings are remembered so each is shown once; both the number and the
// bytes are bounded, since peers choose the texts.
constexpr std::size_t kMaxWarnings = 1000;
constexpr std::size_t kMaxWarningsBytes = std::size_t{1} << 20;
constexpr std::size_t kMaxWarningText = 400;  // bytes of one warning line
constexpr auto kSuppressedEvery = std::chrono::seconds(10);
// Received messages that may wait for the handler: enough for a burst of
// hundreds of thousands of set-values (the client's default, 65536, dropped
// them), still bounded. Beyond it drops are counted and reported.
constexpr int kPendingMessages = 2000000;
constexpr int kPendingBytes = 512 << 20;
// How long the start-up check waits for another model to answer log-on.
// Nobody there gives "no responders" at once; this bounds only a hung peer.
constexpr int kProbeMs = 1000;

}  // namespace

ModelServer::ModelServer(Simulation& sim, ModelOptions options)
    : sim_(sim),
      options_(std::move(options)),
      protocol_(sim_, platform::MessageTable::global(), options_.multiTags),
      address_(platform::randomAddress()),
      lastWall_(std::chrono::steady_clock::now()) {}

ModelServer::~ModelServer() {
  stop();
  if (log_) std::fclose(log_);
}

bool ModelServer::start(std::string& error) {
  if (!options_.logPath.empty()) {
    // A FIFO nobody reads would hold the model at its start for ever.
    std::string why;
    const int fd = platform::openOutputFile(options_.logPath, O_CREAT | O_TRUNC, why);
    log_ = fd < 0 ? nullptr : ::fdopen(fd, "w");
    if (!log_) {
      if (fd >= 0) ::close(fd);
      error = "cannot write the message log " + options_.logPath + ": " +
              (fd < 0 ? why : "cannot open");
      return false;
    }
  }
  platform::NatsClientOptions client;
  client.name = "simrig-model";
  client.reconnect = true;
  client.pendingMessages = kPendingMessages;
  client.pendingBytes = kPendingBytes;
  conn_ = platform::NatsConnection::connect(options_.network, client, error);
  if (!conn_) return false;
  conn_->onClosed([this] { lost_ = true; });
  conn_->onDropped([](const std::string& subject, std::int64_t dropped, std::int64_t total) {
    std::fprintf(
        stderr,
        "simrig-model: dropped %lld messages on %s: they came faster than the model could handle "
        "them (%lld in all)\n",
        static_cast<long long>(dropped), subject.c_str(), static_cast<long long>(total));
  });
  conn_->onConnectionChange([](bool connected) {
    std::fputs(connected ? "simrig-model: reconnected to the NATS server\n"
                         : "simrig-model: lost the NATS server; messages sent meanwhile are lost; "
                           "reconnecting\n",
               stderr);
  });
  conn_->onMalformed([this](const std::string& subject, std::size_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    std::fprintf(stderr, "simrig-model: dropped a malformed message on %s (%zu bytes)\n",
                 subject.c_str(), bytes);
  });
  warnIfAnotherModel();
  platform::PeerOptions peer;
  peer.type = platform::kTypeModel;
  peer.name = sim_.name();
  peer.address = address_;
  // Only once the server has every subscription is the model really there.
  peer.unconfirmed = "the NATS server did not confirm the subscriptions";
  peer_ = std::make_unique<platform::Peer>(*conn_, std::move(peer));
  peer_->onMessage([this](const platform::Peer::Delivery& d) { onMessage(d); });
  peer_->onQuestion([this](const platform::Peer::Delivery& d) {
    std::lock_guard<std::mutex> lock(mu_);
    logLocked(d);
    ++counts_.questions;
  });
  peer_->beforeAnswer([this](const platform::Peer::Delivery& d, WireMessage& answer) {
    std::lock_guard<std::mutex> lock(mu_);
    advanceClockLocked();
    if (!replyAllowedLocked(d)) return false;
    answer.stamp = sim_.time();
    return true;
  });
  if (!peer_->start(error)) {
    peer_.reset();
    conn_.reset();
    return false;
  }
  std::lock_guard<std::mutex> lock(mu_);
  lastWall_ = std::chrono::steady_clock::now();
  started_ = true;
  return true;
}

void ModelServer::warnIfAnotherModel() {
  // Two models on one instance split the log-on questions between them and
  // both take every set-value, so a script talks to whichever answers:
  // asked before this one answers log-on itself, any answer is another model.
  // A user kept to the model's own subjects may not ask (the server would
  // refuse and log it), so users with their own permissions skip this.
  for (const char* v : {"SIMRIG_NATS_USER", "SIMRIG_NATS_CREDS"}) {
    const char* set = std::getenv(v);
    if (set && *set) return;
  }
  const WireMessage ask = protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, address_);
  WireMessage reply;
  const auto& inst = options_.network.instance;
  if (conn_->request(platform::logonSubject(inst, platform::kTypeModel), ask, kProbeMs, reply) ==
      platform::NatsConnection::RequestStatus::Ok) {
    std::fprintf(
        stderr,
        "simrig-model: warning: another model (address %lld) already answers on instance %s; peers "
        "will reach either of the two\n",
        static_cast<long long>(reply.sender), inst.c_str());
  }
}

void ModelServer::stop() {
  if (conn_) conn_->close();
  std::lock_guard<std::mutex> lock(mu_);
  reportSuppressedLocked();
  reportCountsLocked();
}

void ModelServer::countLocked(const platform::NatsConnection::Delivery& d, bool refused) {
  if (d.message.opcode == protocol::code(protocol::SetValue::kOpcode)) {
    const auto now = std::chrono::steady_clock::now();
    if (counts_.setValues++ == 0) counts_.firstSet = now;
    counts_.lastSet = now;
    if (refused) ++counts_.refused;
  } else if (!d.replyTo.empty()) {
    ++counts_.requests;
  } else {
    ++counts_.other;
  }
}

void ModelServer::reportCountsLocked() {
  if (!options_.countMessages || !started_ || countsTold_) return;
  countsTold_ = true;
  const double span = std::chrono::duration<double>(counts_.lastSet - counts_.firstSet).count();
  std::fprintf(
      stderr,
      "simrig-model: handled %llu set-values (%llu refused; %.3f s from the first to the "
      "last), %llu requests, %llu other messages and %llu log-on and discovery questions\n",
      static_cast<unsigned long long>(counts_.setValues),
      static_cast<unsigned long long>(counts_.refused), span,
      static_cast<unsigned long long>(counts_.requests),
      static_cast<unsigned long long>(counts_.other),
      static_cast<unsigned long long>(counts_.questions));
}

void ModelServer::advanceClockLocked() {
  auto now = std::chrono::steady_clock::now();
  if (!options_.stepMode) {
    sim_.advanceWall(std::chrono::duration<double>(now - lastWall_).count());
    if (sim_.running() && sim_.time() >= Simulation::kMaxTime) {
      warnLocked("the simulation time has reached " +
                 Simulation::formatNumber(Simulation::kMaxTime) + " s and stands still");
    }
  }
  lastWall_ = now;
  noteDynamicsLocked();
}

void ModelServer::noteDynamicsLocked() {
  std::string name = sim_.takeDynamicsProblem();
  if (!name.empty()) {
    warnLocked("the dynamics of \"" + name +
               "\" gave a value that is not finite; it keeps its last value");
  }
}

void ModelServer::logLocked(const platform::NatsConnection::Delivery& d) {
  if (options_.verbose) {
    std::fprintf(stderr, "simrig-model: %s%s <- %s\n", d.subject.c_str(),
                 d.replyTo.empty() ? "" : " (request)",
                 platform::describeMessage(d.message).c_str());
  }
  if (log_) {
    // One line per message, flushed at once, so that a reader (a test, tail
    // -f) sees each message as soon as it has been handled.
    std::string line = platform::messageToJson(d.message);
    line += '\n';
    std::fputs(line.c_str(), log_);
    std::fflush(log_);
  }
}

void ModelServer::warnLocked(const std::string& raw) {
  // Texts from peers are escaped where the warnings are made; this is the
  // last guard for the terminal. A warning that quotes a huge message is
  // cut: the start says what it was about.
  std::string text = platform::printableText(raw);
  if (text.size() > kMaxWarningText) {
    std::size_t cut = kMaxWarningText;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xc0) == 0x80)
      --cut;  // whole characters
    text.resize(cut);
    text += "...";
  }
  // A ramp to a misspelt name would repeat the same warning many times a
  // second; once is enough to tell the author.
  if (warned_.count(text)) return;
  if (warned_.size() >= kMaxWarnings || warnedBytes_ + text.size() > kMaxWarningsBytes) {
    if (suppressed_++ == 0) {
      std::fprintf(stderr,
                   "simrig-model: %zu different warnings shown; further ones are only counted\n",
                   warned_.size());
      suppressedAt_ = std::chrono::steady_clock::now();
    }
    return;
  }
  warnedBytes_ += text.size();
  warned_.insert(text);
  std::fprintf(stderr, "simrig-model: %s\n", text.c_str());
}

void ModelServer::reportSuppressedLocked() {
  if (suppressed_ == suppressedTold_) return;
  std::fprintf(stderr, "simrig-model: %llu further warnings not shown\n",
               static_cast<unsigned long long>(suppressed_));
  suppressedTold_ = suppressed_;
  suppressedAt_ = std::chrono::steady_clock::now();
}

bool ModelServer::replyAllowedLocked(const platform::NatsConnection::Delivery& d) {
  // A reply sent to one of the model's own subjects would come back as a
  // message to the model and act again (a step would step twice).
  if (!peer_->isOwnSubject(d.replyTo)) return true;
  warnLocked("reply not sent: the reply subject " + d.replyTo + " is one of the model's own");
  return false;
}

void ModelServer::replyLocked(const platform::NatsConnection::Delivery& d,
                              std::vector<Item> items) {
  if (!replyAllowedLocked(d)) return;
  WireMessage r;
  r.opcode = d.message.opcode;
  r.tag = protocol::kBlankTag;
  r.sender = address_;
  r.stamp = sim_.time();
  r.items = std::move(items);
  platform::NatsConnection::answer(d, r);
}

void ModelServer::onMessage(const platform::NatsConnection::Delivery& d) {
  std::lock_guard<std::mutex> lock(mu_);
  logLocked(d);
  advanceClockLocked();
  ModelProtocol::Outcome out = protocol_.handle(d.message, !d.replyTo.empty());
  countLocked(d, !out.warning.empty());
  if (!out.warning.empty()) warnLocked(out.warning);
  noteDynamicsLocked();
  if (out.reply && !d.replyTo.empty()) replyLocked(d, std::move(*out.reply));
}

void ModelServer::pushTime() {
  std::lock_guard<std::mutex> lock(mu_);
  advanceClockLocked();
  WireMessage m;
  m.opcode = protocol::code(protocol::TimeStatus::kOpcode);
  m.tag = protocol::kBlankTag;
  m.sender = address_;
  m.stamp = sim_.time();
  m.items = protocol_.timeStatusItems();
  conn_->publish(platform::typeSubject(options_.network.instance, platform::kTypeVrk), m);
}

int ModelServer::run(const sigset_t& signals) {
  using clock = std::chrono::steady_clock;
  auto nextPush = clock::now() + std::chrono::milliseconds(options_.pushMs);
  for (;;) {
    if (lost_) {
      std::fprintf(stderr, "simrig-model: the connection to the NATS server is closed\n");
      return 1;
    }
    auto now = clock::now();
    if (options_.pushMs > 0 && now >= nextPush) {
      pushTime();
      // Keep the rhythm without bunching up after a stall.
      nextPush += std::chrono::milliseconds(options_.pushMs);
      if (nextPush < now) nextPush = now + std::chrono::milliseconds(options_.pushMs);
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      advanceClockLocked();
      if (suppressed_ != suppressedTold_ && clock::now() - suppressedAt_ >= kSuppressedEvery) {
        reportSuppressedLocked();
      }
    }
    // Outside the lock: the report runs under the connection's own lock.
    conn_->reportDrops();
    auto wait = std::chrono::milliseconds(kTickMs);
    if (options_.pushMs > 0) {
      auto untilPush =
          std::chrono::duration_cast<std::chrono::milliseconds>(nextPush - clock::now());
      if (untilPush < wait) wait = std::max(untilPush, std::chrono::milliseconds(0));
    }
    timespec ts{static_cast<time_t>(wait.count() / 1000),
                static_cast<long>(wait.count() % 1000) * 1000000L};
    int sig = sigtimedwait(&signals, nullptr, &ts);
    if (sig > 0) return 0;
  }
}

}  // namespace model

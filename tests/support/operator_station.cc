/*
 * Joins the network as an operator-station peer, keeps every message delivered to it in received_,
 * and renders them as text. The constructor connects, builds a Peer bound to the station's own
 * GLib context and starts it; any failure is stored in error_, and a failed connect leaves peer_
 * null. Handlers run only while waitFor turns that context, so received_ is touched on the test's
 * thread alone. The destructor drops the peer before the connection, and the context last.
 */
#include "operator_station.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "platform/protocol.h"
#include "run_fixture.h"

namespace testsupport {

OperatorStation::OperatorStation(const platform::NetworkSettings& network)
    : context_(g_main_context_new()) {
  platform::NatsClientOptions client;
  client.name = "operator-station";
  conn_ = platform::NatsConnection::connect(network, client, error_);
  // Without a connection no peer is made; error_ already holds the reason, so ok() reports false.
  if (!conn_) return;
  platform::PeerOptions options;
  options.type = platform::protocol::kTypeOperatorStation;
  options.name = "operator-station";
  options.context = context_;
  peer_ = std::make_unique<platform::Peer>(*conn_, std::move(options));
  peer_->onMessage(
      [this](platform::Peer::Delivery& d) { received_.push_back(std::move(d.message)); });
  peer_->start(error_);
}

OperatorStation::~OperatorStation() {
  peer_.reset();  // closes the connection: no handler runs afterwards
  conn_.reset();
  g_main_context_unref(context_);
}

bool OperatorStation::waitFor(std::size_t count, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (received_.size() < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    // A non-blocking iteration that dispatched nothing means no work is pending; the short sleep
    // keeps the loop from spinning, while the deadline is still checked every few milliseconds.
    if (!g_main_context_iteration(context_, FALSE)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  return true;
}

std::string OperatorStation::transcript() const {
  std::vector<RecordedMessage> lines;
  for (const platform::WireMessage& m : received_) {
    RecordedMessage r;
    r.opcode = m.opcode;
    r.tag = m.tag;
    r.sender = m.sender;
    for (const platform::Item& it : m.items) {
      RecordedItem item;
      switch (it.type()) {
        case platform::kItemInteger:
          item.kind = 'i';
          item.text = std::to_string(std::get<std::int64_t>(it.value));
          break;
        case platform::kItemText:
          item.kind = 's';
          item.text = std::get<std::string>(it.value);
          break;
        case platform::kItemTextList:
          item.kind = 'l';
          item.list = std::get<std::vector<std::string>>(it.value);
          break;
        // Every item type not listed above lands here and is rendered as a real: kItemReal gives
        // kind 'r' from a double, and anything else gives kind 'f' from a float.
        default: {  // reals: vrk sends a station none, a rendering will do
          const bool wide = it.type() == platform::kItemReal;
          item.kind = wide ? 'r' : 'f';
          char text[32];
          std::snprintf(text, sizeof text, "%g",
                        wide ? std::get<double>(it.value) : std::get<float>(it.value));
          item.text = text;
          break;
        }
      }
      r.items.push_back(std::move(item));
    }
    lines.push_back(std::move(r));
  }
  return renderDisplay(lines, false);
}

}  // namespace testsupport

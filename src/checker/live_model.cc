/*
 * Asks the model running on the network which names it knows, using type queries only. It connects
 * with a timeout cut from one deadline, logs on to learn the model's address, then sends one query
 * per name to that address, each waiting for its answer. Every wait draws on that one deadline
 * through remainingMs, so the whole check stays within timeoutMs. Any failure returns ok false
 * with a one-line error. Each answer with items adds the lower-cased name to known, and adds a
 * type when the first item's number maps to a type code.
 */
#include "checker/live_model.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "compiler/token.h"
#include "platform/nats_connection.h"
#include "platform/protocol.h"
#include "platform/wire.h"

namespace checker {

namespace {

using Clock = std::chrono::steady_clock;
using platform::NatsConnection;
using platform::WireMessage;

namespace protocol = platform::protocol;

// Names the instance and the server for error text, with the URL passed through redactUrl so
// credentials never reach a message.
std::string where(const platform::NetworkSettings& network) {
  return "instance " + network.instance + " at " + platform::redactUrl(network.url);
}

}  // namespace

// Builds the same query text that askRunningModel's loop sends, so the two must change together.
std::string typeQueryText(const std::string& name) {
  return protocol::Query::type(protocol::withoutUnscaled(name)).text();
}

LiveAnswer askRunningModel(const platform::NetworkSettings& network,
                           const std::vector<std::string>& names, int timeoutMs) {
  LiveAnswer out;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  // Clamped at zero: a deadline passed by 3 ms gives 0, not -3, so each `left <= 0` check catches
  // it.
  auto remainingMs = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    return static_cast<int>(std::max<long long>(0, left.count()));
  };
  // Both maps are cleared so answers gathered before a failure never come back beside ok false.
  auto fail = [&](std::string error) {
    out.ok = false;
    out.error = std::move(error);
    out.known.clear();
    out.types.clear();
    return out;
  };
  const std::string limit =
      " within " + std::to_string(timeoutMs) + " ms (--timeout sets the limit)";

  platform::NatsClientOptions client;
  client.name = "vrk-check";
  // The whole check is bounded, the connection included; a refused
  // connection fails at once anyway.
  client.connectTimeoutMs = std::max(1, remainingMs());
  std::string error;
  std::unique_ptr<NatsConnection> conn = NatsConnection::connect(network, client, error);
  if (!conn) return fail(error);

  // This one random address is the sender of the log-on and of every query.
  const std::int32_t self = platform::randomAddress();
  WireMessage reply;
  int left = remainingMs();
  if (left <= 0) return fail("no model answered the log-on on " + where(network) + limit);
  switch (conn->request(platform::logonSubject(network.instance, platform::kTypeModel),
                        protocol::toWire(protocol::LogOn{}, protocol::kBlankTag, self), left,
                        reply)) {
    case NatsConnection::RequestStatus::Ok:
      break;
    case NatsConnection::RequestStatus::NoResponders:
      return fail("no model is running on " + where(network));
    case NatsConnection::RequestStatus::TimedOut:
      return fail("no model answered the log-on on " + where(network) + limit);
    case NatsConnection::RequestStatus::Malformed:
    case NatsConnection::RequestStatus::Failed:
      return fail("the log-on to the model on " + where(network) + " failed");
  }
  // Zero leaves no address to build the model's subject from.
  if (reply.sender == 0)
    return fail("the model on " + where(network) + " gave no address at log-on");
  // No peer can have such an address: asking there would only look like a
  // model that left.
  if (reply.sender < 0 || reply.sender > INT32_MAX) {
    return fail("the model on " + where(network) + " gave the address " +
                std::to_string(reply.sender) + " at log-on, beyond the valid range 1 to " +
                std::to_string(INT32_MAX));
  }
  // The queries go to the model's own subject, built from the sender of the log-on answer, not to
  // the log-on subject.
  const std::string model = platform::addressSubject(network.instance, reply.sender);

  std::size_t answered = 0;
  for (const std::string& name : names) {
    left = remainingMs();
    // Counts the names answered before this one: failing on the third of five gives "(2 of 5 names
    // answered)".
    const std::string progress = " (" + std::to_string(answered) + " of " +
                                 std::to_string(names.size()) + " names answered)";
    if (left <= 0) return fail("the model did not answer every type query" + limit + progress);
    const WireMessage query = protocol::toWire(
        protocol::Query::type(protocol::withoutUnscaled(name)), protocol::kBlankTag, self);
    switch (conn->request(model, query, left, reply)) {
      case NatsConnection::RequestStatus::Ok:
        break;
      case NatsConnection::RequestStatus::NoResponders:
        return fail("the model left " + where(network) + " during the check" + progress);
      case NatsConnection::RequestStatus::TimedOut:
        return fail("the model did not answer every type query" + limit + progress);
      case NatsConnection::RequestStatus::Malformed:
        return fail("the model's answer to the type query for {" + name + "} does not decode");
      case NatsConnection::RequestStatus::Failed:
        return fail("the connection to the NATS server at " + platform::redactUrl(network.url) +
                    " failed during the check" + progress);
    }
    ++answered;
    // An answer without items means the model does not know the name.
    if (!reply.items.empty()) {
      std::string lower = name;
      compiler::lowerAscii(lower);
      const auto* number = std::get_if<std::int64_t>(&reply.items[0].value);
      // Only the first item is read. A name whose value is not an integer, or whose number
      // typeCode does not map, is still known but gets no type.
      if (const auto code = number ? protocol::typeCode(*number) : std::nullopt) {
        switch (*code) {
          case protocol::TypeCode::kReal:
            out.types[lower] = ModelType::kReal;
            break;
          case protocol::TypeCode::kInteger:
            out.types[lower] = ModelType::kInteger;
            break;
          case protocol::TypeCode::kString:
            out.types[lower] = ModelType::kText;
            break;
        }
      }
      // Moved only after its last use as a key in types.
      out.known.insert(std::move(lower));
    }
  }
  out.ok = true;
  return out;
}

}  // namespace checker

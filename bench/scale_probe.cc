// scale_probe: the model's reply latency as a peer sees it, for
// bench/scale_bench.py.
//
// Finds the model of the instance by log-on, says "ready" on its own line,
// then asks it one value query
// every --every milliseconds (a blocking request, sent at once, as vrk reads
// a model variable) until SIGINT or SIGTERM, and then prints one line:
//
//   queries N answered A p50_us P50 p90_us P90 p99_us P99 max_us MAX
//
// A query that is not answered within --timeout counts as asked but not
// answered and adds nothing to the percentiles. The pace is kept on the
// clock, not after each answer: a slow answer delays the next query at most
// to its own end, so the figures are of a steady trickle, not of a flood.
// Exit code 1 when no model answers log-on, 2 on a usage error.
#include <nats/nats.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/nats_connection.h"
#include "platform/network_settings.h"
#include "platform/options.h"
#include "platform/peer.h"
#include "platform/protocol.h"

namespace {

namespace protocol = platform::protocol;

struct ProbeOptions {
  std::optional<std::string> host, instance;
  std::string name = "x";
  int everyMs = 10;
  int timeoutMs = 10000;
};

platform::CommandLineTable makeTable(ProbeOptions& o) {
  using platform::Option;
  platform::CommandLineTable table;
  table.tool = "scale_probe";
  table.usage = "Usage: scale_probe [options]\n";
  table.description =
      "Asks the model one value query every --every ms until SIGINT or SIGTERM and prints\n"
      "the count and the round trips' percentiles in microseconds.\n";
  table.options = platform::networkOptions(&o.host, &o.instance, "NATS server", "instance");
  table.options.push_back(
      Option::text("name", "NAME", "the variable asked for (default x)", &o.name)
          .notEmpty()
          .missing("--name needs a name"));
  table.options.push_back(Option::integer("every", "MS",
                                          "milliseconds between queries (default 10)",
                                          [&o](long long n) { o.everyMs = static_cast<int>(n); })
                              .range(1, 60000)
                              .missing("--every needs milliseconds")
                              .bad("--every needs milliseconds from 1 to 60000, not \"{value}\""));
  table.options.push_back(
      Option::integer("timeout", "MS", "how long one query may wait (default 10000)",
                      [&o](long long n) { o.timeoutMs = static_cast<int>(n); })
          .range(1, 600000)
          .missing("--timeout needs milliseconds")
          .bad("--timeout needs milliseconds from 1 to 600000, not \"{value}\""));
  return table;
}

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0.0;
  const auto k = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(k, sorted.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  ProbeOptions o;
  const platform::CommandLineTable table = makeTable(o);
  const platform::ParsedArguments parsed = platform::parseArguments(table, argc, argv);
  if (parsed.help) {
    std::fputs(platform::helpText(table).c_str(), stdout);
    return 0;
  }
  if (!parsed.ok || !parsed.arguments.empty()) {
    return platform::reportUsageError(table, parsed.ok ? "no arguments are taken" : parsed.error);
  }
  const platform::NetworkSettings network = platform::resolveNetworkSettings(o.host, o.instance);

  // Blocked before nats.c starts its threads: only the main thread takes
  // them, in sigtimedwait between queries.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  for (int sig : {SIGINT, SIGTERM}) ::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  std::vector<double> micros;
  long long asked = 0;
  {
    std::string error;
    platform::NatsClientOptions client;
    client.name = "scale_probe";
    auto conn = platform::NatsConnection::connect(network, client, error);
    if (!conn) {
      std::fprintf(stderr, "scale_probe: %s\n", error.c_str());
      return 1;
    }
    platform::PeerOptions peerOptions;
    // Asks like an operator station; never started, so it answers nothing.
    peerOptions.type = platform::kTypeOperatorStation;
    peerOptions.name = "scale_probe";
    peerOptions.answerLogOn = false;
    platform::Peer peer(*conn, peerOptions);
    platform::Peer::LogOnStatus status;
    const std::int32_t model = peer.logOn(platform::kTypeModel, 5000, status);
    if (model == 0) {
      std::fprintf(stderr, "scale_probe: no model answers log-on on instance %s\n",
                   network.instance.c_str());
      return 1;
    }
    const std::string to = platform::addressSubject(network.instance, model);
    const platform::WireMessage query =
        protocol::toWire(protocol::Query::value(o.name), protocol::kBlankTag, peer.address());
    // The caller may start its load now.
    std::puts("ready");
    std::fflush(stdout);
    using clock = std::chrono::steady_clock;
    auto next = clock::now();
    for (;;) {
      const auto sent = clock::now();
      platform::WireMessage reply;
      ++asked;
      if (conn->request(to, query, o.timeoutMs, reply) ==
          platform::NatsConnection::RequestStatus::Ok) {
        micros.push_back(std::chrono::duration<double, std::micro>(clock::now() - sent).count());
      }
      next += std::chrono::milliseconds(o.everyMs);
      const auto now = clock::now();
      if (next < now) next = now;
      const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(next - now).count();
      timespec ts{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
      if (sigtimedwait(&signals, nullptr, &ts) > 0) break;
    }
  }
  std::sort(micros.begin(), micros.end());
  std::printf("queries %lld answered %zu p50_us %.0f p90_us %.0f p99_us %.0f max_us %.0f\n", asked,
              micros.size(), percentile(micros, 0.50), percentile(micros, 0.90),
              percentile(micros, 0.99), micros.empty() ? 0.0 : micros.back());
  nats_CloseAndWait(2000);
  return 0;
}

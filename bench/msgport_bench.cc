// What a blocking value query through the port library costs, next to a bare
// nats.c request/reply on the same server.
//
// Round trips, side by side in one run:
//   BareEcho            raw nats.c request to an in-process raw nats.c
//                       responder that answers with a fixed reply, both with
//                       nats.c's default batching of writes (about a
//                       millisecond per hop here).
//   BareValueQuery      raw nats.c request (default batching) carrying the
//                       encoded value query to the model process.
//   PmxValueQuery       pmxRequestBlock(port, model, 64, ..., kui1Event) for
//                       one variable, as vrk reads a model variable: a value
//                       query answered by simrig-model.
//   FastBareEcho        raw nats.c request (send-asap) to an in-process
//                       responder that sends at once: the transport's floor.
//   FastBareValueQuery  raw nats.c request (send-asap) to the model process:
//                       the floor plus the model's own work.
//   FastPmxEcho         pmxRequestBlock to the send-asap responder: the
//                       library's own cost.
//   FastPmxEchoViaGlib  the same, waiting through GLib's poll (any pump
//                       other than kui1Event does): what the direct wait
//                       saves.
// The model process is build/bin/simrig-model on examples/plant.toml; when it
// has not been built, an in-bench responder on raw nats.c answers instead
// (the output says which). The ratios are printed at the end; the target is
// PmxValueQuery <= 1.3 x FastBareEcho.
#include <benchmark/benchmark.h>
#include <nats/nats.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "nats_server.h"
#include "platform/msgport.h"
#include "platform/network_settings.h"
#include "platform/options.h"
#include "platform/toolkit.h"
#include "platform/wire.h"
#include "process.h"

using namespace platform;

namespace {

const char* kInstance = "bench";

struct World {
  ~World() {
    model.reset();
    if (client) natsConnection_Destroy(client);
    if (fastClient) natsConnection_Destroy(fastClient);
    if (fastResponder) natsConnection_Destroy(fastResponder);
    if (responder) natsConnection_Destroy(responder);
  }
  testsupport::NatsServer server;
  std::unique_ptr<testsupport::BackgroundProcess> model;
  bool realModel = false;
  natsConnection* responder = nullptr;      // echo, and the stand-in model if needed
  natsConnection* client = nullptr;         // the bare requester
  natsConnection* fastResponder = nullptr;  // send-asap echo
  natsConnection* fastClient = nullptr;     // send-asap bare requester
  std::int32_t fastAddress = 0;
  std::int32_t standInAddress = 0;
  std::unique_ptr<pmxMsgPort> first;
  int modelAddress = 0;
  std::string query;  // encoded value query for tank.level
  std::string echoReply;
  std::string error;
};

World* world = nullptr;

void echo(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(m), world->echoReply.data(),
                         static_cast<int>(world->echoReply.size()));
  natsMsg_Destroy(m);
}

// Answers value queries like the model would, for when it is not built.
void standIn(natsConnection* nc, natsSubscription*, natsMsg* m, void*) {
  auto q = decodeMessage(natsMsg_GetData(m), natsMsg_GetDataLength(m));
  if (q && natsMsg_GetReply(m)) {
    WireMessage r;
    r.opcode = q->opcode;
    r.tag = "   ";
    r.sender = world->standInAddress;
    r.items = {Item::real(42.5)};
    std::string b = encodeMessage(r);
    natsConnection_Publish(nc, natsMsg_GetReply(m), b.data(), static_cast<int>(b.size()));
  } else if (natsMsg_GetReply(m)) {
    WireMessage r;
    r.sender = world->standInAddress;
    std::string b = encodeMessage(r);
    natsConnection_Publish(nc, natsMsg_GetReply(m), b.data(), static_cast<int>(b.size()));
  }
  natsMsg_Destroy(m);
}

bool setUp() {
  world = new World();
  World& w = *world;
  if (!w.server.ok()) {
    w.error = "nats-server: " + w.server.error();
    return false;
  }
  if (natsConnection_ConnectTo(&w.responder, w.server.url().c_str()) != NATS_OK ||
      natsConnection_ConnectTo(&w.client, w.server.url().c_str()) != NATS_OK) {
    w.error = "cannot connect to the private server";
    return false;
  }
  for (natsConnection** c : {&w.fastResponder, &w.fastClient}) {
    natsOptions* o = nullptr;
    natsOptions_Create(&o);
    natsOptions_SetURL(o, w.server.url().c_str());
    natsOptions_SetSendAsap(o, true);
    natsStatus st = natsConnection_Connect(c, o);
    natsOptions_Destroy(o);
    if (st != NATS_OK) {
      w.error = "cannot connect to the private server";
      return false;
    }
  }
  WireMessage er;
  er.opcode = 64;
  er.tag = "   ";
  er.sender = 1;
  er.items = {Item::real(42.5)};
  w.echoReply = encodeMessage(er);
  natsSubscription* sub = nullptr;
  natsConnection_Subscribe(&sub, w.responder, "bench.echo", &echo, nullptr);
  w.fastAddress = randomAddress();
  natsConnection_Subscribe(&sub, w.fastResponder, addressSubject(kInstance, w.fastAddress).c_str(),
                           &echo, nullptr);
  natsConnection_Flush(w.fastResponder);

  std::string modelBin = std::string(VRK_BIN_DIR) + "/simrig-model";
  if (access(modelBin.c_str(), X_OK) == 0) {
    w.model = std::make_unique<testsupport::BackgroundProcess>(std::vector<std::string>{
        modelBin, "-host", w.server.hostOption(), "-instance", std::string("P:") + kInstance,
        std::string(VRK_SOURCE_DIR) + "/examples/plant.toml"});
    w.realModel = w.model->started();
  }
  if (!w.realModel) {
    w.standInAddress = randomAddress();
    natsConnection_Subscribe(&sub, w.responder, addressSubject(kInstance, w.standInAddress).c_str(),
                             &standIn, nullptr);
    natsConnection_QueueSubscribe(&sub, w.responder, logonSubject(kInstance, kTypeModel).c_str(),
                                  "logon", &standIn, nullptr);
  }
  natsConnection_Flush(w.responder);

  w.first = std::make_unique<pmxMsgPort>(
      platform::resolveNetworkSettings(w.server.hostOption(), std::string("P:") + kInstance),
      kTypeVrk, "vrk");
  for (int i = 0; i < 100 && w.modelAddress == 0; ++i) {
    w.modelAddress = w.first->log_on(kTypeModel, -1, nullptr, false);
    if (w.modelAddress == 0) usleep(50'000);
  }
  if (w.modelAddress == 0) {
    w.error = "the model process did not log on";
    return false;
  }
  WireMessage q;
  q.opcode = 64;
  q.tag = "BEN";
  q.sender = w.first->address();
  q.items = {Item::text("tank.level")};
  w.query = encodeMessage(q);
  std::fprintf(stderr, "value queries answered by %s\n",
               w.realModel ? modelBin.c_str() : "the in-bench stand-in (simrig-model not built)");
  return true;
}

void BareEcho(benchmark::State& state) {
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, world->client, "bench.echo", world->query.data(),
                               static_cast<int>(world->query.size()), 5000) != NATS_OK) {
      state.SkipWithError("no reply");
      break;
    }
    natsMsg_Destroy(reply);
  }
}

void BareValueQuery(benchmark::State& state) {
  const std::string subject = addressSubject(kInstance, world->modelAddress);
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, world->client, subject.c_str(), world->query.data(),
                               static_cast<int>(world->query.size()), 5000) != NATS_OK) {
      state.SkipWithError("no reply");
      break;
    }
    // Read the answer as VRK would have to: decode it.
    auto m = decodeMessage(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    benchmark::DoNotOptimize(m);
    natsMsg_Destroy(reply);
  }
}

void PmxValueQuery(benchmark::State& state) {
  pmxMsgPort port;
  for (auto _ : state) {
    port.push("tank.level");
    pmxMsgPort* r = pmxRequestBlock(&port, world->modelAddress, 64, "BEN", 30, kui1Event);
    double v = 0;
    if (!r || !r->pop(v, kPmxNext)) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}

void FastBareEcho(benchmark::State& state) {
  const std::string subject = addressSubject(kInstance, world->fastAddress);
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, world->fastClient, subject.c_str(), world->query.data(),
                               static_cast<int>(world->query.size()), 5000) != NATS_OK) {
      state.SkipWithError("no reply");
      break;
    }
    auto m = decodeMessage(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    benchmark::DoNotOptimize(m);
    natsMsg_Destroy(reply);
  }
}

void FastBareValueQuery(benchmark::State& state) {
  const std::string subject = addressSubject(kInstance, world->modelAddress);
  for (auto _ : state) {
    natsMsg* reply = nullptr;
    if (natsConnection_Request(&reply, world->fastClient, subject.c_str(), world->query.data(),
                               static_cast<int>(world->query.size()), 5000) != NATS_OK) {
      state.SkipWithError("no reply");
      break;
    }
    auto m = decodeMessage(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
    benchmark::DoNotOptimize(m);
    natsMsg_Destroy(reply);
  }
}

void FastPmxEcho(benchmark::State& state) {
  pmxMsgPort port;
  for (auto _ : state) {
    port.push("tank.level");
    pmxMsgPort* r = pmxRequestBlock(&port, world->fastAddress, 64, "BEN", 30, kui1Event);
    double v = 0;
    if (!r || !r->pop(v, kPmxNext)) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(BareEcho)->MinTime(1.0)->UseRealTime();
BENCHMARK(BareValueQuery)->MinTime(1.0)->UseRealTime();
BENCHMARK(PmxValueQuery)->MinTime(1.0)->UseRealTime();
// The same through GLib's poll, as pmxRequestBlock waits with any pump other
// than kui1Event: shows what waiting on the dispatcher directly saves.
void FastPmxEchoViaGlib(benchmark::State& state) {
  pmxMsgPort port;
  for (auto _ : state) {
    port.push("tank.level");
    pmxMsgPort* r = pmxRequestBlock(&port, world->fastAddress, 64, "BEN", 30, [] { kui1Event(); });
    double v = 0;
    if (!r || !r->pop(v, kPmxNext)) {
      state.SkipWithError("no reply");
      break;
    }
    benchmark::DoNotOptimize(v);
  }
}

BENCHMARK(FastBareEcho)->MinTime(1.0)->UseRealTime();
BENCHMARK(FastBareValueQuery)->MinTime(1.0)->UseRealTime();
BENCHMARK(FastPmxEcho)->MinTime(1.0)->UseRealTime();
BENCHMARK(FastPmxEchoViaGlib)->MinTime(1.0)->UseRealTime();

// Keeps each benchmark's time per round trip so the ratios can be printed.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // Colour only for a terminal, so that saved output stays readable.
  RatioReporter() : ConsoleReporter(isatty(1) ? OO_ColorTabular : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.iterations > 0 && !r.error_occurred) {
        perIteration[r.benchmark_name()] = r.GetAdjustedRealTime();
      }
    }
  }
  std::map<std::string, double> perIteration;
};

// Google Benchmark's options, declared for the shared option layer: they are
// checked, listed by --help, and handed on in the one form Google Benchmark
// reads, --opt=value (every other tool here also takes --opt value). Its
// true/false options take a value only inline: "--benchmark_list_tests"
// alone means true, and the word after it may be meant for something else.
platform::CommandLineTable benchCommandLine(std::vector<std::string>* forwarded) {
  using platform::Option;
  platform::CommandLineTable table;
  table.tool = "msgport_bench";
  table.usage = "usage: msgport_bench [--benchmark_OPTION[=VALUE]...]\n";
  table.description =
      "What a blocking value query through the port library costs, next to bare\n"
      "nats.c requests on the same private nats-server; simrig-model on\n"
      "examples/plant.toml answers the value queries when it is built. The ratios\n"
      "are printed at the end; the target is PmxValueQuery <= 1.3 x FastBareEcho.\n"
      "Google Benchmark's options follow.\n";
  table.usageExitCode = 1;
  struct Forward {
    const char* name;
    const char* valueName;
    const char* help;
    bool toggle;
  };
  static const Forward kOptions[] = {
      {"benchmark_filter", "REGEX", "run only the benchmarks whose name matches", false},
      {"benchmark_list_tests", "true|false", "list the benchmarks and stop", true},
      {"benchmark_min_time", "SECONDS", "the least time each benchmark runs", false},
      {"benchmark_min_warmup_time", "SECONDS", "the time each benchmark warms up first", false},
      {"benchmark_repetitions", "N", "repeat each benchmark N times", false},
      {"benchmark_enable_random_interleaving", "true|false", "run the repetitions interleaved",
       true},
      {"benchmark_report_aggregates_only", "true|false",
       "report only the aggregates of repetitions", true},
      {"benchmark_display_aggregates_only", "true|false",
       "show only the aggregates of repetitions on the console", true},
      {"benchmark_format", "console|json|csv", "the format of the console output", false},
      {"benchmark_out", "FILE", "also write the results to FILE", false},
      {"benchmark_out_format", "json|console|csv", "the format of FILE", false},
      {"benchmark_color", "auto|true|false", "colour on the console", false},
      {"benchmark_counters_tabular", "true|false", "counters as a table", true},
      {"benchmark_perf_counters", "COUNTER,...", "performance counters to record", false},
      {"benchmark_context", "KEY=VALUE,...", "extra context for the report", false},
      {"benchmark_time_unit", "ns|us|ms|s", "the time unit of the results", false},
      {"v", "LEVEL", "Google Benchmark's verbosity", false},
  };
  for (const Forward& f : kOptions) {
    const std::string name = f.name;
    auto on = [forwarded, name](const std::string& v) {
      if (forwarded) forwarded->push_back("--" + name + "=" + v);
    };
    table.options.push_back(f.toggle ? Option::toggle(name, f.valueName, f.help, on)
                                     : Option::text(name, f.valueName, f.help, on));
  }
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args{argv[0]};
  const platform::CommandLineTable table = benchCommandLine(&args);
  const platform::ParsedArguments parsed = platform::parseArguments(table, argc, argv);
  if (parsed.help || parsed.version) {
    std::fputs((parsed.help ? platform::helpText(table) : platform::versionText(table)).c_str(),
               stdout);
    return 0;
  }
  if (!parsed.ok) return platform::reportUsageError(table, parsed.error);
  if (!parsed.arguments.empty()) {
    return platform::reportUsageError(table, "unknown argument \"" + parsed.arguments[0] + "\"");
  }
  std::vector<char*> joined;
  for (std::string& a : args) joined.push_back(a.data());
  joined.push_back(nullptr);
  int joinedCount = static_cast<int>(args.size());
  benchmark::Initialize(&joinedCount, joined.data());
  // A mistyped option would otherwise be ignored and the whole run made
  // without it.
  if (benchmark::ReportUnrecognizedArguments(joinedCount, joined.data())) return 1;
  if (!setUp()) {
    std::fprintf(stderr, "msgport_bench: %s\n", world->error.c_str());
    delete world;  // stops the private server and the model
    return 1;
  }
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto& t = reporter.perIteration;
  auto find = [&](const char* prefix) {
    for (auto& [name, v] : t) {
      if (name.rfind(prefix, 0) == 0) return v;
    }
    return 0.0;
  };
  double echo = find("BareEcho"), bare = find("BareValueQuery"), pmx = find("PmxValueQuery");
  double fastBare = find("FastBareEcho"), fastQuery = find("FastBareValueQuery"),
         fastPmx = find("FastPmxEcho");
  if (fastBare > 0 && pmx > 0) {
    std::printf("\nPmxValueQuery / FastBareEcho       = %.2f (target <= 1.30)\n", pmx / fastBare);
  }
  if (fastQuery > 0 && pmx > 0) {
    std::printf("PmxValueQuery / FastBareValueQuery = %.2f (the library on a real query)\n",
                pmx / fastQuery);
  }
  if (fastBare > 0 && fastPmx > 0) {
    std::printf("FastPmxEcho / FastBareEcho         = %.2f (the library's own cost)\n",
                fastPmx / fastBare);
  }
  if (bare > 0 && pmx > 0) {
    std::printf("PmxValueQuery / BareValueQuery     = %.2f (against a batching client)\n",
                pmx / bare);
  }
  if (echo > 0 && pmx > 0) {
    std::printf("PmxValueQuery / BareEcho           = %.2f\n", pmx / echo);
  }
  // The model and the private server are child processes: stop them rather
  // than leave them behind.
  delete world;
  return 0;
}

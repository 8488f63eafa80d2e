// simrig-model: the stand-in SIMRIG model process.
#include <nats/nats.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "model/model_file.h"
#include "model/model_options.h"
#include "model/model_server.h"
#include "model/simulation.h"
#include "platform/message_table.h"
#include "platform/nats_connection.h"

// Parses the command line, loads the model file, builds the Simulation, blocks the stop signals,
// and serves until one of them arrives. A nonzero exit code comes from a usage error, a load
// failure or a failed start.
int main(int argc, char** argv) {
  model::ParsedCommandLine cl = model::parseModelCommandLine(argc, argv);
  if (cl.help) {
    std::fputs(model::modelUsage().c_str(), stdout);
    return 0;
  }
  if (cl.version) {
    std::fputs(model::modelVersion().c_str(), stdout);
    return 0;
  }
  // With neither help nor version set, empty options mean the command line could not be parsed,
  // and the returned value becomes the exit code.
  if (!cl.options) return model::reportModelUsageError(cl.error);
  model::ModelOptions opts = std::move(*cl.options);

  model::LoadResult loaded = model::loadModelFile(opts.modelPath);
  if (!loaded.model) {
    std::fprintf(stderr, "simrig-model: %s\n", loaded.error.c_str());
    return 1;
  }
  model::Simulation sim(*loaded.model);
  // The name comes from --name first, then from the model file, and only then from the file's
  // stem, so "models/plant.toml" gives "plant".
  if (!opts.name.empty()) {
    sim.setName(opts.name);
  } else if (sim.name().empty()) {
    sim.setName(std::filesystem::path(opts.modelPath).stem().string());
  }
  sim.setSpeed(opts.speed);
  sim.setStatus(opts.status);

  // A table that cannot be read is reported, but it does not stop the process.
  const auto& table = platform::MessageTable::global();
  if (!table.ok()) {
    std::fprintf(stderr,
                 "simrig-model: cannot read the message table %s: %s; named messages are off\n",
                 platform::MessageTable::defaultPath().c_str(), table.error().c_str());
  }

  // The signals are blocked before nats.c starts its threads, so only the
  // main thread ever sees them, in sigtimedwait, and can leave cleanly.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // A shell without job control starts background commands with SIGINT
  // ignored, and an ignored signal never reaches sigtimedwait.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  int rc;
  {
    // The enclosing block ends the server's lifetime before nats_CloseAndWait runs, so the server
    // is destroyed before the library is closed.
    model::ModelServer server(sim, opts);
    std::string error;
    if (!server.start(error)) {
      std::fprintf(stderr, "simrig-model: %s\n", error.c_str());
      rc = 1;
    } else {
      std::fprintf(
          stderr,
          "simrig-model: model \"%s\" with %zu variables at address %d on %s, instance %s, "
          "%s, status %d\n",
          sim.name().c_str(), sim.variableCount(), server.address(),
          platform::redactUrl(opts.network.url).c_str(), opts.network.instance.c_str(),
          opts.stepMode ? "step mode"
                        : ("speed " + model::Simulation::formatNumber(opts.speed)).c_str(),
          opts.status);
      // Blocks until one of the blocked signals arrives, and its result becomes the exit code.
      rc = server.run(signals);
      server.stop();
    }
  }
  nats_CloseAndWait(2000);
  return rc;
}

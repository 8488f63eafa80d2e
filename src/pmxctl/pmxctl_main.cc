// pmxctl: look at and talk to the SIMRIG message network.
#include <nats/nats.h>
#include <pthread.h>
#include <signal.h>

#include <cstdio>

#include "platform/nats_connection.h"
#include "pmxctl/checked_sender.h"
#include "pmxctl/command_line.h"
#include "pmxctl/network_tool.h"

int main(int argc, char** argv) {
  pmxctl::ParsedCommandLine parsed = pmxctl::parseCommandLine(argc, argv);
  if (parsed.help) {
    std::fputs(pmxctl::usage().c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::fputs(pmxctl::version().c_str(), stdout);
    return 0;
  }
  if (!parsed.commandLine) return pmxctl::reportUsageError(parsed.error);
  const pmxctl::CommandLine& cl = *parsed.commandLine;

  using Command = pmxctl::CommandLine::Command;
  const bool listen = cl.command == Command::Listen;
  // listen and watch end cleanly on a signal: they are blocked before nats.c
  // starts its threads, so only their waits see them. The other commands
  // are short and simply end on one, also while their output is blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  // A shell without job control starts background commands with SIGINT
  // ignored, and an ignored signal never reaches sigtimedwait.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
  if (listen || cl.command == Command::Watch) pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // The table is all it needs: no server.
  if (cl.command == Command::Names) return pmxctl::NetworkTool::names(stdout, stderr);

  int rc = 1;
  {
    std::string error;
    platform::NatsClientOptions client;
    client.name = "pmxctl";
    // listen records what it hears; a burst of reports must not be dropped.
    client.unlimitedPending = true;
    // A listener outlives server restarts instead of going deaf.
    client.reconnect = listen;
    auto conn = platform::NatsConnection::connect(cl.network, client, error);
    if (!conn) {
      std::fprintf(stderr, "pmxctl: %s\n", error.c_str());
    } else {
      pmxctl::NetworkTool tool(*conn, stdout, stderr);
      // A plain message the server refuses (a user without the right to
      // send it) must not pass for sent: those go over a connection that
      // keeps the server's refusals.
      std::unique_ptr<pmxctl::CheckedSender> sender;
      if (cl.command == Command::Send || cl.command == Command::Set) {
        sender = pmxctl::CheckedSender::connect(cl.network, error);
        if (sender) {
          tool.setPublisher(
              [&](const std::string& subject, const platform::WireMessage& m, std::string& why) {
                return sender->send(subject, platform::encodeMessage(m), why);
              });
        } else {
          std::fprintf(stderr, "pmxctl: %s\n", error.c_str());
        }
      }
      if (sender || (cl.command != Command::Send && cl.command != Command::Set))
        rc = tool.run(cl, signals);
    }
  }
  nats_CloseAndWait(2000);
  return rc;
}

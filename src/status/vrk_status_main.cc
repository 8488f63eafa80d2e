// vrk-status: a status display for vrk runs, shown in a browser.
#include <glib-unix.h>
#include <glib.h>
#include <malloc.h>
#include <nats/nats.h>

#include <cstdio>
#include <memory>
#include <optional>

#include "platform/nats_connection.h"
#include "status/board.h"
#include "status/display_peer.h"
#include "status/operator_api.h"
#include "status/operator_runs.h"
#include "status/operator_scripts.h"
#include "status/operator_token.h"
#include "status/options.h"
#include "status/web_server.h"

int main(int argc, char** argv) {
  status::ParsedOptions parsed = status::parseOptions(argc, argv);
  if (parsed.help) {
    std::fputs(status::usage().c_str(), stdout);
    return 0;
  }
  if (parsed.version) {
    std::fputs(status::version().c_str(), stdout);
    return 0;
  }
  if (!parsed.options) return status::reportUsageError(parsed.error);
  const status::Options& opts = *parsed.options;
  // The encoded state of a long listing and what waits for a page are
  // megabytes each, allocated and freed as pages come and go. Kept out of
  // the heap, each goes back to the system when freed; by default glibc
  // raises this threshold after the first such free and then keeps them.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  int rc = 0;
  {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      g_unix_signal_add(
          sig,
          [](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_CONTINUE;
          },
          loop);
    }

    status::Board board(opts.limits);
    // The Host check stays on with --allow-remote: the page answers to the
    // names it is reached by, never to any name a DNS server points at it.
    std::vector<std::string> hosts = opts.allowedHosts;
    hosts.push_back(opts.listenHost);
    status::WebServer web(board, hosts, opts.serve);
    std::string error;
    auto fail = [&](const std::string& why) {
      std::fprintf(stderr, "vrk-status: %s\n", why.c_str());
      g_main_loop_unref(loop);
      return 1;
    };
    // The operator station's parts, checked before anything listens.
    std::optional<status::ScriptDirectory> scripts;
    std::optional<status::OperatorToken> token;
    if (!opts.operatorDir.empty()) {
      scripts.emplace(opts.operatorDir);
      if (!scripts->ok()) return fail(scripts->error());
      if (!opts.tokenFile.empty()) {
        token = status::OperatorToken::fromFile(opts.tokenFile, error);
        if (!token) return fail(error);
      } else {
        token = status::OperatorToken::random();
      }
    }
    if (!opts.tlsCert.empty() && !web.useTls(opts.tlsCert, opts.tlsKey, error)) return fail(error);
    if (!web.listen(opts.listenHost, opts.listenPort, error)) {
      std::fprintf(stderr, "vrk-status: %s\n", error.c_str());
      g_main_loop_unref(loop);
      return 1;
    }

    platform::NatsClientOptions client;
    client.name = opts.name;
    client.reconnect = true;  // a display outlives server restarts
    auto conn = platform::NatsConnection::connect(opts.network, client, error);
    if (!conn) {
      std::fprintf(stderr, "vrk-status: %s\n", error.c_str());
      g_main_loop_unref(loop);
      return 1;
    }
    {
      status::DisplayPeer peer(*conn, board, opts.name);
      peer.onChange([&web] { web.boardChanged(); });
      // The station is a peer of its own, on a connection of its own: a
      // peer closes its connection when it goes.
      std::unique_ptr<platform::NatsConnection> stationConn;
      std::unique_ptr<status::OperatorStation> station;
      std::unique_ptr<status::OperatorApi> api;
      if (scripts) {
        platform::NatsClientOptions stationClient = client;
        stationClient.name = opts.name + " operator station";
        stationConn = platform::NatsConnection::connect(opts.network, stationClient, error);
        if (!stationConn) return fail(error);
        station = std::make_unique<status::OperatorStation>(
            *stationConn, status::OperatorStation::siblingProgram("vrk"), scripts->root());
        api = std::make_unique<status::OperatorApi>(
            *station, *scripts, *token, status::OperatorStation::siblingProgram("vrk-check"),
            !opts.tlsCert.empty());
        web.setApi(
            [&api](SoupServerMessage* msg, const std::string& path) { api->serve(msg, path); });
      }
      if (!peer.start(error) || (station && !station->start(error))) {
        std::fprintf(stderr, "vrk-status: %s\n", error.c_str());
        rc = 1;
      } else {
        if (station) {
          std::fprintf(stderr, "vrk-status: operator station for the scripts under %s\n",
                       scripts->root().c_str());
          // A token of our own making is shown here, once; one from a file
          // is never shown.
          if (opts.tokenFile.empty()) {
            std::fprintf(stderr, "vrk-status: operator token (shown only now): %s\n",
                         token->text().c_str());
          }
        }
        std::fprintf(stderr,
                     "vrk-status: status display at address %d on %s, instance %s; page at %s\n",
                     peer.address(), platform::redactUrl(opts.network.url).c_str(),
                     opts.network.instance.c_str(), web.url().c_str());
        std::fflush(stderr);
        g_main_loop_run(loop);
      }
      web.setApi(nullptr);
      api.reset();
      station.reset();
      if (stationConn) stationConn->close();
    }
    conn->close();
    g_main_loop_unref(loop);
  }
  nats_CloseAndWait(2000);
  return rc;
}

/*
 * Reads vrk-status's command line. A Reading builds the shared option table, whose pointers and
 * callbacks write straight into its own Options and strings; platform::parseArguments fills them.
 * parseOptions then checks what single options cannot express: the listen address's form and
 * reach, the TLS pair, the token file's need for --operator, and TLS for an operator station
 * beyond loopback. Only after those checks does it resolve the network settings. usage, version
 * and reportUsageError build a throwaway Reading only for its table's text.
 */
#include "status/options.h"

#include <gio/gio.h>

#include <cctype>
#include <cstdlib>

#include "platform/options.h"

namespace status {

bool splitListen(const std::string& value, std::string& host, int& port) {
  std::string h, p;
  if (!value.empty() && value[0] == '[') {
    auto close = value.find(']');
    // The bracket must be followed by ':' and at least one more character: "[::1]" and "[::1]x80"
    // are refused.
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':')
      return false;
    h = value.substr(1, close - 1);
    p = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    // find and rfind differ exactly when there is more than one colon.
    if (colon == std::string::npos || value.find(':') != colon) return false;
    h = value.substr(0, colon);
    p = value.substr(colon + 1);
  }
  // At most five digits keeps atoi within int: 99999 is the worst case, and the next line refuses
  // it. An empty host, as in ":80", fails here.
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::atoi(p.c_str());
  if (n > 65535) return false;
  // The address object is made only to test that the host parses, and is freed at once.
  GInetAddress* addr = g_inet_address_new_from_string(h.c_str());
  if (!addr) return false;
  g_object_unref(addr);
  // The outputs are written only once every check has passed, so on false the caller's host and
  // port keep their values.
  host = h;
  port = n;
  return true;
}

// Bracketed content must be an IP literal, so "[status.example]" is refused. Unbracketed text is
// tried first as an IP literal, which lets a bare IPv6 address with its colons through. Otherwise
// it must be 1 to 253 letters, digits, '-' or '.', not starting with '.' or '-'. That refuses
// "status.example:8765", "*.example" and "a b". "[]" leaves an empty string that does not parse.
bool isHostName(const std::string& name) {
  std::string n = name;
  if (n.size() >= 2 && n.front() == '[' && n.back() == ']') {
    n = n.substr(1, n.size() - 2);
    GInetAddress* addr = g_inet_address_new_from_string(n.c_str());
    if (!addr) return false;
    g_object_unref(addr);
    return true;
  }
  if (GInetAddress* addr = g_inet_address_new_from_string(n.c_str())) {
    g_object_unref(addr);
    return true;
  }
  if (n.empty() || n.size() > 253 || n.front() == '.' || n.front() == '-') return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

bool isLoopbackLiteral(const std::string& host) {
  GInetAddress* addr = g_inet_address_new_from_string(host.c_str());
  if (!addr) return false;
  bool loop = g_inet_address_get_is_loopback(addr);
  g_object_unref(addr);
  return loop;
}

namespace {

// One reading of the command line: the values and the table that fills
// them. Neither copied nor moved: the table's callbacks point into it.
struct Reading {
  // host and instance stay nullopt when not given, so the network layer can tell absent from
  // given. listen holds text until parseOptions splits it; its default matches the Options
  // defaults.
  Options o;
  std::optional<std::string> host, instance;
  std::string listen = "127.0.0.1:8765";
  platform::CommandLineTable table;

  Reading() {
    using platform::Option;
    table.tool = "vrk-status";
    table.usage =
        "usage: vrk-status [-host H[:P]] [-instance P:N] [--listen ADDR:PORT] [--allow-remote]\n"
        "                  [--allow-host NAME]... [--keep-runs N] [--max-connections N]\n"
        "                  [--client-timeout SECONDS] [--name NAME]\n"
        "                  [--operator DIR [--token-file FILE]] [--tls-cert FILE --tls-key FILE]\n";
    table.description = "A status display for vrk runs, shown in a browser at http://ADDR:PORT/.\n";
    table.unknownOption = "unknown argument \"{option}\"";
    table.needsValue = "option {option} needs a value";
    table.options = platform::networkOptions(
        &host, &instance,
        "NATS server (port 4222 when none); else $SIMRIG_NATS_URL, else nats://127.0.0.1:4222",
        "simulator instance N; else $SIMRIG_INSTANCE, else 0", /*allowEmpty=*/true);
    table.options.push_back(Option::text("listen", "ADDR:PORT",
                                         "where to serve the page (default 127.0.0.1:8765; port 0: "
                                         "any free port, printed at start)",
                                         &listen));
    // "--allow-remote=no" must not quietly open the page to the network:
    // a flag refuses a value.
    table.options.push_back(
        Option::flag("allow-remote",
                     "allow a listen address beyond loopback: everyone who "
                     "reaches the port sees the scripts, their output and model "
                     "values, without a password",
                     &o.allowRemote));
    // accept runs isHostName before the callback, so only valid names are appended, in
    // command-line order. The callback captures `this`, which is why the copy operations are
    // deleted below.
    table.options.push_back(
        Option::text("allow-host", "NAME",
                     "a name (or address) the page may be opened by, besides loopback and the "
                     "listen address; repeatable",
                     [this](const std::string& v) { o.allowedHosts.push_back(v); })
            .accept(isHostName)
            .bad("--allow-host takes a host name or IP address without port, not \"{value}\""));
    // range keeps the value at 1 or above, so the cast to size_t cannot wrap; the same holds for
    // the next two limits.
    table.options.push_back(
        Option::integer("keep-runs", "N", "runs kept for the page, 1 to 100 (default 5)",
                        [this](long long n) { o.limits.keepRuns = static_cast<std::size_t>(n); })
            .range(1, 100)
            .bad("--keep-runs takes a number from 1 to 100, not \"{value}\""));
    table.options.push_back(
        Option::integer(
            "max-connections", "N",
            "connections served at once, 1 to 10000 (default 64); more wait until one "
            "closes",
            [this](long long n) { o.serve.maxConnections = static_cast<std::size_t>(n); })
            .range(1, 10000)
            .bad("--max-connections takes a number from 1 to 10000, not \"{value}\""));
    table.options.push_back(
        Option::integer("client-timeout", "SECONDS",
                        "time a client has to send its request, and may take nothing of what it "
                        "is sent, 1 to 3600 (default 10)",
                        [this](long long n) { o.serve.clientTimeoutSeconds = static_cast<int>(n); })
            .range(1, 3600)
            .bad("--client-timeout takes a number from 1 to 3600, not \"{value}\""));
    table.options.push_back(
        Option::text("name", "NAME", "the name `pmxctl who` shows (default vrk-status)", &o.name));
    // notEmpty makes "--operator=" a missing value, as the token and TLS file options do too.
    table.options.push_back(
        Option::text(
            "operator", "DIR",
            "also be the operator station: the page may start, watch and stop the .vrk and .vrf "
            "scripts under DIR, with a token",
            &o.operatorDir)
            .notEmpty());
    table.options.push_back(
        Option::text(
            "token-file", "FILE",
            "the operator token: the first line of FILE, which only its owner may read (default: a "
            "random one, printed once at start)",
            &o.tokenFile)
            .notEmpty());
    table.options.push_back(
        Option::text("tls-cert", "FILE",
                     "serve over https with this certificate (PEM; with --tls-key)", &o.tlsCert)
            .notEmpty());
    table.options.push_back(
        Option::text("tls-key", "FILE", "the private key of --tls-cert (PEM)", &o.tlsKey)
            .notEmpty());
  }
  Reading(const Reading&) = delete;
  Reading& operator=(const Reading&) = delete;
};

}  // namespace

// Each of these builds a fresh table only for its text; nothing is parsed.
std::string usage() {
  return platform::helpText(Reading().table);
}

std::string version() {
  return platform::versionText(Reading().table);
}

int reportUsageError(const std::string& error) {
  return platform::reportUsageError(Reading().table, error);
}

// The checks run in order and the first failure is the error. The form of --listen is checked
// before its reach, so an unreadable address reports the form. options is filled only when every
// check passes, and error is then left empty.
ParsedOptions parseOptions(int argc, char** argv) {
  ParsedOptions r;
  Reading reading;
  const platform::ParsedArguments parsed = platform::parseArguments(reading.table, argc, argv);
  r.help = parsed.help;
  r.version = parsed.version;
  if (!parsed.ok) {
    r.error = parsed.error;
    return r;
  }
  // vrk-status takes no arguments besides its options.
  if (!parsed.arguments.empty()) {
    r.error = "unknown argument \"" + parsed.arguments.front() + "\"";
    return r;
  }
  Options& o = reading.o;
  const std::string& listen = reading.listen;
  if (!splitListen(listen, o.listenHost, o.listenPort)) {
    r.error =
        "--listen takes ADDR:PORT with an IP address (e.g. 127.0.0.1:8765), not \"" + listen + "\"";
    return r;
  }
  if (!o.allowRemote && !isLoopbackLiteral(o.listenHost)) {
    r.error = "--listen " + listen +
              " is reachable from other machines; add --allow-remote if everyone who can reach it "
              "may see the runs";
    return r;
  }
  // True when exactly one of the two was given.
  if (o.tlsCert.empty() != o.tlsKey.empty()) {
    r.error = "--tls-cert and --tls-key go together";
    return r;
  }
  if (!o.tokenFile.empty() && o.operatorDir.empty()) {
    r.error = "--token-file is for --operator";
    return r;
  }
  // The token would cross the network in clear text.
  if (!o.operatorDir.empty() && o.tlsCert.empty() && !isLoopbackLiteral(o.listenHost)) {
    r.error = "--operator on --listen " + listen +
              " needs --tls-cert and --tls-key: the token must not cross the network in clear";
    return r;
  }
  // The network settings are resolved last, after every refusal.
  o.network = platform::resolveNetworkSettings(reading.host, reading.instance);
  r.options = std::move(o);
  return r;
}

}  // namespace status

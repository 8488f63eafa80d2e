// The command line of vrk-status.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/network_settings.h"
#include "status/board.h"
#include "status/connection_gate.h"

namespace status {

struct Options {
  platform::NetworkSettings network;
  std::string listenHost = "127.0.0.1";  // an IP literal
  int listenPort = 8765;                 // 0: any free port
  // Serving beyond the loopback interface must be asked for by name: the page
  // shows script text and output to whoever can reach the port.
  bool allowRemote = false;
  // Names a request's Host header may give besides loopback and the listen
  // address (--allow-host, repeatable): the names people reach the page by.
  std::vector<std::string> allowedHosts;
  BoardLimits limits;
  // Connections at once and how long a client may dawdle
  // (--max-connections, --client-timeout).
  ServeLimits serve;
  std::string name = "vrk-status";  // for `who`
  // The operator station (--operator DIR): empty when off.
  std::string operatorDir;
  std::string tokenFile;  // --token-file; empty: a random token
  // --tls-cert and --tls-key, given together; an operator station beyond
  // loopback needs them.
  std::string tlsCert, tlsKey;
};

struct ParsedOptions {
  std::optional<Options> options;  // nullopt: usage error (see error), help or version
  bool help = false;
  bool version = false;
  std::string error;
};

/// Reads `vrk-status [-host H[:P]] [-instance P:N] [--listen ADDR:PORT]
/// [--allow-remote] [--allow-host NAME]... [--keep-runs N] [--max-connections N]
/// [--client-timeout SECONDS] [--name NAME] [--operator DIR [--token-file
/// FILE]] [--tls-cert FILE --tls-key FILE]`. Long options take their
/// value as `--opt VALUE` or `--opt=VALUE`; -host and -instance (also --host,
/// --instance) are matched without regard to case. A listen address that is
/// not loopback without --allow-remote, an address that is not an IP
/// literal, numbers out of range, a missing value, a value given to
/// --allow-remote and an --allow-host that is not a host name or IP literal
/// (without port) are usage errors; so is any argument that is not an
/// option, --token-file without --operator, one of --tls-cert and
/// --tls-key without the other, and --operator on a listen address beyond
/// loopback without TLS. Parsed with the shared option layer (platform/options.h).
ParsedOptions parseOptions(int argc, char** argv);

/// Splits "ADDR:PORT" ("[v6]:PORT" for IPv6); false when it does not read.
bool splitListen(const std::string& value, std::string& host, int& port);

/// Whether `name` reads as a host name (letters, digits, '-' and '.', at
/// most 253 characters) or an IP literal (IPv6 with or without brackets).
bool isHostName(const std::string& name);

/// True for 127.0.0.0/8 and ::1.
bool isLoopbackLiteral(const std::string& host);

/// The text of --help: every option with its help line.
std::string usage();

/// The line of --version.
std::string version();

/// Writes a usage error the way every tool does ("vrk-status: ERROR" and a
/// hint on stderr) and returns its exit code, 2.
int reportUsageError(const std::string& error);

}  // namespace status

// Where a process finds the SIMRIG network and how it names things on it.
//
// Every process on the network (vrk, the model, the network tool) resolves the
// server, the instance and the credentials the same way, and builds subjects
// the same way; this unit is that one place. Credentials are only ever handed
// to nats.c: they are never printed or logged.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/protocol.h"

typedef struct __natsOptions natsOptions;

namespace platform {

// The process types and subjects live in protocol.h; the names stay
// reachable here, where every peer has always found them.
using protocol::addressSubject;
using protocol::isProcessType;
using protocol::kTypeModel;
using protocol::kTypeOperatorStation;
using protocol::kTypeStatusDisplay;
using protocol::kTypeVrk;
using protocol::logonSubject;
using protocol::typeSubject;

struct NetworkSettings {
  std::string url;       // nats://host:port
  std::string instance;  // subject segment that keeps instances apart
};

/// Resolves the server and the instance from the values of -host and
/// -instance as a command line gives them (nullopt: the option was not
/// given; an empty host counts as not given) and the environment
/// (SIMRIG_NATS_URL, SIMRIG_INSTANCE), with the defaults
/// nats://127.0.0.1:4222 and "0". Never fails: an instance that is empty or
/// holds subject separators or wildcards is made safe ('_' for each such
/// character, "0" for an empty one).
NetworkSettings resolveNetworkSettings(const std::optional<std::string>& host,
                                       const std::optional<std::string>& instance);

/// The same from an argument vector (options -host and -instance, any case,
/// value in the next argument; the last one given wins).
NetworkSettings resolveNetworkSettings(int argc, char* const* argv);

/// Turns a -host value into a URL: "H" -> nats://H:4222, "H:P" -> nats://H:P;
/// a value that already has a scheme is kept as it is.
std::string hostToUrl(const std::string& host);

/// `urls` (one URL or a comma-separated list) with every password hidden,
/// for showing: "nats://user:pw@h" -> "nats://user:***@h", and a token given
/// as the user alone, "nats://tok@h" -> "nats://***@h". Text without
/// user information is returned unchanged, byte for byte.
std::string maskUrlPasswords(const std::string& urls);

/// The instance named by a -instance value: the text after the first ":",
/// or the whole value when it has none.
std::string instanceFromOption(const std::string& value);

/// Applies credentials and TLS from the environment (SIMRIG_NATS_CREDS,
/// SIMRIG_NATS_TOKEN, SIMRIG_NATS_USER + SIMRIG_NATS_PASSWORD, SIMRIG_NATS_CA)
/// to `opts`, for the server or servers of `urls`. TLS is on when a CA is
/// given or when any server of `urls` is a tls:// one; it then holds for
/// every server of the list, so a server without TLS is refused before any
/// credential is sent. Without SIMRIG_NATS_CA the server's certificate is
/// checked against the system's CA store ($SSL_CERT_FILE, else
/// /etc/ssl/certs/ca-certificates.crt). Returns false when a setting is
/// present but nats.c rejects it (for example a creds file that cannot be
/// read, or a CA store that cannot be loaded); the caller then must not
/// connect, and reports that without repeating the secret.
bool applyCredentials(natsOptions* opts, const std::string& urls);

/// Sets the server or servers of `urls` on `opts`: one URL, or a
/// comma-separated list of the servers of one cluster (blanks around each
/// are ignored). nats.c reports a bad URL when connecting.
void applyServers(natsOptions* opts, const std::string& urls);

/// Whether any server of `urls` (one URL or a comma-separated list) has the
/// tls:// scheme, in any case.
bool wantsTls(const std::string& urls);

/// Whether `path` is a regular file of at most 64 KiB holding a user JWT and
/// a seed, as a creds file does. False for a directory, an empty or unreadable
/// file, or one without both parts; the content is never shown.
bool looksLikeCredsFile(const std::string& path);

/// A random positive non-zero 31-bit address for one process link;
/// never one of the process-type numbers.
std::int32_t randomAddress();

}  // namespace platform

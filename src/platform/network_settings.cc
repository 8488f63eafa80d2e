// Resolution of server, instance and credentials shared by every peer.
#include "platform/network_settings.h"

#include <nats/nats.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

#include "platform/bounded_file.h"

namespace platform {

namespace {

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v && *v) ? v : nullptr;
}

// The instance becomes one segment of every subject. Built by appending
// rather than by assigning literals: GCC 12 at -O3 warns falsely about
// overlapping copies (-Wrestrict) when a short literal is assigned to a
// string that may already hold text.
std::string chooseInstance(const std::optional<std::string>& option) {
  std::string name;
  if (option) {
    name = instanceFromOption(*option);
  } else if (const char* e = envOrNull("SIMRIG_INSTANCE")) {
    name.append(e);
  }
  // A subject segment may not be empty or hold separators or wildcards:
  // anything else would let one instance listen to another's traffic.
  auto bad = [](char c) {
    return c == '.' || c == '*' || c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
  };
  for (char& c : name) {
    if (bad(c)) c = '_';
  }
  if (name.empty()) name.push_back('0');
  return name;
}

}  // namespace

std::string hostToUrl(const std::string& host) {
  if (host.find("://") != std::string::npos) return host;
  // A bracketed IPv6 literal keeps its colons; otherwise one colon means a port.
  bool hasPort;
  if (!host.empty() && host[0] == '[') {
    hasPort = host.find("]:") != std::string::npos;
  } else {
    hasPort = host.find(':') != std::string::npos;
  }
  return "nats://" + host + (hasPort ? "" : ":4222");
}

std::string maskUrlPasswords(const std::string& urls) {
  std::string out;
  for (std::size_t start = 0; start <= urls.size();) {
    std::size_t comma = urls.find(',', start);
    if (comma == std::string::npos) comma = urls.size();
    std::string one = urls.substr(start, comma - start);
    const std::size_t scheme = one.find("://");
    const std::size_t from = scheme == std::string::npos ? 0 : scheme + 3;
    const std::size_t at = one.rfind('@');
    if (at != std::string::npos && at >= from) {
      // A password may hold ':' and '@' itself: the user ends at the first
      // ':', the host starts after the last '@'.
      const std::size_t colon = one.find(':', from);
      const std::size_t keep = (colon != std::string::npos && colon < at) ? colon + 1 : from;
      one = one.substr(0, keep) + "***" + one.substr(at);
    }
    out += one;
    if (comma < urls.size()) out += ',';
    start = comma + 1;
  }
  return out;
}

std::string instanceFromOption(const std::string& value) {
  auto colon = value.find(':');
  return colon == std::string::npos ? value : value.substr(colon + 1);
}

NetworkSettings resolveNetworkSettings(const std::optional<std::string>& host,
                                       const std::optional<std::string>& instance) {
  NetworkSettings s;
  if (host && !host->empty()) {
    s.url = hostToUrl(*host);
  } else if (const char* u = envOrNull("SIMRIG_NATS_URL")) {
    s.url = u;
  } else {
    s.url = "nats://127.0.0.1:4222";
  }
  s.instance = chooseInstance(instance);
  return s;
}

NetworkSettings resolveNetworkSettings(int argc, char* const* argv) {
  std::optional<std::string> host, instance;
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcasecmp(argv[i], "-host") == 0) host = argv[i + 1];
    if (strcasecmp(argv[i], "-instance") == 0) instance = argv[i + 1];
  }
  return resolveNetworkSettings(host, instance);
}

namespace {

// The servers of a comma-separated list, blanks around each removed.
std::vector<std::string> serverList(const std::string& urls) {
  std::vector<std::string> list;
  for (std::size_t from = 0; from <= urls.size();) {
    std::size_t comma = urls.find(',', from);
    if (comma == std::string::npos) comma = urls.size();
    std::string one = urls.substr(from, comma - from);
    while (!one.empty() && one.front() == ' ') one.erase(one.begin());
    while (!one.empty() && one.back() == ' ') one.pop_back();
    if (!one.empty()) list.push_back(one);
    from = comma + 1;
  }
  return list;
}

// The trust store when no CA of our own is given: OpenSSL's usual override,
// else the one Debian keeps up to date.
const char* systemCaFile() {
  if (const char* file = envOrNull("SSL_CERT_FILE")) return file;
  return "/etc/ssl/certs/ca-certificates.crt";
}

}  // namespace

void applyServers(natsOptions* opts, const std::string& urls) {
  if (urls.find(',') == std::string::npos) {
    natsOptions_SetURL(opts, urls.c_str());
    return;
  }
  std::vector<std::string> list = serverList(urls);
  std::vector<const char*> servers;
  for (const auto& u : list) servers.push_back(u.c_str());
  natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
}

bool wantsTls(const std::string& urls) {
  for (const std::string& one : serverList(urls)) {
    if (one.size() >= 6 && strncasecmp(one.c_str(), "tls://", 6) == 0) return true;
  }
  return false;
}

bool looksLikeCredsFile(const std::string& path) {
  // A creds file is a JWT and a seed of some hundred bytes; anything much
  // larger is not one, and is not read whole. The type and size are those of
  // the opened file, so a FIFO cannot block and a swapped file cannot slip in.
  const BoundedFile file = readBoundedFile(path, kMaxCredsBytes, "creds file");
  if (!file.ok() || file.text.empty()) return false;
  const std::string& text = file.text;
  return text.find("-----BEGIN NATS USER JWT-----") != std::string::npos &&
         text.find("NKEY SEED-----") != std::string::npos;
}

bool applyCredentials(natsOptions* opts, const std::string& urls) {
  bool ok = true;
  if (const char* creds = envOrNull("SIMRIG_NATS_CREDS")) {
    // nats.c reads the file only while connecting, then reports a bare
    // "Error", or quietly connects without any identity when the file has
    // no JWT in it (a directory, an empty file) and the server lets anyone
    // in. Checking it here keeps a peer from going on as nobody and lets the
    // caller say which setting is wrong.
    ok &= looksLikeCredsFile(creds);
    ok &= natsOptions_SetUserCredentialsFromFiles(opts, creds, nullptr) == NATS_OK;
  }
  if (const char* token = envOrNull("SIMRIG_NATS_TOKEN")) {
    ok &= natsOptions_SetToken(opts, token) == NATS_OK;
  }
  const char* user = envOrNull("SIMRIG_NATS_USER");
  const char* password = envOrNull("SIMRIG_NATS_PASSWORD");
  if (user) {
    ok &= natsOptions_SetUserInfo(opts, user, password ? password : "") == NATS_OK;
  }
  // nats.c itself takes a tls:// URL as a plain one and sends the CONNECT,
  // credentials and all, to whatever answers. Secure mode makes it refuse a
  // server that does not offer TLS before anything is sent, and check the
  // certificate (and the host name of the URL) it is offered. nats.c trusts
  // no CA by default, so without one of our own the system's store is used.
  const char* ca = envOrNull("SIMRIG_NATS_CA");
  if (ca != nullptr || wantsTls(urls)) {
    ok &= natsOptions_SetSecure(opts, true) == NATS_OK;
    ok &=
        natsOptions_LoadCATrustedCertificates(opts, ca != nullptr ? ca : systemCaFile()) == NATS_OK;
  }
  return ok;
}

std::int32_t randomAddress() {
  std::random_device rd;
  std::uniform_int_distribution<std::int32_t> d(1, 0x7fffffff);
  // An address equal to a process-type number would be ambiguous as a
  // destination, so those few values are never handed out.
  for (;;) {
    std::int32_t a = d(rd);
    if (!isProcessType(a)) return a;
  }
}

}  // namespace platform

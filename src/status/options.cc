#include "status/options.h"

#include <gio/gio.h>
#include <strings.h>

#include <cctype>
#include <cstdlib>

namespace status {

bool splitListen(const std::string& value, std::string& host, int& port) {
  std::string h, p;
  if (!value.empty() && value[0] == '[') {
    auto close = value.find(']');
    if (close == std::string::npos || close + 1 >= value.size() || value[close + 1] != ':')
      return false;
    h = value.substr(1, close - 1);
    p = value.substr(close + 2);
  } else {
    auto colon = value.rfind(':');
    if (colon == std::string::npos || value.find(':') != colon) return false;
    h = value.substr(0, colon);
    p = value.substr(colon + 1);
  }
  if (h.empty() || p.empty() || p.size() > 5 ||
      p.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  int n = std::atoi(p.c_str());
  if (n > 65535) return false;
  GInetAddress* addr = g_inet_address_new_from_string(h.c_str());
  if (!addr) return false;
  g_object_unref(addr);
  host = h;
  port = n;
  return true;
}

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

std::string usage() {
  return "usage: vrk-status [-host H[:P]] [-instance P:N] [--listen ADDR:PORT] [--allow-remote]\n"
         "                  [--allow-host NAME]... [--keep-runs N] [--max-connections N]\n"
         "                  [--client-timeout SECONDS] [--name NAME]\n"
         "\n"
         "A status display for vrk runs, shown in a browser at http://ADDR:PORT/.\n"
         "A long option takes its value as --opt VALUE or --opt=VALUE.\n"
         "  -host H[:P]         NATS server (port 4222 when none); else $SIMRIG_NATS_URL,\n"
         "                      else nats://127.0.0.1:4222\n"
         "  -instance P:N       simulator instance N; else $SIMRIG_INSTANCE, else 0\n"
         "  --listen ADDR:PORT  where to serve the page (default 127.0.0.1:8765; port 0: any\n"
         "                      free port, printed at start)\n"
         "  --allow-remote      allow a listen address beyond loopback: everyone who reaches\n"
         "                      the port sees the scripts, their output and model values,\n"
         "                      without a password\n"
         "  --allow-host NAME   a name (or address) the page may be opened by, besides\n"
         "                      loopback and the listen address; repeatable\n"
         "  --keep-runs N       runs kept for the page, 1 to 100 (default 5)\n"
         "  --max-connections N connections served at once, 1 to 10000 (default 64); more\n"
         "                      wait until one closes\n"
         "  --client-timeout SECONDS\n"
         "                      time a client has to send its request, and may take nothing\n"
         "                      of what it is sent, 1 to 3600 (default 10)\n"
         "  --name NAME         the name `pmxctl who` shows (default vrk-status)\n";
}

ParsedOptions parseOptions(int argc, char** argv) {
  ParsedOptions r;
  Options o;
  std::optional<std::string> host, instance;
  std::string listen = "127.0.0.1:8765";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    std::string value;
    bool hasInline = false;
    if (a.rfind("--", 0) == 0 && a.find('=') != std::string::npos) {
      value = a.substr(a.find('=') + 1);
      a = a.substr(0, a.find('='));
      hasInline = true;
    }
    auto next = [&](std::string& out) {
      if (hasInline) {
        out = value;
        return true;
      }
      if (i + 1 >= argc) {
        r.error = "option " + a + " needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    if (a == "-h" || a == "--help") {
      r.help = true;
      return r;
    } else if (strcasecmp(a.c_str(), "-host") == 0 || strcasecmp(a.c_str(), "--host") == 0) {
      std::string v;
      if (!next(v)) return r;
      host = v;
    } else if (strcasecmp(a.c_str(), "-instance") == 0 ||
               strcasecmp(a.c_str(), "--instance") == 0) {
      std::string v;
      if (!next(v)) return r;
      instance = v;
    } else if (a == "--listen") {
      if (!next(listen)) return r;
    } else if (a == "--allow-remote") {
      // "--allow-remote=no" must not quietly open the page to the network.
      if (hasInline) {
        r.error = "--allow-remote takes no value";
        return r;
      }
      o.allowRemote = true;
    } else if (a == "--allow-host") {
      std::string v;
      if (!next(v)) return r;
      if (!isHostName(v)) {
        r.error = "--allow-host takes a host name or IP address without port, not \"" + v + "\"";
        return r;
      }
      o.allowedHosts.push_back(v);
    } else if (a == "--keep-runs") {
      std::string v;
      if (!next(v)) return r;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 1 || n > 100) {
        r.error = "--keep-runs takes a number from 1 to 100, not \"" + v + "\"";
        return r;
      }
      o.limits.keepRuns = static_cast<std::size_t>(n);
    } else if (a == "--max-connections" || a == "--client-timeout") {
      const bool cap = a == "--max-connections";
      const long most = cap ? 10000 : 3600;
      std::string v;
      if (!next(v)) return r;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end || n < 1 || n > most) {
        r.error = a + " takes a number from 1 to " + std::to_string(most) + ", not \"" + v + "\"";
        return r;
      }
      if (cap) {
        o.serve.maxConnections = static_cast<std::size_t>(n);
      } else {
        o.serve.clientTimeoutSeconds = static_cast<int>(n);
      }
    } else if (a == "--name") {
      if (!next(o.name)) return r;
    } else {
      r.error = "unknown argument \"" + a + "\"";
      return r;
    }
  }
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
  o.network = platform::resolveNetworkSettings(host, instance);
  r.options = std::move(o);
  return r;
}

}  // namespace status

// The operator station's HTTP API, under /api/ (JSON):
//
// POST /api/login           {"token": T}: sets the page's cookie; 204, or 401
// POST /api/logout          clears it; 204
// GET  /api/scripts         {"scripts": ["a.vrk", "sub/b.vrf", ...]}
// POST /api/check           {"script": S}: vrk-check's findings and the listing
// POST /api/runs            {"script": S[, "mid": TAG]}: 201 {"run": ID}
// GET  /api/runs            {"runs": [...]}
// GET  /api/runs/ID         {"state", "exitCode", "reason", "station", "output", ...}
// POST /api/runs/ID/stop    202
//
// Every request but login carries the token (Authorization: Bearer T) or
// the cookie login set; else 401. A POST whose Origin is not the page's
// own is 403, and so is a POST that relies on the cookie without an Origin
// (a browser always sends one). A refusal is {"error": "one line"}.
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "status/operator_runs.h"
#include "status/operator_scripts.h"
#include "status/operator_token.h"

namespace status {

/// The largest request body the API reads.
constexpr long long kMaxApiBody = 64 << 10;

/// The cookie that holds the page's login.
inline constexpr const char* kOperatorCookie = "vrk_operator";

class OperatorApi {
 public:
  /// All three must outlive the API. `checker`: the vrk-check program.
  /// `tls`: the page is served over https (the cookie is then Secure).
  OperatorApi(OperatorStation& station, const ScriptDirectory& scripts, const OperatorToken& token,
              std::string checker, bool tls);

  /// Answers a request to `path` (under /api/) whose body has been read.
  /// May pause the message and answer later (a check runs vrk-check).
  void serve(SoupServerMessage* msg, const std::string& path);

 private:
  bool authorized(SoupServerMessage* msg) const;
  void check(SoupServerMessage* msg, const std::string& path, const std::string& name);

  OperatorStation& station_;
  const ScriptDirectory& scripts_;
  const OperatorToken& token_;
  std::string checker_;
  bool tls_;
};

/// Whether a POST's Origin may act: the page's own, scheme://HOST of its
/// Host header; an absent one only when the request does not rely on a
/// cookie.
bool postOriginAllowed(const std::string& origin, const std::string& host, bool tls, bool byCookie);

}  // namespace status

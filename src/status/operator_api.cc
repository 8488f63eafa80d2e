/*
 * Routes HTTP requests under /api/ for the operator station. serve checks a POST's Origin first,
 * handles login and logout without a token, and then requires the bearer token or login cookie
 * before it dispatches to script listing, script checks, and starting, listing, reading and
 * stopping runs. Script names from request bodies go through ScriptDirectory::resolve before
 * anything runs, and runs are handed to OperatorStation, whose status and error text are passed
 * back. A check is the one asynchronous path: it starts the checker program, pauses the libsoup
 * message and answers from the subprocess completion callback. JSON replies go through answer, and
 * refusals go through refuse as {"error": text}.
 */
#include "status/operator_api.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "platform/text.h"

namespace status {

namespace {

using nlohmann::json;

// The largest script a check reads and shows.
constexpr long long kMaxCheckedScript = 2 << 20;
// Seconds the checker may run before the timer set in check force-exits it.
constexpr int kCheckSeconds = 10;

// An absent header comes back as the empty string, so callers treat missing and empty headers
// alike.
std::string header(SoupServerMessage* msg, const char* name) {
  const char* v = soup_message_headers_get_one(soup_server_message_get_request_headers(msg), name);
  return v ? v : "";
}

// The replace handler turns invalid UTF-8 in any string (checker output, script text, file names)
// into U+FFFD instead of throwing from dump. The body is copied because text is a local.
void answer(SoupServerMessage* msg, int status, const json& body) {
  std::string text = body.dump(-1, ' ', false, json::error_handler_t::replace);
  soup_server_message_set_status(msg, static_cast<guint>(status), nullptr);
  soup_server_message_set_response(msg, "application/json", SOUP_MEMORY_COPY, text.data(),
                                   text.size());
}

void refuse(SoupServerMessage* msg, int status, const std::string& why) {
  answer(msg, status, json{{"error", why}});
}

// The request's body as a JSON object; nullopt (answered) when it is not.
std::optional<json> bodyObject(SoupServerMessage* msg) {
  SoupMessageBody* body = soup_server_message_get_request_body(msg);
  GBytes* bytes = soup_message_body_flatten(body);
  gsize n = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &n));
  // A body over kMaxApiBody is not parsed at all: the default json() is null, so it falls into the
  // 400 below. parse with exceptions off yields a discarded value on bad JSON instead of throwing.
  json j =
      n > static_cast<gsize>(kMaxApiBody) ? json() : json::parse(data, data + n, nullptr, false);
  // The flattened bytes can be released here because j holds its own copy of everything it parsed.
  g_bytes_unref(bytes);
  if (j.is_discarded() || !j.is_object()) {
    refuse(msg, 400, "the body must be a JSON object");
    return std::nullopt;
  }
  return j;
}

// A sender tag: one to three letters or digits.
bool isMid(const std::string& mid) {
  if (mid.empty() || mid.size() > 3) return false;
  for (char c : mid) {
    // Cast to unsigned char because isalnum on a negative char value is undefined.
    if (!std::isalnum(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// A run's id in /api/runs/ID[/stop]; 0 when it is not a number in range.
int runIdOf(const std::string& text) {
  // At most nine digits keeps atoi within int (999999999 < 2^31-1). "12" gives 12; "", "-1", "1a"
  // and "0" give 0, which the caller treats as no such run.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
    return 0;
  return std::atoi(text.c_str());
}

}  // namespace

bool postOriginAllowed(const std::string& origin, const std::string& host, bool tls,
                       bool byCookie) {
  if (origin.empty()) return !byCookie;
  return !host.empty() && platform::asciiLower(origin) ==
                              (tls ? "https://" : "http://") + platform::asciiLower(host);
}

OperatorApi::OperatorApi(OperatorStation& station, const ScriptDirectory& scripts,
                         const OperatorToken& token, std::string checker, bool tls)
    : station_(station),
      scripts_(scripts),
      token_(token),
      checker_(std::move(checker)),
      tls_(tls) {}

// A present bearer token alone decides: a wrong bearer is refused even if a valid cookie also
// came. The cookie is consulted only when no bearer is given.
bool OperatorApi::authorized(SoupServerMessage* msg) const {
  const std::string bearer = bearerToken(header(msg, "Authorization"));
  if (!bearer.empty()) return token_.matches(bearer);
  const std::string cookie = cookieOf(header(msg, "Cookie"), kOperatorCookie);
  return !cookie.empty() && token_.matchesCookie(cookie);
}

void OperatorApi::serve(SoupServerMessage* msg, const std::string& path) {
  const std::string method = soup_server_message_get_method(msg);
  const bool post = method == "POST";
  if (post) {
    // A request that would be let in by the cookie alone is what another
    // site could make a browser send.
    const bool byCookie = bearerToken(header(msg, "Authorization")).empty() &&
                          !cookieOf(header(msg, "Cookie"), kOperatorCookie).empty();
    // This runs before the login branch, so a login POST from a foreign Origin is refused as well.
    if (!postOriginAllowed(header(msg, "Origin"), header(msg, "Host"), tls_, byCookie)) {
      return refuse(msg, 403, "origin not allowed");
    }
  }
  // Login and logout are handled before authorized, so neither needs a token or cookie. Logout
  // needs none to clear the cookie.
  if (path == "/api/login" || path == "/api/logout") {
    if (!post) return refuse(msg, 405, "only POST");
    std::string cookie = std::string(kOperatorCookie) + "=";
    if (path == "/api/login") {
      auto body = bodyObject(msg);
      if (!body) return;
      auto it = body->find("token");
      // A missing, non-string or wrong "token" field all give the same 401.
      if (it == body->end() || !it->is_string() || !token_.matches(it->get<std::string>())) {
        return refuse(msg, 401, "wrong token");
      }
      // The cookie carries token_.cookieValue(), not the string just checked.
      cookie += token_.cookieValue();
    } else {
      // An empty value with Max-Age=0 tells the browser to drop the cookie.
      cookie += "; Max-Age=0";
    }
    // Not readable by the page's scripts, never sent by another site's
    // requests, only over TLS when the page is served over it.
    cookie += "; Path=/api/; HttpOnly; SameSite=Strict";
    if (tls_) cookie += "; Secure";
    soup_message_headers_append(soup_server_message_get_response_headers(msg), "Set-Cookie",
                                cookie.c_str());
    // 204 sends no body, so no JSON is set.
    soup_server_message_set_status(msg, SOUP_STATUS_NO_CONTENT, nullptr);
    return;
  }
  // Every route below needs authorization; the challenge header names the Bearer scheme.
  if (!authorized(msg)) {
    soup_message_headers_replace(soup_server_message_get_response_headers(msg), "WWW-Authenticate",
                                 "Bearer");
    return refuse(msg, 401, "token required");
  }
  if (path == "/api/scripts") {
    if (post) return refuse(msg, 405, "only GET");
    json list = scripts_.list();
    return answer(msg, 200, json{{"scripts", list}});
  }
  if (path == "/api/check" || path == "/api/runs") {
    // GET /api/runs answers before any body is read; only the POST forms of these two paths parse
    // a body.
    if (path == "/api/runs" && !post) return answer(msg, 200, json{{"runs", station_.runsJson()}});
    if (!post) return refuse(msg, 405, "only POST");
    auto body = bodyObject(msg);
    if (!body) return;
    auto it = body->find("script");
    if (it == body->end() || !it->is_string()) return refuse(msg, 400, "no script named");
    const std::string name = it->get<std::string>();
    std::string real;
    // Each verdict other than kFound ends the request with its own status. Only kFound goes on,
    // with real holding the resolved path while name stays as the client sent it.
    switch (scripts_.resolve(name, real)) {
      case ScriptVerdict::kOutside:
        return refuse(msg, 400, "not a script inside the scripts' directory");
      case ScriptVerdict::kMissing:
        return refuse(msg, 404, "no such script");
      case ScriptVerdict::kNotScript:
        return refuse(msg, 400, "not a .vrk or .vrf file");
      case ScriptVerdict::kFound:
        break;
    }
    // The checker gets the resolved path, while the reply shows the client's name.
    if (path == "/api/check") return check(msg, real, name);
    // Without a "mid" field the run is tagged OPS; a present one must be a string that passes
    // isMid.
    std::string mid = "OPS";
    if (auto m = body->find("mid"); m != body->end()) {
      if (!m->is_string() || !isMid(m->get<std::string>())) {
        return refuse(msg, 400, "mid takes one to three letters or digits");
      }
      mid = m->get<std::string>();
    }
    StationAnswer a = station_.startRun(name, real, mid);
    // The station's own status and error text are passed through unchanged for anything but 201.
    if (a.status != 201) return refuse(msg, a.status, a.error);
    return answer(msg, 201, json{{"run", a.run}});
  }
  const std::string prefix = "/api/runs/";
  if (path.compare(0, prefix.size(), prefix) == 0) {
    std::string rest = path.substr(prefix.size());
    // The size check needs at least one character before "/stop". Example: "/api/runs/12/stop"
    // gives rest "12/stop", stop true, rest "12", id 12. "/api/runs//stop" leaves rest "", id 0,
    // 404.
    const bool stop = rest.size() > 5 && rest.compare(rest.size() - 5, 5, "/stop") == 0;
    if (stop) rest.erase(rest.size() - 5);
    const int id = runIdOf(rest);
    if (id == 0) return refuse(msg, 404, "no such run");
    if (stop) {
      if (!post) return refuse(msg, 405, "only POST");
      StationAnswer a = station_.stopRun(id);
      if (a.status != 202) return refuse(msg, a.status, a.error);
      return answer(msg, 202, json{{"run", id}});
    }
    if (post) return refuse(msg, 405, "only GET");
    // A null from runJson means the station holds no run with this id.
    json run = station_.runJson(id);
    if (run.is_null()) return refuse(msg, 404, "no such run");
    return answer(msg, 200, run);
  }
  refuse(msg, 404, "not found");
}

namespace {

// State shared by the timeout and completion callbacks. It is allocated in check and deleted only
// by the completion callback.
struct CheckCall {
  SoupServerMessage* msg;
  std::string name;
  std::vector<std::string> listing;
  // Zero means no timeout source is pending, either not yet set or already fired.
  guint timer = 0;
  GSubprocess* proc = nullptr;
};

// Splits on '\n' and drops one trailing '\r' per line. A final newline adds no empty line, and
// empty text gives no lines.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

}  // namespace

void OperatorApi::check(SoupServerMessage* msg, const std::string& path, const std::string& name) {
  struct stat st {};
  // A failed stat also ends in this 413.
  if (::stat(path.c_str(), &st) != 0 || st.st_size > kMaxCheckedScript) {
    return refuse(msg, 413, "the script is larger than 2 MiB");
  }
  std::ifstream in(path, std::ios::binary);
  // The whole file is read so the reply can carry the listing that diagnostics' line numbers refer
  // to.
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The checker is run from an argument vector with no shell, so characters in the path are not
  // interpreted.
  const char* argv[] = {checker_.c_str(), "--format", "json", path.c_str(), nullptr};
  GError* err = nullptr;
  GSubprocess* proc =
      g_subprocess_newv(argv,
                        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                      G_SUBPROCESS_FLAGS_STDERR_SILENCE),
                        &err);
  // On a failed start, err's message (or "?") goes into the 500 text, and err is freed before
  // refusing.
  if (!proc) {
    std::string why = std::string("cannot start ") + checker_ + ": " + (err ? err->message : "?");
    if (err) g_error_free(err);
    return refuse(msg, 500, why);
  }
  auto* call = new CheckCall{msg, name, linesOf(text)};
  call->proc = proc;
  // The extra ref and the pause keep the message alive and unanswered after serve returns; the
  // completion callback undoes both.
  g_object_ref(msg);
  soup_server_message_pause(msg);
  // A checker that hangs is ended; its answer then says so.
  call->timer = g_timeout_add_seconds(
      kCheckSeconds,
      [](gpointer p) -> gboolean {
        auto* c = static_cast<CheckCall*>(p);
        // Cleared so the completion callback does not remove a source that returning
        // G_SOURCE_REMOVE has already removed.
        c->timer = 0;
        g_subprocess_force_exit(c->proc);
        return G_SOURCE_REMOVE;
      },
      call);
  g_subprocess_communicate_utf8_async(
      proc, nullptr, nullptr,
      [](GObject* src, GAsyncResult* res, gpointer p) {
        auto* c = static_cast<CheckCall*>(p);
        char* out = nullptr;
        GError* e = nullptr;
        g_subprocess_communicate_utf8_finish(G_SUBPROCESS(src), res, &out, nullptr, &e);
        // A checker that finished in time still has its timeout pending, which is cancelled here
        // so it cannot fire on the freed call.
        if (c->timer) g_source_remove(c->timer);
        json diagnostics = json::array();
        // Each stdout line is parsed as its own JSON value, and non-objects such as blank or stray
        // lines are skipped.
        for (const std::string& line : linesOf(out ? out : "")) {
          json d = json::parse(line, nullptr, false);
          if (!d.is_object()) continue;
          d["file"] = c->name;  // the name the page knows, not where the directory is
          diagnostics.push_back(std::move(d));
        }
        g_free(out);
        if (e) g_error_free(e);
        // A checker ended by force_exit did not exit normally, so exitCode is null and the error
        // field is added.
        const bool exited = g_subprocess_get_if_exited(G_SUBPROCESS(src));
        json body{{"script", c->name},
                  {"exitCode",
                   exited ? json(g_subprocess_get_exit_status(G_SUBPROCESS(src))) : json(nullptr)},
                  {"diagnostics", std::move(diagnostics)},
                  {"listing", c->listing}};
        if (!exited) body["error"] = "the check did not finish in time";
        // The body is set before unpausing, so libsoup sends it when the message resumes. The
        // message ref is dropped only after that.
        answer(c->msg, 200, body);
        soup_server_message_unpause(c->msg);
        g_object_unref(c->msg);
        g_object_unref(c->proc);
        delete c;
      },
      call);
}

}  // namespace status

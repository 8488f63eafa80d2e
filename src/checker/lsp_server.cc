#include "checker/lsp_server.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <vector>

#include "platform/wire.h"
#include "tools/schedule_converter.h"

namespace checker {

namespace {

using nlohmann::json;

// Larger bodies are not scripts: refused rather than allocated.
constexpr std::size_t kMaxBody = 64u << 20;
// A header is a short line, and a message has two kinds of them; more or
// longer ones are not a client talking the protocol (an endless line would
// otherwise be gathered in memory for ever).
constexpr std::size_t kMaxHeaderLine = 8u << 10;
constexpr int kMaxHeaderLines = 32;

enum class LineRead { kLine, kEnd, kTooLong };

// One line without its '\n', read only up to kMaxHeaderLine bytes.
LineRead readHeaderLine(std::istream& in, std::string& line) {
  line.clear();
  std::streambuf* buf = in.rdbuf();
  for (;;) {
    const int c = buf->sbumpc();
    if (c == std::char_traits<char>::eof()) {
      in.setstate(std::ios::eofbit);
      return line.empty() ? LineRead::kEnd : LineRead::kLine;
    }
    if (c == '\n') return LineRead::kLine;
    if (line.size() == kMaxHeaderLine) return LineRead::kTooLong;
    line += static_cast<char>(c);
  }
}

// Deeper than any message of the protocol. A body of nothing but "[" would
// otherwise become as many nested values, some 70 bytes each.
constexpr int kMaxDepth = 64;

// Whether arrays and objects nest deeper than kMaxDepth, brackets inside
// strings left out. One pass, nothing kept.
bool nestedTooDeep(std::string_view body) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// JSON-RPC error codes.
constexpr int kParseError = -32700;
constexpr int kInvalidRequest = -32600;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;

void send(std::ostream& out, const json& message) {
  // Script text may hold bytes that are not UTF-8; they must not end the
  // session.
  const std::string body = message.dump(-1, ' ', false, json::error_handler_t::replace);
  out << "Content-Length: " << body.size() << "\r\n\r\n" << body;
  out.flush();
}

void reply(std::ostream& out, const json& id, json result) {
  send(out, {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}});
}

void replyError(std::ostream& out, const json& id, int code, const std::string& message) {
  send(out, {{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}});
}

// Reads one framed body; false at the end of input (`error` empty) or on
// framing that cannot be read (`error` says what).
bool readMessage(std::istream& in, std::string& body, std::string& error) {
  std::size_t length = 0;
  bool haveLength = false;
  std::string line;
  bool any = false;
  int lines = 0;
  for (;;) {
    const LineRead got = readHeaderLine(in, line);
    if (got == LineRead::kEnd) break;
    if (got == LineRead::kTooLong) {
      error = "a header line longer than 8 KiB";
      return false;
    }
    any = true;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) {
      if (!haveLength) {
        error = "a message without Content-Length";
        return false;
      }
      if (length > kMaxBody) {
        error = "a message of " + std::to_string(length) + " bytes, more than the 64 MiB taken";
        return false;
      }
      body.assign(length, '\0');
      if (length > 0 && !in.read(body.data(), static_cast<std::streamsize>(length))) {
        error = "the input ended inside a message";
        return false;
      }
      return true;
    }
    if (++lines > kMaxHeaderLines) {
      error = "a message with more than 32 header lines";
      return false;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) {
      error = "a header line without ':'";
      return false;
    }
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-length") {
      std::string v = line.substr(colon + 1);
      const auto first = v.find_first_not_of(' ');
      v = first == std::string::npos ? "" : v.substr(first);
      char* end = nullptr;
      const unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0])) ||
          (*end != '\0' && *end != ' ')) {
        error = "a Content-Length that is not a number";
        return false;
      }
      length = static_cast<std::size_t>(n);
      haveLength = true;
    }
  }
  if (any) error = "the input ended inside a message header";
  return false;
}

int lspSeverity(Severity s) {
  switch (s) {
    case Severity::kError: return 1;
    case Severity::kWarning: return 2;
    case Severity::kNote: return 3;
  }
  return 3;
}

// One step of the UTF-16 count over `line` from byte `i`: the bytes of one
// well-formed UTF-8 character (a lone or cut-off byte counts as one unit),
// adding its units to `units`.
std::size_t utf16Step(std::string_view line, std::size_t i, int& units) {
  const unsigned char c = static_cast<unsigned char>(line[i]);
  std::size_t len = c < 0x80           ? 1
                    : (c >> 5) == 0x6  ? 2
                    : (c >> 4) == 0xE  ? 3
                    : (c >> 3) == 0x1E ? 4
                                       : 0;
  bool whole = len > 0 && i + len <= line.size();
  for (std::size_t k = 1; whole && k < len; ++k) {
    whole = (static_cast<unsigned char>(line[i + k]) & 0xC0) == 0x80;
  }
  if (!whole) {
    ++units;
    return 1;
  }
  units += len == 4 ? 2 : 1;
  return len;
}

// The positions of a document's findings. Every line and every UTF-16
// column is found in one pass over the text: looking each up from the start
// took seconds per change for a document with tens of thousands of findings.
class Positions {
 public:
  explicit Positions(std::string_view text) : text_(text) {}

  /// Asks for line `line` (1-based); lines are read by `locate`.
  void wantLine(int line) { lines_.push_back({line, {}}); }

  /// Finds the text of every line asked for, in one pass.
  void locate() {
    std::sort(lines_.begin(), lines_.end(),
              [](const Line& a, const Line& b) { return a.number < b.number; });
    lines_.erase(std::unique(lines_.begin(), lines_.end(),
                             [](const Line& a, const Line& b) { return a.number == b.number; }),
                 lines_.end());
    std::size_t start = 0;
    int number = 1;
    bool past = false;  // the text has fewer lines
    for (Line& l : lines_) {
      while (!past && number < l.number) {
        const auto nl = text_.find('\n', start);
        if (nl == std::string_view::npos) {
          past = true;
          break;
        }
        start = nl + 1;
        ++number;
      }
      if (past) break;
      const auto nl = text_.find('\n', start);
      l.text =
          text_.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    }
  }

  /// The text of a line asked for (empty beyond the end of the text).
  std::string_view line(int number) const {
    auto it = std::lower_bound(lines_.begin(), lines_.end(), number,
                               [](const Line& l, int n) { return l.number < n; });
    return it != lines_.end() && it->number == number ? it->text : std::string_view{};
  }

  /// Asks for the UTF-16 column of a 1-based byte column; answers the slot
  /// that `column` reads after `count`.
  std::size_t wantColumn(int line, int byteColumn) {
    const std::size_t end =
        std::min<std::size_t>(this->line(line).size(), byteColumn > 1 ? byteColumn - 1 : 0);
    columns_.push_back({line, end, columns_.size()});
    return columns_.size() - 1;
  }

  /// Counts every column asked for, each line walked once.
  void count() {
    answers_.assign(columns_.size(), 0);
    std::sort(columns_.begin(), columns_.end(), [](const Column& a, const Column& b) {
      return a.line != b.line ? a.line < b.line : a.end < b.end;
    });
    int lineNumber = -1;
    std::string_view text;
    std::size_t i = 0;
    int units = 0;
    for (const Column& c : columns_) {
      if (c.line != lineNumber) {
        lineNumber = c.line;
        text = line(c.line);
        i = 0;
        units = 0;
      }
      while (i < c.end) i += utf16Step(text, i, units);
      answers_[c.slot] = units;
    }
  }

  int column(std::size_t slot) const { return answers_[slot]; }

 private:
  struct Line {
    int number;
    std::string_view text;
  };
  struct Column {
    int line;
    std::size_t end;  // bytes of the line before the column
    std::size_t slot;
  };
  std::string_view text_;
  std::vector<Line> lines_;
  std::vector<Column> columns_;
  std::vector<int> answers_;
};

}  // namespace

std::string uriToPath(std::string_view uri) {
  constexpr std::string_view kFile = "file://";
  if (!uri.starts_with(kFile)) return std::string(uri);
  std::string_view rest = uri.substr(kFile.size());
  // file://host/path: the host part is not part of the path.
  if (!rest.starts_with("/")) {
    const auto slash = rest.find('/');
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
  }
  std::string out;
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size() &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += rest[i];
    }
  }
  return out;
}

int utf16Column(std::string_view line, int byteColumn) {
  const std::size_t end = std::min<std::size_t>(line.size(), byteColumn > 1 ? byteColumn - 1 : 0);
  int units = 0;
  for (std::size_t i = 0; i < end;) i += utf16Step(line, i, units);
  return units;
}

int LspServer::serve(std::istream& in, std::ostream& out, std::ostream& log) {
  std::string body, error;
  while (!exit_) {
    if (!readMessage(in, body, error)) {
      if (!error.empty()) log << "vrk-check: --lsp: " << error << "\n";
      return 1;
    }
    handle(body, out);
  }
  return shutdown_ ? 0 : 1;
}

void LspServer::handle(std::string& body, std::ostream& out) {
  if (nestedTooDeep(body)) {
    replyError(out, nullptr, kInvalidRequest,
               "the message is nested more than " + std::to_string(kMaxDepth) + " levels deep");
    return;
  }
  json msg = json::parse(body, nullptr, false);
  std::string().swap(body);  // the text is in `msg` now: one copy of a large document
  try {
    dispatch(msg, out);
  } catch (const json::exception&) {
    // A field of the wrong type: the request is refused, the session goes on.
    if (msg.is_object() && msg.contains("id")) {
      replyError(out, msg["id"], kInvalidParams, "a field of the message has the wrong type");
    }
  }
}

void LspServer::dispatch(nlohmann::json& msg, std::ostream& out) {
  if (msg.is_discarded() || !msg.is_object()) {
    replyError(out, nullptr, msg.is_discarded() ? kParseError : kInvalidRequest,
               msg.is_discarded() ? "the message is not JSON" : "the message is not a JSON object");
    return;
  }
  const bool isRequest = msg.contains("id");
  const json id = isRequest ? msg["id"] : json();
  const std::string method =
      msg.contains("method") && msg["method"].is_string() ? msg["method"].get<std::string>() : "";
  // The parts of the message are used where they are: a document's text is
  // moved into documents_, never copied.
  json none = json::object(), noDocument = json::object();
  json& params = msg.contains("params") && msg["params"].is_object() ? msg["params"] : none;
  auto textDocument = [&]() -> json& {
    return params.contains("textDocument") && params["textDocument"].is_object()
               ? params["textDocument"]
               : noDocument;
  };

  if (shutdown_ && method != "exit") {
    if (isRequest) replyError(out, id, kInvalidRequest, "the server is shutting down");
    return;
  }
  if (method == "initialize") {
    reply(out, id,
          {{"capabilities", {{"textDocumentSync", {{"openClose", true}, {"change", 1}}}}},
           {"serverInfo", {{"name", "vrk-check"}}}});
  } else if (method == "initialized") {
  } else if (method == "shutdown") {
    shutdown_ = true;
    reply(out, id, nullptr);
  } else if (method == "exit") {
    exit_ = true;
  } else if (method == "textDocument/didOpen") {
    json& doc = textDocument();
    if (!doc.contains("uri") || !doc["uri"].is_string() || !doc.contains("text") ||
        !doc["text"].is_string())
      return;
    const std::string uri = doc["uri"];
    documents_[uri] = std::move(doc["text"].get_ref<std::string&>());
    publish(uri, out);
  } else if (method == "textDocument/didChange") {
    const json doc = textDocument();
    if (!doc.contains("uri") || !doc["uri"].is_string()) return;
    const std::string uri = doc["uri"];
    if (!params.contains("contentChanges")) return;
    json& changes = params["contentChanges"];
    // Full sync: the last change holds the whole text.
    if (!changes.is_array() || changes.empty() || !changes.back().is_object()) return;
    json& last = changes.back();
    if (!last.contains("text") || !last["text"].is_string()) return;
    documents_[uri] = std::move(last["text"].get_ref<std::string&>());
    publish(uri, out);
  } else if (method == "textDocument/didClose") {
    const json doc = textDocument();
    if (!doc.contains("uri") || !doc["uri"].is_string()) return;
    const std::string uri = doc["uri"];
    documents_.erase(uri);
    send(out, {{"jsonrpc", "2.0"},
               {"method", "textDocument/publishDiagnostics"},
               {"params", {{"uri", uri}, {"diagnostics", json::array()}}}});
  } else if (isRequest) {
    replyError(out, id, kMethodNotFound, "vrk-check does not serve " + method);
  }
}

void LspServer::publish(const std::string& uri, std::ostream& out) {
  const std::string path = uriToPath(uri);
  // The document is read where it is kept: a copy would double the memory
  // of a large one.
  std::string_view script = documents_[uri];
  std::string converted;
  std::vector<Diagnostic> found;
  if (path.ends_with(".vrf")) {
    if (!tools::convertScheduleText(script, converted)) {
      found.push_back(Diagnostic{path, 0, 0, Severity::kError, "Error reading " + path, ""});
    } else {
      script = converted;
    }
  }
  if (found.empty()) found = checkSource(script, path, options_);
  // Positions first, all in one pass; then the list in the findings' order.
  Positions positions(script);
  auto marksName = [](const Diagnostic& d) { return d.endLine >= d.line && d.endCol > 0; };
  for (const Diagnostic& d : found) {
    if (d.line <= 0) continue;
    positions.wantLine(d.line);
    if (marksName(d)) positions.wantLine(d.endLine);
  }
  positions.locate();
  struct Slots {
    std::size_t from, to, end;
  };
  std::vector<Slots> slots(found.size());
  for (std::size_t k = 0; k < found.size(); ++k) {
    const Diagnostic& d = found[k];
    if (d.line <= 0) continue;
    const std::string_view text = positions.line(d.line);
    // One character is marked (none at a line end).
    std::size_t width = 1;
    if (d.col >= 1 && static_cast<std::size_t>(d.col) <= text.size()) {
      const unsigned char c = static_cast<unsigned char>(text[d.col - 1]);
      width = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    }
    slots[k].from = positions.wantColumn(d.line, d.col);
    slots[k].to = positions.wantColumn(d.line, d.col + static_cast<int>(width));
    if (marksName(d)) slots[k].end = positions.wantColumn(d.endLine, d.endCol);
  }
  positions.count();
  json list = json::array();
  for (std::size_t k = 0; k < found.size(); ++k) {
    const Diagnostic& d = found[k];
    json start = {{"line", 0}, {"character", 0}}, end = start;
    if (d.line > 0) {
      const int from = positions.column(slots[k].from);
      const int to = positions.column(slots[k].to);
      start = {{"line", d.line - 1}, {"character", from}};
      end = {{"line", d.line - 1}, {"character", std::max(from, to)}};
      if (marksName(d)) {
        // A finding about a whole name marks all of it.
        end = {{"line", d.endLine - 1}, {"character", positions.column(slots[k].end)}};
      }
    }
    // Script text in a message is escaped as on the terminal: an editor
    // shows the message as it is.
    std::string message = platform::printableText(d.message);
    if (!d.hint.empty()) message += "\nhint: " + platform::printableText(d.hint);
    list.push_back({{"range", {{"start", start}, {"end", end}}},
                    {"severity", lspSeverity(d.severity)},
                    {"source", "vrk-check"},
                    {"message", message}});
  }
  send(out, {{"jsonrpc", "2.0"},
             {"method", "textDocument/publishDiagnostics"},
             {"params", {{"uri", uri}, {"diagnostics", list}}}});
}

}  // namespace checker

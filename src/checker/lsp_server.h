// vrk-check --lsp: the checker's findings served to an editor over the
// Language Server Protocol (JSON-RPC with Content-Length framing on a pair of
// streams).
#pragma once

#include <istream>
#include <nlohmann/json_fwd.hpp>
#include <map>
#include <ostream>
#include <string>
#include <string_view>

#include "checker/checker.h"

namespace checker {

/// One language server session. Documents are kept whole (full text sync);
/// every didOpen and didChange publishes the document's findings, a didClose
/// clears them.
class LspServer {
 public:
  /// `options` are used for every check; what they point to must outlive
  /// the server.
  explicit LspServer(CheckOptions options) : options_(std::move(options)) {}

  /// Serves requests from `in` and writes answers and notifications to
  /// `out` until the client's exit notification or the end of `in`. Answers
  /// the process exit code: 0 after shutdown then exit, 1 otherwise (exit
  /// without shutdown, the input ended, or framing that cannot be read, which
  /// is also told on `log`). A message that is not JSON gets a parse error,
  /// an unknown request "method not found"; unknown notifications are
  /// ignored. A message nested more than 64 levels deep is refused unread
  /// ("invalid request").
  int serve(std::istream& in, std::ostream& out, std::ostream& log);

 private:
  void handle(std::string& body, std::ostream& out);
  void dispatch(nlohmann::json& msg, std::ostream& out);
  void publish(const std::string& uri, std::ostream& out);

  CheckOptions options_;
  std::map<std::string, std::string> documents_;  // uri -> text
  bool shutdown_ = false;
  bool exit_ = false;
};

/// The file name a document's URI stands for in findings: the path of a
/// file: URI with %XX escapes decoded, any other URI as it is.
std::string uriToPath(std::string_view uri);

/// The LSP character offset (UTF-16 code units) of a 1-based byte column in
/// `line`; a byte that is not well-formed UTF-8 counts as one unit.
int utf16Column(std::string_view line, int byteColumn);

}  // namespace checker

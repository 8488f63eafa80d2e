// vrk-check --lsp: a session as an editor holds it, through the server object
// and through the real binary's pipes.
#include "checker/lsp_server.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "process.h"

namespace checker {
namespace {

using nlohmann::json;

// Wraps a body in the framing the server reads; the length counts bytes, so an 'é' in the body
// counts 2. Example: "{}" becomes "Content-Length: 2\r\n\r\n{}".
std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Each message is written compactly by dump(), and nlohmann's default object sorts its keys, so
// frames hold keys in alphabetical order.
std::string frames(const std::vector<json>& messages) {
  std::string out;
  for (const json& m : messages) out += frame(m.dump());
  return out;
}

// The server's output as one compact JSON text per line; "?" + the rest for
// output that is not framed as it should be.
std::string describeOutput(const std::string& out) {
  // Each frame is parsed and dumped again, so the expected strings below, written with sorted keys
  // and no spaces, match however the server spaced its own output.
  std::string described;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::string head = "Content-Length: ";
    const auto sep = out.find("\r\n\r\n", at);
    // Output that does not start with the header here, or has no blank line after it, is returned
    // raw after "?", so a failing comparison shows the bytes as written.
    if (out.compare(at, head.size(), head) != 0 || sep == std::string::npos) {
      return described + "?" + out.substr(at) + "\n";
    }
    // The length is the text between "Content-Length: " and the blank line; the body then starts 4
    // bytes after the separator.
    const std::size_t length = std::stoul(out.substr(at + head.size(), sep - at - head.size()));
    described += json::parse(out.substr(sep + 4, length)).dump() + "\n";
    at = sep + 4 + length;
  }
  return described;
}

// The ids 1 and 9 are the ones the expected replies kInitialized and kShutdownReply carry; kExit
// has no id, so it is a notification and is never answered.
const json kInitialize = {
    {"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"}, {"params", json::object()}};
const json kShutdown = {{"jsonrpc", "2.0"}, {"id", 9}, {"method", "shutdown"}};
const json kExit = {{"jsonrpc", "2.0"}, {"method", "exit"}};

json didOpen(const std::string& uri, const std::string& text) {
  return {
      {"jsonrpc", "2.0"},
      {"method", "textDocument/didOpen"},
      {"params",
       {{"textDocument", {{"uri", uri}, {"languageId", "vrk"}, {"version", 1}, {"text", text}}}}}};
}
// The whole new text goes in one content change with no range, matching the full-document sync
// ("change":1) the server announces.
json didChange(const std::string& uri, const std::string& text) {
  return {
      {"jsonrpc", "2.0"},
      {"method", "textDocument/didChange"},
      {"params",
       {{"textDocument", {{"uri", uri}, {"version", 2}}}, {"contentChanges", {{{"text", text}}}}}}};
}

// The server's expected answer to kInitialize, with keys in the sorted order that describeOutput
// produces.
const std::string kInitialized =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"textDocumentSync":{"change":1,"openClose":true}},"serverInfo":{"name":"vrk-check"}}})"
    "\n";
const std::string kShutdownReply = R"({"id":9,"jsonrpc":"2.0","result":null})"
                                   "\n";

// An empty `list` gives "diagnostics":[], which is what a clean document and a didClose publish.
std::string diagnostics(const std::string& uri, const std::string& list) {
  return R"({"jsonrpc":"2.0","method":"textDocument/publishDiagnostics","params":{"diagnostics":[)" +
         list + R"(],"uri":")" + uri + "\"}}\n";
}

struct Session {
  int code;
  std::string out;
  std::string log;
};

// Runs one whole session in memory; the output is normalised through describeOutput and the log is
// kept as written.
Session serve(const std::string& input, const CheckOptions& options = {}) {
  LspServer server(options);
  std::istringstream in(input);
  std::ostringstream out, log;
  const int code = server.serve(in, out, log);
  return {code, describeOutput(out.str()), log.str()};
}

TEST(LspServer, PublishesTheFindingsOfEveryVersionOfADocument) {
  const std::string uri = "file:///work/plan%20a.vrk";
  const std::string chain =
      R"({"message":"'\"é\" + a - b + c' is read as '\"é\" + a - (b + c)'\nhint: the language applies + before - and * before /; write brackets to say which is meant",)"
      R"("range":{"end":{"character":13,"line":1},"start":{"character":12,"line":1}},"severity":2,"source":"vrk-check"})";
  const std::string unmatched =
      R"({"message":"Unmatched brackets in statement.","range":{"end":{"character":5,"line":0},"start":{"character":4,"line":0}},"severity":1,"source":"vrk-check"})";
  const Session s = serve(frames({kInitialize,
                                  {{"jsonrpc", "2.0"}, {"method", "initialized"}},
                                  didOpen(uri, "// «x»\nx = \"é\" + a - b + c\n"),
                                  didChange(uri, "x = (1\n"),
                                  didChange(uri, "x = 1\n"),
                                  {{"jsonrpc", "2.0"},
                                   {"method", "textDocument/didClose"},
                                   {"params", {{"textDocument", {{"uri", uri}}}}}},
                                  kShutdown,
                                  kExit}));
  // Columns count UTF-16 units: the 'é' before the '-' is one.
  EXPECT_EQ(s.out, kInitialized + diagnostics(uri, chain) + diagnostics(uri, unmatched) +
                       diagnostics(uri, "") + diagnostics(uri, "") + kShutdownReply);
  // 0 because shutdown came before exit.
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.log, "");
}

// `names` outlives the server because serve returns before it goes out of scope. {Level} draws no
// finding even though its case differs from "level".
TEST(LspServer, ModelNamesAndScheduleFiles) {
  const std::unordered_set<std::string> names = {"level"};
  CheckOptions options;
  options.modelNames = &names;
  // A finding about a name marks the whole name, in UTF-16 units; control
  // characters of the script are escaped in the message as on a terminal.
  const Session s = serve(
      frames({kInitialize, didOpen("file:///p/s.vrk", "{Level} = 1\n{lévle} = 2\n{a\x01} = 3\n"),
              didOpen("file:///p/plan.vrf", "at 10 {A} set 1\nditto - {B} ramp 5 0:10\n"),
              kShutdown, kExit}),
      options);
  // {lévle} is 8 bytes but 7 UTF-16 units, hence the range 0 to 7. {a\x01} is 4 units, and the raw
  // \x01 appears in the message as the text "\x01".
  EXPECT_EQ(
      s.out,
      kInitialized +
          diagnostics(
              "file:///p/s.vrk",
              R"({"message":"model variable {lévle} is not in the model file\nhint: check the spelling; unknown names read as 0 and writes to them are lost",)"
              R"("range":{"end":{"character":7,"line":1},"start":{"character":0,"line":1}},"severity":2,"source":"vrk-check"},)"
              R"({"message":"model variable {a\\x01} is not in the model file\nhint: check the spelling; unknown names read as 0 and writes to them are lost",)"
              R"("range":{"end":{"character":4,"line":2},"start":{"character":0,"line":2}},"severity":2,"source":"vrk-check"})") +
          diagnostics(
              "file:///p/plan.vrf",
              R"({"message":"Error reading /p/plan.vrf","range":{"end":{"character":0,"line":0},"start":{"character":0,"line":0}},"severity":1,"source":"vrk-check"})") +
          kShutdownReply);
}

TEST(LspServer, BadMessagesAreAnsweredAndTheSessionGoesOn) {
  struct Case {
    std::string input;
    int code;
    std::string out;
    std::string log;
  };
  // Every bad message below is followed by shutdown and exit, and the exit code 0 shows that the
  // session went on after it. A body that is not JSON is answered with id null because no id can
  // be read. The hover request is answered with its own id 4. The cancel notification, and both
  // didOpen messages with wrong parameter types (even the one with id 5), produce no output.
  const std::vector<Case> cases = {
      {frame("{not json") + frames({kShutdown, kExit}), 0,
       R"({"error":{"code":-32700,"message":"the message is not JSON"},"id":null,"jsonrpc":"2.0"})"
       "\n" +
           kShutdownReply,
       ""},
      {frames({{{"jsonrpc", "2.0"}, {"id", 4}, {"method", "textDocument/hover"}},
               {{"jsonrpc", "2.0"}, {"method", "$/cancelRequest"}, {"params", {{"id", 4}}}},
               {{"jsonrpc", "2.0"},
                {"id", 5},
                {"method", "textDocument/didOpen"},
                {"params", {{"textDocument", 7}}}},
               {{"jsonrpc", "2.0"},
                {"method", "textDocument/didOpen"},
                {"params", {{"textDocument", {{"uri", 1}, {"text", 2}}}}}},
               kShutdown,
               kExit}),
       0,
       R"({"error":{"code":-32601,"message":"vrk-check does not serve textDocument/hover"},"id":4,"jsonrpc":"2.0"})"
       "\n" +
           kShutdownReply,
       ""},
      // Nesting is bounded before anything is parsed (a body of nothing but
      // "[" took 70 bytes of memory for each); brackets in strings do not count.
      {frame(std::string(65, '[') + std::string(65, ']')) + frames({kShutdown, kExit}), 0,
       R"({"error":{"code":-32600,"message":"the message is nested more than 64 levels deep"},"id":null,"jsonrpc":"2.0"})"
       "\n" +
           kShutdownReply,
       ""},
      {frame(std::string(64, '[') + std::string(64, ']')) +
           frame(R"({"jsonrpc":"2.0","id":9,"method":"x","params":{"s":"\"[[[)" +
                 std::string(100, '[') + R"("}})") +
           frames({kShutdown, kExit}),
       0,
       R"({"error":{"code":-32600,"message":"the message is not a JSON object"},"id":null,"jsonrpc":"2.0"})"
       "\n"
       R"({"error":{"code":-32601,"message":"vrk-check does not serve x"},"id":9,"jsonrpc":"2.0"})"
       "\n" +
           kShutdownReply,
       ""},
      // The process's exit code tells whether the client shut it down first.
      {frames({kExit}), 1, "", ""},
      {frames({kInitialize}), 1, kInitialized, ""},
      {frames({kShutdown, kInitialize, kExit}), 0,
       kShutdownReply +
           R"({"error":{"code":-32600,"message":"the server is shutting down"},"id":1,"jsonrpc":"2.0"})"
           "\n",
       ""},
      // Framing that cannot be read ends the session.
      {"Content-Type: x\r\n\r\n{}", 1, "", "vrk-check: --lsp: a message without Content-Length\n"},
      {"Content-Length: 99999999999\r\n\r\n", 1, "",
       "vrk-check: --lsp: a message of 99999999999 bytes, more than the 64 MiB taken\n"},
      {"Content-Length: 10\r\n\r\n{}", 1, "",
       "vrk-check: --lsp: the input ended inside a message\n"},
      {"Content-Length: x\r\n\r\n", 1, "",
       "vrk-check: --lsp: a Content-Length that is not a number\n"},
  };
  // SCOPED_TRACE prints the input of the failing case along with its expectation.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Session s = serve(c.input);
    EXPECT_EQ(s.out, c.out);
    EXPECT_EQ(s.code, c.code);
    EXPECT_EQ(s.log, c.log);
  }
}

// Input that never ends: `prefix`, then `pattern` again and again, up to a
// cap that only keeps a faulty reader from running for ever. Counts what was
// taken.
class EndlessInput : public std::streambuf {
 public:
  // A stream buffer whose input never ends; the prefix comes first and each refill after it is
  // made of repeats of the pattern.
  EndlessInput(std::string prefix, std::string pattern)
      : prefix_(std::move(prefix)), pattern_(std::move(pattern)) {}
  // Counts bytes handed to the stream, not bytes the reader used, so it can be up to one chunk
  // more than what was read.
  std::size_t taken() const { return taken_; }

 protected:
  // Each refill hands over at least 4096 bytes. The first refill holds the whole prefix, so taken_
  // is past the prefix from the second refill on. chunk_ stays unchanged until the next refill, as
  // setg's pointers into it require.
  int_type underflow() override {
    if (taken_ >= kCap) return traits_type::eof();
    chunk_ = taken_ < prefix_.size() ? prefix_.substr(taken_) : pattern_;
    while (chunk_.size() < 4096) chunk_ += pattern_;
    taken_ += chunk_.size();
    setg(chunk_.data(), chunk_.data(), chunk_.data() + chunk_.size());
    return traits_type::to_int_type(chunk_[0]);
  }

 private:
  // 64u << 20 is 67108864 bytes (64 MiB).
  static constexpr std::size_t kCap = 64u << 20;
  std::string prefix_, pattern_, chunk_;
  std::size_t taken_ = 0;
};

TEST(LspServer, HeadersAreBounded) {
  // An endless header line, or endless header lines, end the session with
  // one line, having read little more than the limit.
  struct Case {
    std::string prefix, pattern, log;
  };
  // An 8 KiB header line that never ends; Content-Length lines that never end; and a whole message
  // followed by one header line that never ends.
  const std::vector<Case> cases = {
      {"Content-Length: 2\r\nX-Pad: ", "a", "vrk-check: --lsp: a header line longer than 8 KiB\n"},
      {"", "Content-Length: 2\r\n", "vrk-check: --lsp: a message with more than 32 header lines\n"},
      {frames({kInitialize}), "X", "vrk-check: --lsp: a header line longer than 8 KiB\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix + c.pattern);
    EndlessInput input(c.prefix, c.pattern);
    std::istream in(&input);
    std::ostringstream out, log;
    LspServer server({});
    EXPECT_EQ(server.serve(in, out, log), 1);
    EXPECT_EQ(log.str(), c.log);
    // 64 KiB above the prefix allows the 8 KiB limit plus a few 4096-byte chunks of read-ahead,
    // and stays far below the 64 MiB cap, so a reader that ignored the limits would fail here.
    EXPECT_LT(input.taken(), c.prefix.size() + (64u << 10));
  }

  // Up to the limits, headers are read: 32 lines, one of them 8 KiB long
  // (its \r included).
  std::string headers;
  // 30 extra lines, the pad line and Content-Length make exactly 32 header lines.
  for (int i = 0; i < 30; ++i) headers += "X-Extra: " + std::to_string(i) + "\r\n";
  // "X-Pad: " (7 bytes), 8184 'a's and the '\r' make 8192 bytes, exactly 8 KiB.
  headers += "X-Pad: " + std::string((8u << 10) - 8, 'a') + "\r\n";
  const std::string body = kExit.dump();
  // The second frame, exit, carries the long headers; only the shutdown reply is expected, and the
  // code is 0, so the exit was read.
  const Session s = serve(frame(kShutdown.dump()) + headers +
                          "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(s.log, "");
  EXPECT_EQ(s.code, 0);
  EXPECT_EQ(s.out, kShutdownReply);
}

TEST(LspServer, PositionsAndPaths) {
  struct Column {
    std::string line;
    int byteColumn;
    int want;
  };
  // Byte columns are 1-based and results 0-based. A column past the end gives the line's length
  // (99 -> 5). 'é' (2 bytes), '€' (3) and '😀' (4) count 1, 1 and 2 units, so "\"😀\" - a" at byte 7
  // gives 1+2+1 = 4. The stray bytes \xff \xfe and the cut-off \xe2\x82 count one unit each.
  const std::vector<Column> columns = {
      {"x = 1", 1, 0},     {"x = 1", 5, 4},     {"x = 1", 99, 5},     {"\"é\" + a", 5, 3},
      {"\"€\" + a", 6, 3}, {"\"😀\" - a", 7, 4}, {"\xff\xfe x", 4, 3}, {"\xe2\x82 x", 4, 3},
  };
  for (const Column& c : columns) {
    EXPECT_EQ(utf16Column(c.line, c.byteColumn), c.want) << c.line << " @" << c.byteColumn;
  }
  EXPECT_EQ(uriToPath("file:///home/op/plan%20A.vrk"), "/home/op/plan A.vrk");
  EXPECT_EQ(uriToPath("file://host/srv/a.vrk"), "/srv/a.vrk");
  EXPECT_EQ(uriToPath("untitled:Untitled-1"), "untitled:Untitled-1");
}

// Runs the built program against the example model and checks its framed output through
// describeOutput.
TEST(LspServer, TheBinarySpeaksItThroughPipes) {
  const std::string uri = "file:///tmp/s.vrk";
  const testsupport::RunResult r = testsupport::runProcess(
      {VRK_BIN_DIR "/vrk-check", "--lsp", "--model=" VRK_SOURCE_DIR "/examples/plant.toml"}, {},
      frames({kInitialize,
              didOpen(
                  uri,
                  "{pump.speed} = 1\n{pump.sped} = 2\nwhen ({tank.level} > 5)\nend\nwait(\"2 m\")\n"
                  "{pump.speed} = \"fast\"\n"),
              kShutdown, kExit}),
      120);
  // The model file's names and types reach the editor, and so does every rule.
  EXPECT_EQ(
      describeOutput(r.out),
      kInitialized +
          diagnostics(
              uri,
              R"({"message":"model variable {pump.sped} is not in the model file\nhint: check the spelling; unknown names read as 0 and writes to them are lost",)"
              R"("range":{"end":{"character":11,"line":1},"start":{"character":0,"line":1}},"severity":2,"source":"vrk-check"},)"
              R"({"message":"this 'when' block is checked only after the main sequence has ended, not during the 'wait' on line 5\nhint: to react during it, test the condition in the main sequence (if (...) in a loop with wait(1)); if after the main sequence is meant, move the block below its last wait or loop",)"
              R"("range":{"end":{"character":1,"line":2},"start":{"character":0,"line":2}},"severity":2,"source":"vrk-check"},)"
              R"({"message":"'wait' takes seconds, not a text: \"2 m\" is read as 2.0 s\nhint: write the time constant without quotes: [2 m]",)"
              R"("range":{"end":{"character":10,"line":4},"start":{"character":5,"line":4}},"severity":2,"source":"vrk-check"},)"
              R"({"message":"the text \"fast\" written to {pump.speed}, a real variable in the model file, arrives as 0.0\nhint: write a number, or check that the right variable is named",)"
              R"("range":{"end":{"character":21,"line":5},"start":{"character":15,"line":5}},"severity":2,"source":"vrk-check"})") +
          kShutdownReply);
  // An empty stderr and exit code 0 mean the session ended by shutdown then exit, with no framing
  // complaint.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitCode, 0);
}

}  // namespace
}  // namespace checker

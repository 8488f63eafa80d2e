/*
 * Runs a whole test scene as child processes in one temporary directory: the server member,
 * optionally simrig-model and pmxctl listen recorders, then vrk with a script. Each recorder
 * writes one JSON line per message it sees; recorded() parses these lines incrementally with a
 * small JSON reader, and the render functions turn them into the transcript lines tests compare.
 * fence() publishes a marker to each recorder and waits until it is on file, so everything sent
 * before is recorded too; finish() and the wait methods use it once vrk has ended. The fixture
 * also questions the model itself over its own RawClient.
 */
#include "run_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/network_settings.h"
#include "platform/protocol.h"
#include "process.h"
#include "programs.h"

extern char** environ;

namespace testsupport {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The source tree, from the VRK_SOURCE_DIR macro; the message table and the example model are read
// from it.
const std::string kSourceDir = VRK_SOURCE_DIR;
// Marker messages for fence(): an opcode no peer gives a meaning.
constexpr long long kFenceOpcode = 999999;

// ---- a small JSON reader, enough for the recorders' one-line messages ----

struct Json {
  // One node type for every kind: scalars keep their text (a number as written, true/false/null as
  // the word), objects keep keys and values as parallel vectors in document order.
  enum Kind { Null, Bool, Number, String, Array, Object } kind = Null;
  std::string text;               // a number as written, or a string's value
  std::vector<Json> elements;     // an array's
  std::vector<std::string> keys;  // an object's, with
  std::vector<Json> values;       // their values

  // Linear search; with a duplicate key the first one wins.
  const Json* member(const std::string& key) const {
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (keys[k] == key) return &values[k];
    }
    return nullptr;
  }
};

// A recursive-descent reader over a borrowed string: s_ is a reference, so the string must outlive
// the reader, and pos_ only moves forward.
class JsonReader {
 public:
  explicit JsonReader(const std::string& s) : s_(s) {}

  // Accepts one value with nothing but whitespace after it; "{} x" fails.
  bool readDocument(Json& out) {
    if (!value(out)) return false;
    skip();
    return pos_ == s_.size();
  }

 private:
  void skip() {
    while (pos_ < s_.size() && std::strchr(" \t\r\n", s_[pos_])) ++pos_;
  }

  // A number is any run of sign, digit, dot and exponent characters, e.g. "1-2" is one Number; its
  // text is converted only later by stoll. The literal words match as prefixes, so "nullx" reads
  // as null and leaves "x" for the caller to reject.
  bool value(Json& out) {
    skip();
    if (pos_ >= s_.size()) return false;
    char c = s_[pos_];
    if (c == '{') return object(out);
    if (c == '[') return array(out);
    if (c == '"') {
      out.kind = Json::String;
      return string(out.text);
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      std::size_t start = pos_;
      while (pos_ < s_.size() && std::strchr("+-.eE0123456789", s_[pos_])) ++pos_;
      out.kind = Json::Number;
      out.text = s_.substr(start, pos_ - start);
      return true;
    }
    for (const char* word : {"true", "false", "null"}) {
      if (s_.compare(pos_, std::strlen(word), word) == 0) {
        pos_ += std::strlen(word);
        out.kind = word[0] == 'n' ? Json::Null : Json::Bool;
        out.text = word;
        return true;
      }
    }
    return false;
  }

  // Entered on '{'. An empty object closes at once; otherwise each member needs a quoted key, ':',
  // a value, then ',' or '}', so "{\"a\":1,}" fails at the key check.
  bool object(Json& out) {
    out.kind = Json::Object;
    ++pos_;
    skip();
    if (pos_ < s_.size() && s_[pos_] == '}') return ++pos_, true;
    for (;;) {
      skip();
      std::string key;
      if (pos_ >= s_.size() || s_[pos_] != '"' || !string(key)) return false;
      skip();
      if (pos_ >= s_.size() || s_[pos_] != ':') return false;
      ++pos_;
      Json v;
      if (!value(v)) return false;
      out.keys.push_back(std::move(key));
      out.values.push_back(std::move(v));
      skip();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == '}') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }

  // The same pattern as object(); "[1,]" fails because value() does not accept ']'.
  bool array(Json& out) {
    out.kind = Json::Array;
    ++pos_;
    skip();
    if (pos_ < s_.size() && s_[pos_] == ']') return ++pos_, true;
    for (;;) {
      Json v;
      if (!value(v)) return false;
      out.elements.push_back(std::move(v));
      skip();
      if (pos_ >= s_.size()) return false;
      if (s_[pos_] == ']') return ++pos_, true;
      if (s_[pos_++] != ',') return false;
    }
  }

  static void appendUtf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  // Entered on the opening quote, which it skips, and true after the closing one; a string cut off
  // before its closing quote fails. Raw control characters are taken as they stand.
  bool string(std::string& out) {
    ++pos_;  // the opening quote
    while (pos_ < s_.size()) {
      char c = s_[pos_++];
      if (c == '"') return true;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos_ >= s_.size()) return false;
      char e = s_[pos_++];
      switch (e) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'u': {
          if (pos_ + 4 > s_.size()) return false;
          unsigned cp = static_cast<unsigned>(std::stoul(s_.substr(pos_, 4), nullptr, 16));
          pos_ += 4;
          appendUtf8(out, cp);
          break;
        }
        default:
          out += e;  // \" \\ \/
      }
    }
    return false;
  }

  const std::string& s_;
  std::size_t pos_ = 0;
};

std::string escaped(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          char b[8];
          (void)std::snprintf(b, sizeof b, "\\u%04x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

// The opcodes whose display lines get " @" and the stamp appended in renderDisplayLine.
bool isStampedForDisplay(long long opcode) {
  return opcode == 205 || opcode == 508 || opcode == 510 || opcode == 512 || opcode == 513;
}

// A display line without its stamp, for matching lines given without one.
std::string withoutStamp(const std::string& line) {
  // Cuts at the last " @", where renderDisplayLine puts the stamp.
  std::size_t at = line.rfind(" @");
  return at == std::string::npos ? line : line.substr(0, at);
}

// A wanted line with its own " @" must match exactly, stamp included; one without is compared with
// the rendered line minus its stamp. Example: rendered "205 @1.5" matches wanted "205" and wanted
// "205 @1.5", but not "205 @2".
bool lineMatches(const std::string& rendered, const std::string& wanted) {
  if (rendered == wanted) return true;
  return wanted.find(" @") == std::string::npos && withoutStamp(rendered) == wanted;
}

}  // namespace

// ---- child processes ----

// One peer process: standard streams to and from files, its own working
// directory, no shell in between. Ended by its pid only.
class RunFixture::Child {
 public:
  // Destroying a Child ends its process, so resetting a unique_ptr<Child> is how the fixture stops
  // a peer.
  ~Child() { terminate(); }

  // The child starts in `cwd` through the non-portable chdir action, with its files opened 0600.
  // outPath and errPath are set before spawning, so out() and err() can be read even after a
  // failed start, which leaves pid_ -1 and returns false.
  bool start(const std::string& path, const std::vector<std::string>& argv,
             const std::map<std::string, std::string>& env, const std::string& cwd,
             const std::string& in, const std::string& out, const std::string& err) {
    outPath = out;
    errPath = err;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
    posix_spawn_file_actions_addopen(&fa, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = argv;
    std::vector<std::string> envs = mergedEnv(env);
    // argvC and envC point into args and envs, which stay alive until posix_spawn has returned.
    std::vector<char*> argvC, envC;
    for (auto& a : args) argvC.push_back(a.data());
    argvC.push_back(nullptr);
    for (auto& e : envs) envC.push_back(e.data());
    envC.push_back(nullptr);
    int rc = posix_spawn(&pid_, path.c_str(), &fa, nullptr, argvC.data(), envC.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) pid_ = -1;
    return pid_ > 0;
  }

  /// True once the process has ended (its status is then in `status`).
  bool ended() {
    // A child never started or already reaped counts as ended. The status comes from the one
    // waitpid that reaped it, and pid_ becomes -1, so later signals go nowhere.
    if (pid_ <= 0) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status = st;
      pid_ = -1;
      return true;
    }
    return false;
  }

  // The state is checked before the deadline, so a time of 0 still notices a child that has
  // already ended.
  bool waitEnd(double seconds) {
    auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (!ended()) {
      if (Clock::now() >= deadline) return false;
      pollPause();
    }
    return true;
  }

  void signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

  // SIGTERM with up to 5 s to end, then SIGKILL with up to 5 s more; if the child still has not
  // ended, pid_ stays set.
  void terminate() {
    if (pid_ <= 0) return;
    signal(SIGTERM);
    if (waitEnd(5)) return;
    signal(SIGKILL);
    waitEnd(5);
  }

  // -1 for a child ended by a signal; before the child is reaped, status is still 0 and reads as
  // exit code 0.
  int exitCode() const { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }
  std::string out() const { return testsupport::readFile(outPath); }
  std::string err() const { return testsupport::readFile(errPath); }

  int status = 0;
  std::string outPath, errPath;

 private:
  pid_t pid_ = -1;
};

// ---- recordings and their rendering ----

std::optional<RecordedMessage> parseRecordedLine(const std::string& line) {
  // Needs an object whose opcode and sender are numbers, tag a string, stamp present of any kind
  // and items an array; anything else gives nullopt. The stamp keeps its raw text, so a number
  // stays as written, 12.50 and not 12.5.
  Json doc;
  if (!JsonReader(line).readDocument(doc) || doc.kind != Json::Object) return std::nullopt;
  const Json* opcode = doc.member("opcode");
  const Json* tag = doc.member("tag");
  const Json* sender = doc.member("sender");
  const Json* stamp = doc.member("stamp");
  const Json* items = doc.member("items");
  if (!opcode || opcode->kind != Json::Number || !tag || tag->kind != Json::String || !sender ||
      sender->kind != Json::Number || !stamp || !items || items->kind != Json::Array) {
    return std::nullopt;
  }
  RecordedMessage m;
  m.opcode = std::stoll(opcode->text);
  m.tag = tag->text;
  m.sender = std::stoll(sender->text);
  m.stamp = stamp->text;
  const Json* batched = doc.member("batched");
  // True only for the literal true; absent, false or any other value gives false.
  m.batched = batched != nullptr && batched->text == "true";
  // Each item needs t and v, and an unknown t rejects the whole line. A scalar keeps its text,
  // e.g. {"t":"int","v":7} gives kind 'i' and text "7"; for a list the element texts are kept and
  // text is empty.
  for (const Json& it : items->elements) {
    const Json* t = it.member("t");
    const Json* v = it.member("v");
    if (!t || !v) return std::nullopt;
    RecordedItem item;
    if (t->text == "int") {
      item.kind = 'i';
    } else if (t->text == "real") {
      item.kind = 'r';
    } else if (t->text == "real32") {
      item.kind = 'f';
    } else if (t->text == "text") {
      item.kind = 's';
    } else if (t->text == "list") {
      item.kind = 'l';
      for (const Json& e : v->elements) item.list.push_back(e.text);
    } else {
      return std::nullopt;
    }
    item.text = v->text;
    m.items.push_back(std::move(item));
  }
  return m;
}

// Text and list entries are quoted and escaped; every other kind is its letter followed by the
// text as recorded. Example: an int 7 gives i7, a list of a and b gives l("a" "b").
std::string renderItem(const RecordedItem& item) {
  switch (item.kind) {
    case 's':
      return "s\"" + escaped(item.text) + "\"";
    case 'l': {
      std::string out = "l(";
      for (std::size_t k = 0; k < item.list.size(); ++k) {
        out += (k ? " \"" : "\"") + escaped(item.list[k]) + "\"";
      }
      return out + ")";
    }
    default:
      return std::string(1, item.kind) + item.text;
  }
}

// Each item is preceded by one blank, so a message without items adds nothing.
static std::string renderItems(const RecordedMessage& m) {
  std::string out;
  for (const auto& it : m.items) out += " " + renderItem(it);
  return out;
}

// The tag appears only when it differs from the blank tag, e.g. opcode 7 with the blank tag and an
// int 3 renders as "7 i3".
std::string renderDisplayLine(const RecordedMessage& m, bool stamps) {
  std::string out = std::to_string(m.opcode);
  if (m.tag != platform::protocol::kBlankTag) out += " \"" + escaped(m.tag) + "\"";
  out += renderItems(m);
  if (stamps && isStampedForDisplay(m.opcode)) out += " @" + m.stamp;
  return out;
}

// A run of "511" lines shrinks to one, compared against the last line kept: 511, 511, 511, 7, 511
// gives 511, 7, 511.
std::string renderDisplay(const std::vector<RecordedMessage>& messages, bool stamps) {
  std::string out;
  std::string previous;
  for (const auto& m : messages) {
    std::string line = renderDisplayLine(m, stamps);
    if (line == "511" && previous == "511") continue;
    out += line + "\n";
    previous = line;
  }
  return out;
}

// Unlike a display line, the tag is always shown and no stamp is added.
std::string renderModelLine(const RecordedMessage& m) {
  return std::to_string(m.opcode) + " \"" + escaped(m.tag) + "\"" + renderItems(m);
}

// Recordings are in file order, so the first such message wins.
long long vrkAddressFromSetValues(const std::vector<RecordedMessage>& modelMessages) {
  for (const auto& m : modelMessages) {
    if (m.opcode == 48) return m.sender;
  }
  return 0;
}

// Parses only complete lines, ending in a newline, and returns the offset where the unfinished
// tail begins, for the caller to read again next time: "A\nB\nC" parses A and B and returns 4. A
// line that does not parse is kept with "unreadable: " and its text as tag, so it shows in
// transcripts; messages with opcode `skip` are dropped.
std::size_t appendRecordedLines(const std::string& text, std::vector<RecordedMessage>& out,
                                long long skip) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    auto m = parseRecordedLine(text.substr(start, nl - start));
    if (!m) {
      RecordedMessage bad;
      bad.tag = "unreadable: " + text.substr(start, nl - start);
      out.push_back(bad);
    } else if (m->opcode != skip) {
      out.push_back(std::move(*m));
    }
  }
  return start;
}

// ---- the fixture ----

int stepOpcodeFromTable(const std::string& path) {
  // Everything from '#' is ignored and the number after a first word "step" is taken, e.g. "step
  // 77 # note" gives 77; 0 when the file is missing or has no such line.
  std::ifstream f(path);
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string name;
    int opcode = 0;
    if (words >> name >> opcode && name == "step") return opcode;
  }
  return 0;
}

// The directory name joins the pid and a process-wide counter, and any old directory of that name
// is emptied first; the destructor removes it. Set-up stops at the first failure and leaves the
// message in error_.
RunFixture::RunFixture(RunOptions options) : options_(std::move(options)) {
  static std::atomic<int> serial{0};
  dir_ = (fs::temp_directory_path() /
          ("vrk-run-" + std::to_string(::getpid()) + "-" + std::to_string(serial++)))
             .string();
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_, ec);
  if (ec) {
    error_ = "cannot make " + dir_ + ": " + ec.message();
    return;
  }
  // The member writeFile, so empty.in lands in dir_; it is the standard input of every peer.
  writeFile("empty.in", "");
  if (!server_.ok()) {
    error_ = "nats-server: " + server_.error();
    return;
  }
  stepOpcode_ = stepOpcodeFromTable(kSourceDir + "/data/simrig.msgtab");
  if (stepOpcode_ == 0) {
    error_ = "no step message in data/simrig.msgtab";
    return;
  }

  if (options_.startModel) {
    std::string modelFile = kSourceDir + "/examples/plant.toml";
    // A model given as text is written into the run directory and used instead of the example
    // model.
    if (!options_.modelToml.empty()) modelFile = writeFile("model.toml", options_.modelToml);
    // The model logs every message it sees to model.jsonl, which modelMessages() reads.
    std::vector<std::string> args = {"simrig-model",
                                     "-host",
                                     hostOption(),
                                     "-instance",
                                     "sim:" + options_.instance,
                                     "--step",
                                     "--log-messages",
                                     dir_ + "/model.jsonl"};
    args.insert(args.end(), options_.modelArgs.begin(), options_.modelArgs.end());
    args.push_back(modelFile);
    model_ = std::make_unique<Child>();
    if (!model_->start(program("simrig-model"), args, peerEnv(), dir_, dir_ + "/empty.in",
                       dir_ + "/model.out", dir_ + "/model.err")) {
      error_ = "cannot start simrig-model";
      return;
    }
    // The start line comes once the server has confirmed every subscription.
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (model_->err().find("simrig-model: model \"") == std::string::npos) {
      if (model_->ended() || Clock::now() >= deadline) {
        error_ = "simrig-model did not come up: " + model_->err();
        return;
      }
      pollPause();
    }
  }
  // A failed listener start has already set error_, and the station is then not started.
  if (options_.statusDisplay &&
      !startListener(display_, "0x40000", "display",
                     options_.displayTakesBatches ? std::vector<std::string>{"--batches"}
                                                  : std::vector<std::string>{})) {
    return;
  }
  if (options_.operatorStation && !startListener(station_, "0x400000", "station")) return;
}

// The own client goes first, then vrk, the station, the display and the model, each reset ending
// its process; the server stops only after every peer process has been ended.
RunFixture::~RunFixture() {
  client_.reset();
  vrk_.reset();
  station_.reset();
  display_.reset();
  model_.reset();
  server_.stop();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

// Prefixes the host and instance options; argv[0] stays the name "pmxctl", because the path to run
// is given separately or swapped in by pmxctl().
std::vector<std::string> RunFixture::peerArgs(std::vector<std::string> args) const {
  args.insert(args.begin(),
              {"pmxctl", "-host", hostOption(), "-instance", "sim:" + options_.instance});
  return args;
}

// The empty values unset these names in the child, through mergedEnv.
std::map<std::string, std::string> RunFixture::peerEnv() const {
  // Settings from the test's own environment must not steer the peers
  // elsewhere: every peer gets this run's server, instance and table.
  return {{"SIMRIG_NATS_URL", server_.url()},
          {"SIMRIG_INSTANCE", options_.instance},
          {"SIMRIG_MSGTAB", kSourceDir + "/data/simrig.msgtab"},
          {"SIMRIG_NATS_CREDS", ""},
          {"SIMRIG_NATS_TOKEN", ""},
          {"SIMRIG_NATS_USER", ""},
          {"SIMRIG_NATS_PASSWORD", ""},
          {"SIMRIG_NATS_CA", ""}};
}

// Standard output is the recording, name.jsonl, and standard error name.err, where the start line
// is looked for.
bool RunFixture::startListener(std::unique_ptr<Child>& child, const std::string& type,
                               const std::string& name, const std::vector<std::string>& extra) {
  child = std::make_unique<Child>();
  std::vector<std::string> args = {"listen", type, "--json", "--name", name};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!child->start(recorderBinary(), peerArgs(args), peerEnv(), dir_, dir_ + "/empty.in",
                    dir_ + "/" + name + ".jsonl", dir_ + "/" + name + ".err")) {
    error_ = "cannot start pmxctl listen " + type;
    return false;
  }
  // Printed once the server has confirmed the subscriptions, log-on included.
  auto deadline = Clock::now() + std::chrono::seconds(20);
  while (child->err().find("pmxctl: listening to") == std::string::npos) {
    if (child->ended() || Clock::now() >= deadline) {
      error_ = "pmxctl listen " + type + " did not come up: " + child->err();
      return false;
    }
    pollPause();
  }
  return true;
}

// Writes into dir_, truncating any existing file, and returns the full path.
std::string RunFixture::writeFile(const std::string& name, const std::string& text) const {
  std::string path = dir_ + "/" + name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::string RunFixture::readFile(const std::string& name) const {
  return testsupport::readFile(dir_ + "/" + name);
}

bool RunFixture::startVrk(const std::string& script, std::vector<std::string> options) {
  VrkStart s;
  s.script = script;
  s.options = std::move(options);
  return startVrk(s);
}

// One vrk per fixture, and only after a successful set-up. The script name is relative, since vrk
// runs in dir_. VRK_EXIT_PAUSE is set to 0, but start.env is applied last and can override it.
bool RunFixture::startVrk(const VrkStart& start) {
  if (vrk_ || !ok()) return false;
  writeFile(start.scriptName, start.script);
  writeFile("vrk.in", start.input);
  vrkArgv_ = {"vrk", "-host", hostOption()};
  vrkArgv_.insert(vrkArgv_.end(), start.options.begin(), start.options.end());
  vrkArgv_.push_back(start.scriptName);
  auto env = peerEnv();
  env["VRK_EXIT_PAUSE"] = "0";
  for (const auto& [k, v] : start.env) env[k] = v;
  vrk_ = std::make_unique<Child>();
  return vrk_->start(program("vrk"), vrkArgv_, env, dir_, dir_ + "/vrk.in", dir_ + "/vrk.out",
                     dir_ + "/vrk.err");
}

// Each word followed by a blank, e.g. "vrk -host h s.vrk \n" with its trailing blank.
std::string RunFixture::echoLine() const {
  std::string out;
  for (const auto& a : vrkArgv_) out += a + " ";
  return out + "\n";
}

bool RunFixture::vrkRunning() {
  return vrk_ && !vrk_->ended();
}

// The first call's outcome is cached and returned to every later call, whatever their timeout. On
// time-out vrk gets SIGKILL and up to 10 s to end, and the exit code is -1. The fence before
// returning makes the recordings complete up to vrk's last message.
VrkOutcome RunFixture::finish(double timeoutSeconds) {
  if (outcome_) return *outcome_;
  VrkOutcome r;
  if (!vrk_) {
    r.err = "(vrk was not started)";
    return r;
  }
  if (!vrk_->waitEnd(timeoutSeconds)) {
    r.timedOut = true;
    vrk_->signal(SIGKILL);
    vrk_->waitEnd(10);
  }
  r.exitCode = r.timedOut ? -1 : vrk_->exitCode();
  r.out = vrk_->out();
  r.err = vrk_->err();
  fence();
  outcome_ = r;
  return r;
}

std::string RunFixture::recorderBinary() {
  const char* named = std::getenv("VRK_TEST_RECORDER");
  // Used only when it names an executable; otherwise the pmxctl under test records.
  if (named && *named && ::access(named, X_OK) == 0) return named;
  return program("pmxctl");
}

// Runs to completion with runProcess's default limit and no input.
RunResult RunFixture::pmxctl(const std::vector<std::string>& args) const {
  auto a = peerArgs(args);
  a[0] = program("pmxctl");
  return runProcess(a, peerEnv());
}

// Made once, with a random address for the fixture's messages; nullptr whenever the connection is
// not, or no longer, connected, since RawClient never reconnects.
RawClient* RunFixture::ownClient() {
  if (!client_) {
    client_ = std::make_unique<RawClient>(server_.url());
    clientAddress_ = platform::randomAddress();
  }
  if (!client_->ok() || natsConnection_Status(client_->raw()) != NATS_CONN_STATUS_CONNECTED) {
    return nullptr;
  }
  return client_.get();
}

platform::WireMessage RunFixture::ownMessage(int opcode, std::vector<platform::Item> items) const {
  return platform::WireMessage{opcode, std::string(platform::protocol::kBlankTag), clientAddress_,
                               0.0, std::move(items)};
}

// Sent to the model's type subject with a 10 s limit; nullopt unless the reply's first item holds
// a double.
std::optional<double> RunFixture::askModelReal(int opcode, std::vector<platform::Item> items) {
  if (!ownClient()) return std::nullopt;
  const platform::WireMessage m = ownMessage(opcode, std::move(items));
  // Patient beyond pmxctl's default two seconds: the sanitizer pass's load.
  auto reply = client_->ask(
      platform::protocol::typeSubject(options_.instance, platform::protocol::kTypeModel), m, 10000);
  if (!reply || reply->items.empty()) return std::nullopt;
  const double* real = std::get_if<double>(&reply->items[0].value);
  if (!real) return std::nullopt;
  return *real;
}

std::optional<double> RunFixture::step(double seconds) {
  return askModelReal(stepOpcode_, {platform::Item::real(seconds)});
}

std::optional<double> RunFixture::simTime() {
  return askModelReal(static_cast<int>(platform::protocol::Opcode::kTimeStatus), {});
}

bool RunFixture::send(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"send"};
  all.insert(all.end(), args.begin(), args.end());
  return pmxctl(all).exitCode == 0;
}

bool RunFixture::sendStop() {
  return send({"0x800000", "514"});
}

// SIGTERM only, with 20 s to end; model_ stays set, and fence() skips a model that has ended.
bool RunFixture::killModel() {
  if (!model_) return false;
  model_->signal(SIGTERM);
  return model_->waitEnd(20);
}

// Rereads the whole file on every poll.
bool RunFixture::waitForRecord(const std::string& file, const std::string& marker,
                               double timeoutSeconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
  while (testsupport::readFile(dir_ + "/" + file).find(marker) == std::string::npos) {
    if (Clock::now() >= deadline) return false;
    pollPause();
  }
  return true;
}

bool RunFixture::fence() {
  // Each recorder gets a marker after everything sent so far; the server
  // hands a subscriber its messages in the order it took them in, so once
  // the marker is on file, so is everything before it.
  std::string marker = "fence-" + std::to_string(++fences_);
  bool ok = true;
  namespace protocol = platform::protocol;
  // The server keeps order within one connection, not across them: what a
  // peer wrote just before this call may still wait in the server's reading
  // of that peer's connection. A pause gives it the head start that
  // starting a pmxctl process to send the marker used to give.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  struct Target {
    bool present;
    int type;
    const char* file;
  } targets[] = {{display_ != nullptr, protocol::kTypeStatusDisplay, "display.jsonl"},
                 {station_ != nullptr, protocol::kTypeOperatorStation, "station.jsonl"},
                 {model_ != nullptr && !model_->ended(), protocol::kTypeModel, "model.jsonl"}};
  for (const auto& t : targets) {
    if (!t.present) continue;
    // `ok` comes last so every target gets its marker even after one has failed; the result is
    // false if any failed.
    ok = sendMarker(t.type, marker) && waitForRecord(t.file, "\"" + marker + "\"", 20) && ok;
  }
  return ok;
}

// Without a connected own client, one pmxctl send carries the marker, e.g. type 0x40000 becomes
// the argument "0x40000".
bool RunFixture::sendMarker(int type, const std::string& marker) {
  // Over the fixture's own connection: a pmxctl process per marker was a
  // third of what an instrumented build spent on a short run.
  RawClient* client = ownClient();
  if (!client) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%x", type);
    return send({hex, std::to_string(kFenceOpcode), "s:" + marker});
  }
  client->publish(platform::protocol::typeSubject(options_.instance, type),
                  ownMessage(kFenceOpcode, {platform::Item::text(marker)}));
  return true;
}

std::vector<RecordedMessage> RunFixture::recorded(const std::string& file) const {
  // recordings_ is a cache changed from a const method: only the bytes after r.read are parsed,
  // and r.read moves on by the complete lines consumed. Fence markers are dropped here. A missing
  // file resets the cache and gives an empty list.
  Recording& r = recordings_[file];
  const std::string path = dir_ + "/" + file;
  auto text = testsupport::readFileFrom(path, r.read);
  if (!text) {
    // A recording only grows; one that shrank was begun anew.
    r = Recording{};
    text = testsupport::readFileFrom(path, 0);
  }
  if (text) r.read += appendRecordedLines(*text, r.messages, kFenceOpcode);
  return r.messages;
}

std::vector<RecordedMessage> RunFixture::displayMessages() const {
  return recorded("display.jsonl");
}
std::vector<RecordedMessage> RunFixture::operatorMessages() const {
  return recorded("station.jsonl");
}
std::vector<RecordedMessage> RunFixture::modelMessages() const {
  return recorded("model.jsonl");
}

std::string RunFixture::displayTranscript() const {
  return renderDisplay(displayMessages());
}
std::string RunFixture::operatorTranscript() const {
  // The operator transcript is rendered without stamps.
  return renderDisplay(operatorMessages(), false);
}

// Only messages whose opcode is in the set, in recorded order, one model line each.
std::string RunFixture::modelTranscript(const std::set<long long>& opcodes) const {
  std::string out;
  for (const auto& m : modelMessages()) {
    if (opcodes.count(m.opcode)) out += renderModelLine(m) + "\n";
  }
  return out;
}

std::string RunFixture::modelTranscript() const {
  return modelTranscript({48, stepOpcode_});
}
std::string RunFixture::setValues() const {
  return modelTranscript({48});
}

bool RunFixture::waitForDisplay(
    const std::function<bool(const std::vector<RecordedMessage>&)>& done, double timeoutSeconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    // The condition is checked before the vrk test, so one already met needs no fence; with no vrk
    // started, the loop runs until the deadline.
    if (done(displayMessages())) return true;
    // Once vrk has ended nothing more will come: look once more after
    // everything it sent has arrived, then give up.
    if (vrk_ && !vrkRunning()) {
      fence();
      return done(displayMessages());
    }
    if (Clock::now() >= deadline) return false;
    pollPause();
  }
}

bool RunFixture::waitForDisplay(const std::string& line, int occurrences, double timeoutSeconds) {
  // Counts every matching message under lineMatches' stamp rules, so occurrences 2 needs two
  // matching messages.
  return waitForDisplay(
      [&](const std::vector<RecordedMessage>& ms) {
        int n = 0;
        for (const auto& m : ms) n += lineMatches(renderDisplayLine(m), line);
        return n >= occurrences;
      },
      timeoutSeconds);
}

bool RunFixture::waitForModel(const std::string& line, int occurrences, double timeoutSeconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
  auto seen = [&] {
    int n = 0;
    for (const auto& m : modelMessages()) n += renderModelLine(m) == line;
    return n >= occurrences;
  };
  for (;;) {
    if (seen()) return true;
    // The fence must succeed as well, so a failed fence gives false even when the line is already
    // on file.
    if (vrk_ && !vrkRunning()) return fence() && seen();
    if (Clock::now() >= deadline) return false;
    pollPause();
  }
}

long long RunFixture::vrkAddress() const {
  // vrk's first words to the model are its log-on question, which carries
  // its address; the fixture's own requests never log on.
  for (const auto& m : modelMessages()) {
    // 0 until vrk's log-on question is on file.
    if (m.opcode == 0 && m.sender != 0) return m.sender;
  }
  return 0;
}

// Looks for an opcode 32 message from vrk at or after the last step; with no step recorded,
// lastStep is 0 and the whole recording counts. Gives up once vrk has ended or the deadline
// passes, with no fence.
bool RunFixture::waitForTimeQuery(double timeoutSeconds) {
  auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
  for (;;) {
    auto ms = modelMessages();
    long long vrk = vrkAddress();
    std::size_t lastStep = 0;
    for (std::size_t k = 0; k < ms.size(); ++k) {
      if (ms[k].opcode == stepOpcode_) lastStep = k;
    }
    for (std::size_t k = lastStep; vrk != 0 && k < ms.size(); ++k) {
      if (ms[k].opcode == 32 && ms[k].sender == vrk) return true;
    }
    if (Clock::now() >= deadline || (vrk_ && !vrkRunning())) return false;
    pollPause();
  }
}

// Collects vrk's argv and streams, the model's error output and the transcripts for a failing
// test; reading them through recorded() also moves the caches on.
std::string RunFixture::report() const {
  std::string out = "--- vrk argv:";
  for (const auto& a : vrkArgv_) out += " " + a;
  out += "\n--- vrk stdout:\n" + testsupport::readFile(dir_ + "/vrk.out");
  out += "--- vrk stderr:\n" + testsupport::readFile(dir_ + "/vrk.err");
  out += "--- model stderr:\n" + testsupport::readFile(dir_ + "/model.err");
  out += "--- display:\n" + displayTranscript();
  if (station_) out += "--- operator station:\n" + operatorTranscript();
  out += "--- model (set-values, steps):\n" + modelTranscript();
  return out;
}

}  // namespace testsupport

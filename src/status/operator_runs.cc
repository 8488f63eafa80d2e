/*
 * Starts one child program per script run, reads its merged output, ties it to a network address
 * through its single log-on question, keeps the text and action messages it sends, and stops it
 * with a stop message. Log-on questions arrive on the network thread into a mutex-guarded Handover
 * and are replayed on the main context into loggedOn, which gives the address to the one run named
 * by starting_. Each Run is held by shared pointers in runs_, in the read loop's ReadState and in
 * the exit wait's callback data, so it outlives its removal from runs_ until those callbacks
 * finish. The destructor clears each run's owner so that late callbacks do nothing. Both ended()
 * and the log-on timer clear starting_, which lets the next start through.
 */
#include "status/operator_runs.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "platform/protocol.h"

namespace status {

namespace protocol = platform::protocol;

// One run's state, shared between the station and the asynchronous callbacks. The destructor gives
// back the timer source, the process and the cancellable it holds.
struct OperatorStation::Run {
  int id = 0;
  std::string script;
  std::string state = "starting";
  std::optional<int> exitCode;
  std::string reason;
  std::int64_t address = 0;
  bool stopAsked = false;  // sent once the run has logged on
  bool stopSent = false;
  bool exited = false, outputDone = false;
  // Opcode and text pairs, oldest first, trimmed to maxStation; stationDropped counts those popped
  // from the front.
  std::deque<std::pair<int, std::string>> station;
  std::size_t stationDropped = 0;
  // The merged stdout and stderr, cut back to about the last 64 KiB as it grows.
  std::string output;
  GSubprocess* proc = nullptr;
  GCancellable* cancel = nullptr;
  guint logOnTimer = 0;
  OperatorStation* owner = nullptr;  // null once the station has gone
  ~Run() {
    // The timer's own callback zeroes logOnTimer before it returns, so only a source that is still
    // pending is removed here.
    if (logOnTimer) g_source_remove(logOnTimer);
    if (proc) g_object_unref(proc);
    if (cancel) g_object_unref(cancel);
  }
};

namespace {

using RunPtr = std::shared_ptr<OperatorStation::Run>;

// The output's last line that says something: why vrk ended.
std::string lastLine(const std::string& text) {
  // Works backwards one line at a time. For "error: x\n\n" the two empty lines after the newlines
  // are passed over and "error: x" is returned.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = text.rfind('\n', end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    std::string line = text.substr(start, end - start);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' '))
      line.pop_back();
    if (!line.empty()) return line;
    // Steps over the newline in front of the line just read; once start is 0 the first line has
    // been tried and the loop stops.
    end = start == 0 ? 0 : start - 1;
    if (start == 0) break;
  }
  return {};
}

// The RunPtr keeps the Run alive while a read is pending; the stream holds its own reference,
// which onRead drops at the end.
struct ReadState {
  RunPtr run;
  GInputStream* stream;
};

void readMore(ReadState* rs);

// Zero bytes means end of stream, a read error (which is dropped) or a cancel from the destructor.
// That case, or a station that has gone, ends the loop, marks outputDone and frees the ReadState
// along with its share of the Run.
void onRead(GObject* src, GAsyncResult* res, gpointer data) {
  auto* rs = static_cast<ReadState*>(data);
  GBytes* bytes = g_input_stream_read_bytes_finish(G_INPUT_STREAM(src), res, nullptr);
  gsize n = bytes ? g_bytes_get_size(bytes) : 0;
  OperatorStation::Run& run = *rs->run;
  if (n == 0 || !run.owner) {
    if (bytes) g_bytes_unref(bytes);
    run.outputDone = true;
    g_object_unref(rs->stream);
    delete rs;
    return;
  }
  run.output.append(static_cast<const char*>(g_bytes_get_data(bytes, nullptr)), n);
  g_bytes_unref(bytes);
  // For 70000 bytes, cut is 4464, and everything up to and including the first newline at or after
  // byte 4464 is erased, so the kept text starts on a line. With no newline, exactly cut bytes go.
  if (run.output.size() > (64u << 10)) {
    // The newest part, from a line's start.
    std::size_t cut = run.output.size() - (64u << 10);
    std::size_t nl = run.output.find('\n', cut);
    run.output.erase(0, nl == std::string::npos ? cut : nl + 1);
  }
  readMore(rs);
}

void readMore(ReadState* rs) {
  // Reads at most 8192 bytes per request; the run's cancellable lets the destructor end the loop.
  g_input_stream_read_bytes_async(rs->stream, 8192, G_PRIORITY_DEFAULT, rs->run->cancel, onRead,
                                  rs);
}

std::string ownDirectory() {
  char buf[PATH_MAX];
  // readlink does not add a terminator, hence the one byte held back and the NUL written after it.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  // Falls back to the current directory when the link cannot be read.
  if (n <= 0) return ".";
  buf[n] = '\0';
  std::string path = buf;
  auto slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

}  // namespace

std::string OperatorStation::siblingProgram(const std::string& name) {
  // An empty SIMRIG_BIN counts as unset.
  if (const char* bin = std::getenv("SIMRIG_BIN"); bin != nullptr && *bin != '\0') {
    return std::string(bin) + "/" + name;
  }
  return ownDirectory() + "/" + name;
}

OperatorStation::OperatorStation(platform::NatsConnection& conn, std::string program,
                                 std::string workDir, GMainContext* context, StationLimits limits)
    : conn_(conn),
      program_(std::move(program)),
      workDir_(std::move(workDir)),
      context_(context ? context : g_main_context_default()),
      limits_(limits),
      handover_(std::make_shared<Handover>()) {
  // Handover holds the only pointer back to the station that the network thread can reach; the
  // destructor clears it.
  handover_->station = this;
  platform::PeerOptions options;
  options.type = protocol::kTypeOperatorStation;
  options.name = "vrk-status operator station";
  options.context = context_;
  peer_ = std::make_unique<platform::Peer>(conn_, std::move(options));
  peer_->onMessage([this](platform::Peer::Delivery& d) { handleMessage(d); });
  // The log-on question names its asker; it is answered on the network
  // thread, and the asker is handed to the context here.
  const std::string logonSubject =
      protocol::logonSubject(conn_.settings().instance, protocol::kTypeOperatorStation);
  // The question handler captures only a weak pointer, so once the station's Handover is released
  // the handler finds nothing and returns.
  std::weak_ptr<Handover> weak = handover_;
  GMainContext* ctx = context_;
  peer_->onQuestion([weak, logonSubject, ctx](const platform::Peer::Delivery& d) {
    if (d.subject != logonSubject) return;
    auto h = weak.lock();
    if (!h) return;
    {
      std::lock_guard<std::mutex> guard(h->lock);
      if (h->askers.size() >= 1024) return;  // a flood of questions is no run of ours
      h->askers.push_back(d.message.sender);
    }
    // A heap-held shared pointer keeps the Handover alive until the context runs the callback; the
    // destroy notify deletes it.
    auto* keep = new std::shared_ptr<Handover>(h);
    g_main_context_invoke_full(
        ctx, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto& hh = *static_cast<std::shared_ptr<Handover>*>(p);
          std::vector<std::int64_t> askers;
          {
            std::lock_guard<std::mutex> guard(hh->lock);
            // One drain takes every asker queued so far, so a later callback may find the list
            // empty.
            askers.swap(hh->askers);
          }
          // A station cleared by its destructor drops the askers unanswered here.
          if (hh->station) {
            for (std::int64_t a : askers) hh->station->loggedOn(a);
          }
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer p) { delete static_cast<std::shared_ptr<Handover>*>(p); });
  });
}

// Clears the handover first, so queued log-ons reach no half-destroyed station. It then stops runs
// that have an address; a run still waiting for its log-on gets no stop.
OperatorStation::~OperatorStation() {
  {
    std::lock_guard<std::mutex> guard(handover_->lock);
    handover_->station = nullptr;
  }
  // Runs still going would lose the pipe their output goes to: they are
  // stopped the way the page stops them, not left to die of it.
  bool stopped = false;
  for (auto& run : runs_) {
    if (run->state != "ended" && run->address != 0) {
      sendStop(*run);
      stopped = true;
    }
  }
  // The flush runs only when a stop was queued, so that the stops leave before the peer is reset.
  if (stopped) conn_.flush(2000);
  peer_.reset();
  for (auto& run : runs_) {
    run->owner = nullptr;
    if (run->cancel) g_cancellable_cancel(run->cancel);
    // The log-on timer holds a raw Run pointer rather than a shared one, so it must be removed
    // before runs_ frees the runs.
    if (run->logOnTimer) g_source_remove(run->logOnTimer), run->logOnTimer = 0;
  }
}

bool OperatorStation::start(std::string& error) {
  return peer_->start(error);
}

void OperatorStation::changed() {
  if (changed_) changed_();
}

// Ids start at 1, so find(0), which is asked while no run is starting, finds nothing.
OperatorStation::Run* OperatorStation::find(int id) const {
  for (const auto& r : runs_) {
    if (r->id == id) return r.get();
  }
  return nullptr;
}

OperatorStation::Run* OperatorStation::byAddress(std::int64_t address) const {
  // Address 0 means not logged on; without this check every starting run would match.
  if (address == 0) return nullptr;
  for (const auto& r : runs_) {
    if (r->address == address) return r.get();
  }
  return nullptr;
}

std::size_t OperatorStation::active() const {
  std::size_t n = 0;
  // Starting and running runs both count.
  for (const auto& r : runs_) n += r->state != "ended";
  return n;
}

void OperatorStation::loggedOn(std::int64_t address) {
  Run* run = find(starting_);
  // vrk asks a second time only when the first question went unanswered;
  // the same asker twice is the same run.
  if (!run || byAddress(address)) return;
  // The asker's address now routes incoming messages and stop messages to this run.
  run->address = address;
  if (run->state == "starting") run->state = "running";
  if (run->logOnTimer) g_source_remove(run->logOnTimer), run->logOnTimer = 0;
  starting_ = 0;
  // A stop asked for before log-on had no address to go to, so it goes now.
  if (run->stopAsked) sendStop(*run);
  changed();
}

void OperatorStation::handleMessage(platform::Peer::Delivery& d) {
  // Only senders bound to a kept run are recorded.
  Run* run = byAddress(d.message.sender);
  if (!run) return;  // a run started elsewhere, or one forgotten
  const int op = d.message.opcode;
  std::string text;
  if (op == protocol::code(protocol::Opcode::kMessageText)) {
    auto m = protocol::MessageText::decode(d.message);
    if (!m) return;
    text = std::move(m->line);
  } else if (op == protocol::code(protocol::Opcode::kOperatorAction)) {
    auto m = protocol::OperatorAction::decode(d.message);
    if (!m) return;
    text = std::move(m->text);
  } else {
    return;  // the log-off at the end: the process's exit says more
  }
  run->station.emplace_back(op, std::move(text));
  // With maxStation 2000, the 2001st message pops the oldest and stationDropped becomes 1.
  if (run->station.size() > limits_.maxStation) {
    run->station.pop_front();
    ++run->stationDropped;
  }
  changed();
}

StationAnswer OperatorStation::startRun(const std::string& name, const std::string& path,
                                        const std::string& mid) {
  StationAnswer a;
  // The active limit is checked before the starting slot, so a full station answers 429 even while
  // a run is starting.
  if (active() >= limits_.maxActive) {
    a.status = 429;
    a.error = "too many runs at once (" + std::to_string(limits_.maxActive) +
              "); stop one or wait for one to end";
    return a;
  }
  if (starting_ != 0) {
    a.status = 409;
    a.error = "another run is starting; try again in a moment";
    return a;
  }
  // An argument vector, never a shell: a script name is one argument
  // whatever it holds. The server's address goes by the environment, not
  // the argument list, which every user of the machine can read.
  const std::string instance = "opsc:" + conn_.settings().instance;
  const char* argv[] = {program_.c_str(), "-instance",  instance.c_str(), "-mid",
                        mid.c_str(),      path.c_str(), nullptr};
  // With stderr merged into the stdout pipe, one reader collects both in their order.
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_MERGE));
  g_subprocess_launcher_setenv(launcher, "SIMRIG_NATS_URL", conn_.settings().url.c_str(), TRUE);
  g_subprocess_launcher_setenv(launcher, "SIMRIG_INSTANCE", conn_.settings().instance.c_str(),
                               TRUE);
  g_subprocess_launcher_set_cwd(launcher, workDir_.c_str());
  GError* err = nullptr;
  GSubprocess* proc = g_subprocess_launcher_spawnv(launcher, argv, &err);
  g_object_unref(launcher);
  if (!proc) {
    a.status = 500;
    // err may be null, and then "?" stands in its place.
    a.error = std::string("cannot start ") + program_ + ": " + (err ? err->message : "?");
    if (err) g_error_free(err);
    return a;
  }
  // A run is registered and made the starting one only after its process spawned.
  auto run = std::make_shared<Run>();
  run->id = nextId_++;
  run->script = name;
  run->proc = proc;
  run->cancel = g_cancellable_new();
  run->owner = this;
  runs_.push_back(run);
  starting_ = run->id;

  // Its output, as it comes (a pipe not read would stop vrk).
  auto* rs = new ReadState{run, G_INPUT_STREAM(g_object_ref(g_subprocess_get_stdout_pipe(proc)))};
  readMore(rs);
  // Its end.
  g_subprocess_wait_async(
      proc, run->cancel,
      [](GObject* src, GAsyncResult* res, gpointer data) {
        // The callback takes over the heap-held RunPtr, so the Run lives through ended(). After
        // the destructor has cancelled the wait, owner is null and ended() is skipped.
        auto* held = static_cast<RunPtr*>(data);
        RunPtr r = *held;
        delete held;
        g_subprocess_wait_finish(G_SUBPROCESS(src), res, nullptr);
        if (r->owner) r->owner->ended(*r, G_SUBPROCESS(src));
      },
      new RunPtr(run));
  // A vrk that never logs on (no model, a parse error) must not hold up
  // every later start.
  run->logOnTimer = g_timeout_add(
      static_cast<guint>(limits_.logOnWaitMs),
      [](gpointer p) -> gboolean {
        auto* r = static_cast<Run*>(p);
        r->logOnTimer = 0;
        // Frees the starting slot only if this run is still the one awaited; the run then counts
        // as running without an address, and a later log-on belongs to no run.
        if (r->owner && r->owner->starting_ == r->id) {
          r->owner->starting_ = 0;
          if (r->state == "starting") r->state = "running";
          r->owner->changed();
        }
        return G_SOURCE_REMOVE;
      },
      run.get());
  // Trims ended runs here as well as in ended().
  forgetEnded();
  changed();
  a.status = 201;
  a.run = run->id;
  return a;
}

void OperatorStation::ended(Run& run, GSubprocess* proc) {
  // An exited run gives up the starting slot, so a run that dies before log-on does not block
  // starts until the timer fires.
  if (run.logOnTimer) g_source_remove(run.logOnTimer), run.logOnTimer = 0;
  if (starting_ == run.id) starting_ = 0;
  run.exited = true;
  run.state = "ended";
  // A normal exit records its code; a signal leaves exitCode empty and puts the signal number in
  // reason.
  if (g_subprocess_get_if_exited(proc)) {
    run.exitCode = g_subprocess_get_exit_status(proc);
  } else if (g_subprocess_get_if_signaled(proc)) {
    run.reason = std::string("ended by signal ") + std::to_string(g_subprocess_get_term_sig(proc));
  }
  forgetEnded();
  changed();
}

// runs_ is oldest first, so the oldest ended runs go first. With keepEnded 20 and 22 ended, the
// first two ended runs are erased. A read loop may still hold an erased run until its stream ends.
void OperatorStation::forgetEnded() {
  std::size_t ended = 0;
  for (const auto& r : runs_) ended += r->state == "ended";
  for (auto it = runs_.begin(); it != runs_.end() && ended > limits_.keepEnded;) {
    if ((*it)->state == "ended") {
      it = runs_.erase(it);
      --ended;
    } else {
      ++it;
    }
  }
}

void OperatorStation::sendStop(Run& run) {
  // Callers send only to runs with a non-zero address.
  peer_->send(protocol::addressSubject(conn_.settings().instance, run.address), protocol::Stop{});
  run.stopSent = true;
}

StationAnswer OperatorStation::stopRun(int id) {
  StationAnswer a;
  a.run = id;
  Run* run = find(id);
  if (!run) {
    a.status = 404;
    a.error = "no run " + std::to_string(id);
    return a;
  }
  if (run->state == "ended") {
    a.status = 409;
    a.error = "run " + std::to_string(id) + " has ended";
    return a;
  }
  // stopAsked is kept so that loggedOn can send the stop later; 202 is answered even when nothing
  // has been sent yet.
  run->stopAsked = true;
  if (run->address != 0) sendStop(*run);
  changed();
  a.status = 202;
  return a;
}

namespace {

// Why a run ended: what vrk said last (its output's last line may come a
// moment after its exit), a signal, or nothing while it runs.
std::string reasonOf(const OperatorStation::Run& r) {
  // A signal's reason wins; a run still going gives its empty reason.
  if (r.state != "ended" || !r.reason.empty()) return r.reason;
  if (r.exitCode && *r.exitCode == 0) return "the run ended";
  // Exit 3 with output ending "bad model\n" gives "bad model"; exit 3 with no output gives "exit
  // code 3".
  std::string last = lastLine(r.output);
  return last.empty() ? "exit code " + std::to_string(r.exitCode.value_or(-1)) : last;
}

}  // namespace

// Summaries only; station messages and output are left to runJson.
nlohmann::json OperatorStation::runsJson() const {
  nlohmann::json list = nlohmann::json::array();
  for (const auto& r : runs_) {
    nlohmann::json j;
    j["id"] = r->id;
    j["script"] = r->script;
    j["state"] = r->state;
    j["exitCode"] = r->exitCode ? nlohmann::json(*r->exitCode) : nlohmann::json(nullptr);
    j["reason"] = reasonOf(*r);
    list.push_back(std::move(j));
  }
  return list;
}

nlohmann::json OperatorStation::runJson(int id) const {
  Run* r = find(id);
  // An unknown id gives JSON null rather than an object.
  if (!r) return nullptr;
  nlohmann::json j;
  j["id"] = r->id;
  j["script"] = r->script;
  j["state"] = r->state;
  j["exitCode"] = r->exitCode ? nlohmann::json(*r->exitCode) : nlohmann::json(nullptr);
  j["reason"] = reasonOf(*r);
  // Address 0 means not logged on and is shown as null.
  j["address"] = r->address ? nlohmann::json(r->address) : nlohmann::json(nullptr);
  j["stopAsked"] = r->stopAsked;
  nlohmann::json station = nlohmann::json::array();
  for (const auto& [op, text] : r->station) station.push_back({{"op", op}, {"text", text}});
  j["station"] = std::move(station);
  j["stationDropped"] = r->stationDropped;
  j["output"] = r->output;
  return j;
}

}  // namespace status

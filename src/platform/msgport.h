// The message-port library: VRK's only link to the SIMRIG network.
//
// Design choices and what they cost:
//
// * NATS carries everything (docs/protocol.md). One connection per process,
//   shared by every port; a port is both a handle on that link and one
//   message whose items are read back in the order they were pushed.
//
// * The link connects lazily, on the first call that needs the network, with
//   a short connect time-out. `vrk -parse` on a machine without a network
//   therefore ends at once. When no server can be reached the outcome is
//   remembered: log_on and is_user answer 0, writes are dropped, blocking
//   requests return null, all at once. The cost: a server that comes up later
//   is not found by the same process.
//
// * The process is a platform::Peer like every other peer (network_link.h):
//   the same log-on and discovery answers, subscriptions, log-on questions
//   and hand-over queue.
//
// * nats.c delivers on its own threads. Those threads only decode and hand
//   messages over (the peer's locked queue plus a wake-up of the
//   dispatcher);
//   every VRK callback (reply handlers, the non-reply handler, timers) runs on
//   the main thread, only inside kui1Event, kuiFlushInput, kuiMainLoop, the
//   pump of pmxRequestBlock or pmxScheduler. VRK thus needs no locks. The
//   cost is one wake-up hop per message. A blocking request keeps it small:
//   it sleeps on a condition variable that the hand-over signals and runs the
//   dispatch itself, without a round through GLib's poll, and stays at a bare
//   nats.c round trip (see bench/msgport_bench.cc).
//
// * Two questions are answered on the network threads, without VRK: log-on
//   for the process's own type and discovery (`who`). Status displays and
//   pmxctl can find a VRK even while it is busy in a long statement.
//
// * Messages are decoded strictly before they are handed over; a malformed
//   message is dropped whole and never reaches a handler.
//
// * Replies to blocking requests belong to the library and are recycled
//   after kReplyRing further blocking requests; replies given to handlers
//   live until the handler returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/network_settings.h"
#include "platform/wire.h"

namespace platform {

class NetworkLink;
class pmxMsgPort;

/// Gets a reply to pmxRequest: the reply port (valid until the handler
/// returns), the data given to pmxRequest, and 0.
using pmxReplyHandler = void (*)(pmxMsgPort* reply, void* data, int);
/// Gets every message that answers no request: its opcode and its port
/// (valid until the handler returns).
using pmxNonReplyHandler = void (*)(int opcode, pmxMsgPort* port);
/// What pmxRequestBlock runs while it waits (VRK passes kui1Event).
using pmxPump = void (*)();

/// Position argument of pop meaning "the next item".
inline constexpr int kPmxNext = -99999;
/// Blocking replies kept alive before the oldest is recycled.
inline constexpr std::size_t kReplyRing = 16;

class pmxMsgPort {
 public:
  /// The first port: reads -host and -instance from the command line itself
  /// (see resolveNetworkSettings) and prepares the process's link as a peer
  /// of process type `type`, named after argv[0] in discovery. Does not
  /// connect; that happens on first need. Making another first port replaces
  /// the link (old ports keep the old one). The last three integers are not
  /// used.
  pmxMsgPort(int argc, char** argv, int type, int, int, int);
  /// The same first port for a program that has read its own command line:
  /// joins `network` as a peer of process type `type`, named `name` in
  /// discovery.
  pmxMsgPort(const NetworkSettings& network, int type, const std::string& name);
  /// A port on the link of the first port. Without a first port, a link from
  /// the environment alone is made, as a VRK peer (type 0x800000).
  pmxMsgPort();
  ~pmxMsgPort();
  pmxMsgPort(const pmxMsgPort&) = delete;
  pmxMsgPort& operator=(const pmxMsgPort&) = delete;

  /// Simulation-time stamp written into every message sent through the port.
  double stamp = 0.0;
  /// Writes through this port go out in batches, on a connection of their
  /// own: for a flood of reports to one peer (the status display gets one
  /// per statement). Their order among themselves is kept; against other
  /// writes it is not. pmxFlush waits until the server has them.
  bool batched = false;

  /// Address of the peer of `type` that answers the log-on question, or 0
  /// when none answers within about a second (or there is no network).
  /// `instance`, `name` and `flag` are accepted and not used.
  int log_on(int type, int instance, const char* name, bool flag);
  /// The same as log_on for a peer that must not be missed: a peer of
  /// `type` that is on the network but does not answer within a second (a
  /// loaded machine) is asked again and counts as absent only after five
  /// seconds of silence; with no peer of `type` at all the answer is 0 at
  /// once, as from log_on. For the peers a run starts with.
  /// With `features`: the words the answer offered beyond the basic
  /// catalogue (protocol::kLineBatchFeature), empty when none answered.
  int log_on_patient(int type, std::vector<std::string>* features = nullptr);
  /// Tells the peer at `address` that this process leaves it (opcode 1).
  /// Returns 1 when sent, 0 when there is no network.
  int log_off(int address);
  /// The same question as log_on: the address of a peer of `type`, 0 once
  /// none is left. A peer that left is noticed at once; one that does not
  /// answer within a second is asked again and counts as gone only after
  /// five seconds of silence.
  int is_user(int type);

  /// Append an integer, a real (always sent as float64) or a copy of a text
  /// (null counts as ""). Return 1.
  int push(int value);
  int push(double value);
  int push(const char* text);
  /// Appends the items of a message composed in protocol.h, texts as they
  /// are. Returns 1.
  int push(std::vector<Item> items);
  /// The pushed items, moved out for sending (a write clears the port).
  std::vector<Item> takeItems() { return std::move(msg_.items); }

  /// Sends the pushed items as `opcode` from sender tag `mid` (null counts as
  /// "", blanks kept) to `destination`: a process-type number means every
  /// peer of that type, any other number one peer's address. The port is
  /// empty afterwards. Returns 1 when handed to the network, 0 when dropped
  /// (no network). The last two arguments are not used.
  int write(int destination, int opcode, const char* mid, int, bool);

  /// Take the next item when it has the asked type: non-zero and the value,
  /// else 0 and the cursor stays. `position` kPmxNext means the next item; a
  /// value >= 0 moves the cursor to that item (0-based) first. Texts belong
  /// to the port. An integer outside the 32-bit range is not taken.
  int pop(int& value, int position);
  int pop(double& value, int position);  // float64 and float32 items
  int pop(char*& text, int position, int);
  int pop(int& count, char**& texts, int position, int);

  /// Type of the next item (2 integer, 3 real, 11 float32 real, 7 text,
  /// 18 text list), 0 when none is left.
  int ctype();
  /// Non-zero when the items from the cursor on start with the types the
  /// template names: per item a letter, 'i' integer, 'r' real (float64 or
  /// float32), 't' text, 'l' text list, '*' any, each optionally followed by
  /// 'v' ("one value"; the letter alone means the same). Further items may
  /// follow. 0 for an unknown letter. "rvivrvrvrv" = real, int, 3 reals.
  int check_template(const char* tmpl);
  /// Skips `groups` groups of `itemsPerGroup` items, at most `limit` items.
  /// Non-zero when that many were there; otherwise the cursor goes to the
  /// end and 0 is returned.
  int seek(int groups, int itemsPerGroup, int limit);

  /// The message the port holds (pushed items, or a received message).
  const WireMessage& message() const { return msg_; }
  /// The opcode and sender of a received message.
  int opcode() const { return msg_.opcode; }
  std::int64_t sender() const { return msg_.sender; }
  /// This process's address on the network (fixed for the link's life).
  int address() const;

 private:
  friend struct PortAccess;
  friend pmxMsgPort* pmxRequestBlock(pmxMsgPort*, int, int, const char*, int, pmxPump);
  friend int pmxRequest(pmxMsgPort*, int, int, const char*, pmxReplyHandler, void*);
  explicit pmxMsgPort(std::shared_ptr<NetworkLink> link, WireMessage received);
  bool moveTo(int position);
  void clear();

  std::shared_ptr<NetworkLink> link_;
  WireMessage msg_;
  std::size_t cursor_ = 0;
  std::vector<std::unique_ptr<char*[]>> lists_;  // char** views handed out by pop
};

/// Sends a request and waits for its reply, at most `seconds`, running
/// `pump` meanwhile, so callbacks keep being served. With kui1Event or null
/// the library waits itself, serving what kui1Event would serve (timers,
/// handed-over messages; window events through GLib while a window is open). Returns the reply port
/// (owned by the library, valid until kReplyRing more blocking requests have returned), or null on
/// time-out, when nobody serves the destination, or without a network. The port is empty
/// afterwards.
pmxMsgPort* pmxRequestBlock(pmxMsgPort* port, int destination, int opcode, const char* mid,
                            int seconds, pmxPump pump);
/// Sends a request and returns at once; `handler` gets the reply later, on
/// the main thread, inside dispatch. A request that is never answered is
/// forgotten after kRequestExpirySeconds without calling the handler.
/// Returns 1 when sent, 0 when not (no network).
int pmxRequest(pmxMsgPort* port, int destination, int opcode, const char* mid,
               pmxReplyHandler handler, void* data);
inline constexpr int kRequestExpirySeconds = 120;
/// Opcode of a named message from the shared table, 0 when unknown.
int pmxFindNameOpcode(const char* name);
/// Connects the process's link if it is not yet, and answers whether the
/// network can be used (false: the server cannot be reached or refused the
/// credentials; the outcome is kept, as for every other call).
bool pmxNetworkUp();
/// Why the network cannot be used: the server (without credentials) and the
/// reason, e.g. "cannot connect to the NATS server at nats://h:4222:
/// Authentication Violation"; "" while it can, or before the first try.
std::string pmxNetworkError();
/// Waits, at most `timeoutMs`, until the server has every batched write
/// made so far (call it before the process ends, and before a log-off that
/// must not overtake them). False on time-out or without a network.
bool pmxFlush(int timeoutMs);
/// Sets the handler of messages that answer no request (null: drop them).
void pmxRegisterNonReply(pmxNonReplyHandler handler);
/// Hands every message received so far to its handler (replies to their
/// request, the rest to the non-reply handler). Timers are not run. The
/// argument is not used. Returns the number of messages handed on.
int pmxScheduler(int);

}  // namespace platform

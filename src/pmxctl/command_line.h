// The command line of pmxctl, the SIMRIG network tool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/message_table.h"
#include "platform/network_settings.h"
#include "platform/protocol.h"
#include "platform/wire.h"

namespace pmxctl {

/// Where a message goes: every peer of a process type, or one address.
struct Destination {
  std::int64_t number = 0;
  bool isType = false;
  /// The subject on an instance.
  std::string subject(const std::string& instance) const;
  /// "type 0x40000" or "address 1234", for messages.
  std::string describe() const;
};

/// Reads a destination: "0x..." in hex or a decimal number, above 0 and
/// within 31 bits. One of the four process-type numbers means the type;
/// any other number an address. nullopt for anything else.
std::optional<Destination> parseDestination(const std::string& text);

/// Reads one item written as i:INTEGER, r:REAL, f:REAL (sent as float32),
/// s:TEXT (the rest as it is, blanks kept) or l:A,B,C (a text list; "l:" is
/// the empty list). nullopt for an unknown prefix or a number that does not
/// read whole.
std::optional<platform::Item> parseItem(const std::string& text);

/// Reads an opcode: a number as for destinations (0 to 2^31-1), or a name
/// of the message table. nullopt for anything else, an unknown name
/// included.
std::optional<int> parseOpcode(const std::string& text, const platform::MessageTable& table);

/// One pmxctl invocation: the command, its arguments and options.
struct CommandLine {
  enum class Command { Who, Listen, Send, Request, Names, Get, Set, Vars, Watch };
  Command command = Command::Who;
  platform::NetworkSettings network;
  Destination destination;                          // listen, send, request
  int opcode = 0;                                   // send, request
  std::vector<platform::Item> items;                // send, request
  std::string tag = platform::protocol::kBlankTag;  // sender tag of send and request
  double stamp = 0.0;                               // stamp of send and request
  bool json = false;                                // listen, request: JSON lines
  long count = 0;                                   // listen: stop after this many; 0 never
  int waitMs = 300;                                 // who: how long replies are gathered
  int timeoutMs = 2000;                             // request
  std::optional<bool> logon;                        // listen: answer log-on (default by type)
  bool batches = false;                             // listen: offer line batches at log-on
  std::string name = "pmxctl listen";               // listen: name shown by who
  std::vector<std::string> variables;               // get, set, watch: model variable names
  std::string value;                                // set: the value as written
  int everyMs = 1000;                               // watch: period of the samples
};

/// The outcome of parsing: a command line, a request for help, or an error.
struct ParsedCommandLine {
  std::optional<CommandLine> commandLine;
  bool help = false;
  bool version = false;
  std::string error;  // usage error, for stderr (exit code 2)
};

/// Reads the arguments (argv[0] skipped) with the shared option layer
/// (platform/options.h). Options may stand anywhere; "--" ends them; a long
/// option takes its value as "--opt value" or "--opt=value"; a negative
/// number is an argument. Opcodes may be names of `table`. Unknown commands, options
/// or opcode names, missing or ill-formed arguments give the error text and
/// no command line.
ParsedCommandLine parseCommandLine(
    int argc, char* const* argv,
    const platform::MessageTable& table = platform::MessageTable::global());

/// The text of --help: the commands and every option with its help line.
std::string usage();

/// The line of --version.
std::string version();

/// Writes a usage error the way every tool does ("pmxctl: ERROR" and a hint
/// on stderr) and returns its exit code, 2.
int reportUsageError(const std::string& error);

}  // namespace pmxctl

// The table of named messages shared by every peer.
//
// A plain text file like /etc/services: one "name opcode" per line, "#" starts
// a comment. The project ships data/simrig.msgtab; env SIMRIG_MSGTAB names
// another. Reading it is lazy and happens once per process.
#pragma once

#include <map>
#include <string>

namespace platform {

class MessageTable {
 public:
  /// Parses table text. Malformed lines (no name, no number, a number that is
  /// not a positive integer) are skipped; the first entry of a name wins.
  static MessageTable parse(const std::string& text);
  /// Reads a file; an unreadable file (missing, not a regular file, larger
  /// than 1 MiB) gives an empty table, `ok()` false and `error()` saying why.
  static MessageTable load(const std::string& path);
  /// The process-wide table: SIMRIG_MSGTAB, else the shipped file.
  static const MessageTable& global();
  /// The path `global()` reads.
  static std::string defaultPath();

  /// Opcode of a name, 0 when unknown.
  int opcode(const std::string& name) const;
  /// Name of an opcode, "" when unknown.
  std::string name(int opcode) const;
  bool ok() const { return ok_; }
  /// Why the file was not read ("is a FIFO"); empty when `ok()`.
  const std::string& error() const { return error_; }
  const std::map<std::string, int>& entries() const { return byName_; }

 private:
  std::map<std::string, int> byName_;
  std::map<int, std::string> byOpcode_;
  bool ok_ = true;
  std::string error_;
};

}  // namespace platform

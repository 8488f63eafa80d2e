// The scripts an operator may start: the .vrk and .vrf files under one
// directory, and how a name a client sends is found among them.
//
// A name is a path relative to the directory. It is refused when it is
// absolute, empty, holds "..", a NUL or a backslash, or, once every
// symbolic link in it is followed, leads out of the directory or to
// anything but a regular file: a client can make nothing start that the
// directory does not hold.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace status {

/// How a script's name was judged.
enum class ScriptVerdict { kFound, kOutside, kMissing, kNotScript };

class ScriptDirectory {
 public:
  /// The directory `dir`, resolved once (its real path). ok() is false with
  /// error() (one line) when it is not a directory that can be read.
  explicit ScriptDirectory(const std::string& dir);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  /// The directory's real path.
  const std::string& root() const { return root_; }

  /// The scripts, by their names relative to the directory, sorted. At most
  /// kMaxScripts, from at most kMaxDepth directories down; symbolic links
  /// to directories are not followed (a loop must not make it endless).
  std::vector<std::string> list() const;

  /// Judges `name`; with kFound, `path` is the script's real path, inside
  /// the directory.
  ScriptVerdict resolve(const std::string& name, std::string& path) const;

  static constexpr std::size_t kMaxScripts = 2000;
  static constexpr int kMaxDepth = 8;
  static constexpr std::size_t kMaxName = 1024;

 private:
  std::string root_;
  std::string error_;
};

/// Whether `name` ends in .vrk or .vrf (any case).
bool isScriptName(const std::string& name);

}  // namespace status

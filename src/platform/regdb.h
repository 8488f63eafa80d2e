// The configuration database behind kuiReadRegdbKey / kuiReadRegdbStrValue:
// a GLib key file whose groups are the database keys and whose entries keep
// their order in the file (the file format is in docs/configuration.md).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace platform {

class Regdb {
 public:
  struct Entry {
    std::string name;
    std::string text;  // unescaped as GKeyFile does (\n, \t, \s, \\)
  };

  /// Reads `path`. A missing or unreadable file, or one that is not a valid
  /// key file, gives an empty database (VRK then loads nothing).
  static Regdb load(const std::string& path);
  /// The database at `path`, read once per process and path; the strings it
  /// holds live until the process ends, so pointers into it stay valid.
  static const Regdb& cached(const std::string& path);
  /// $SIMRIG_REGDB, else $XDG_CONFIG_HOME/simrig/regdb.ini, else
  /// $HOME/.config/simrig/regdb.ini.
  static std::string defaultPath();

  /// The entries of `group` in file order; empty when there is no such group.
  const std::vector<Entry>& group(const std::string& name) const;

 private:
  std::map<std::string, std::vector<Entry>> groups_;
};

}  // namespace platform

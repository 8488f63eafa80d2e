#include "platform/message_table.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <sstream>

#include "platform/bounded_file.h"

#ifndef VRK_DATA_DIR
#define VRK_DATA_DIR "data"
#endif
#ifndef VRK_INSTALLED_DATA_DIR
#define VRK_INSTALLED_DATA_DIR "/usr/share/simrig"
#endif

namespace platform {

MessageTable MessageTable::parse(const std::string& text) {
  MessageTable t;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) line.resize(hash);
    std::istringstream fields(line);
    std::string name, number;
    if (!(fields >> name >> number)) continue;
    char* end = nullptr;
    long op = std::strtol(number.c_str(), &end, 10);
    if (*end != '\0' || op <= 0 || op > INT_MAX) continue;
    if (t.byName_.emplace(name, static_cast<int>(op)).second) {
      t.byOpcode_.emplace(static_cast<int>(op), name);
    }
  }
  return t;
}

MessageTable MessageTable::load(const std::string& path) {
  // A FIFO or /dev/zero named by SIMRIG_MSGTAB must not hold a peer at its
  // start for ever.
  BoundedFile file = readBoundedFile(path, kMaxMessageTableBytes, "message table");
  if (!file.ok()) {
    MessageTable t;
    t.ok_ = false;
    t.error_ = std::move(file.reason);
    return t;
  }
  return parse(file.text);
}

std::string MessageTable::defaultPath() {
  if (const char* e = std::getenv("SIMRIG_MSGTAB"); e && *e) return e;
  // An installed tree keeps the table beside the binaries' share folder; a
  // build tree reads the one in the source checkout.
  char exe[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) {
    exe[n] = '\0';
    std::string dir(exe);
    dir.resize(dir.rfind('/'));
    std::string installed = dir + "/../share/simrig/simrig.msgtab";
    if (::access(installed.c_str(), R_OK) == 0) return installed;
  }
  // A build tree reads the checkout's copy; a binary copied away from both
  // falls back on the installed one.
  std::string source = std::string(VRK_DATA_DIR) + "/simrig.msgtab";
  std::string system = std::string(VRK_INSTALLED_DATA_DIR) + "/simrig.msgtab";
  if (::access(source.c_str(), R_OK) != 0 && ::access(system.c_str(), R_OK) == 0) return system;
  return source;
}

const MessageTable& MessageTable::global() {
  static const MessageTable table = load(defaultPath());
  return table;
}

int MessageTable::opcode(const std::string& name) const {
  auto it = byName_.find(name);
  return it == byName_.end() ? 0 : it->second;
}

std::string MessageTable::name(int opcode) const {
  auto it = byOpcode_.find(opcode);
  return it == byOpcode_.end() ? std::string() : it->second;
}

}  // namespace platform

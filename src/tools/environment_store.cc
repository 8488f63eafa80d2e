// Loading the stored environment at the start of a run.
#include "tools/environment_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/regdb.h"
#include "platform/toolkit.h"

extern char** environ;

namespace tools {

namespace {

constexpr const char* kKey = "environment";
// The longest "NAME=text" Linux passes on to a program that is started
// (MAX_ARG_STRLEN, terminator included): a longer variable would make every
// execute command of the run fail, so it is not set.
constexpr std::size_t kMaxAssignment = 128 * 1024;

// The longest text a variable of this name may hold.
std::size_t longestText(const std::string& name) {
  return name.size() + 2 >= kMaxAssignment ? 0 : kMaxAssignment - name.size() - 2;
}

// The process environment while the stored entries are applied. setenv and
// getenv walk every variable on each call, which made a store of tens of
// thousands of entries take minutes; here each name is found through a hash
// map, and the environment is written back once, as one new array. setenv's
// and unsetenv's rules are kept: a set replaces the first variable of that
// name in place or appends one, an unset removes every variable of that
// name, and a name that is empty or holds '=' changes nothing.
class Environment {
 public:
  /// The process environment, with room for `more` variables.
  explicit Environment(std::size_t more) {
    std::size_t count = 0;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) ++count;
    slots_.reserve(count + more);
    first_.reserve(count + more);
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const char* eq = std::strchr(*e, '=');
      // An entry without '=' is kept as it is and matches no name.
      std::string name = eq != nullptr ? std::string(*e, static_cast<std::size_t>(eq - *e)) : "";
      slots_.push_back({name, eq != nullptr ? std::string(eq + 1) : std::string(), *e, true});
      if (eq == nullptr) continue;
      auto [it, fresh] = first_.emplace(std::move(name), slots_.size() - 1);
      if (!fresh) duplicates_.emplace(it->first, slots_.size() - 1);
    }
  }

  const char* get(const std::string& name) const {
    auto it = first_.find(name);
    return it == first_.end() ? nullptr : slots_[it->second].value.c_str();
  }

  void assign(const std::string& name, const std::string& text) {
    if (name.empty() || name.find('=') != std::string::npos) return;
    // As the platform's environment assignment: nothing after "=" removes it.
    if (text.empty()) {
      unset(name);
      return;
    }
    auto it = first_.find(name);
    if (it != first_.end()) {
      Slot& slot = slots_[it->second];
      slot.value = text;
      slot.original = nullptr;
      return;
    }
    slots_.push_back({name, text, nullptr, true});
    first_.emplace(name, slots_.size() - 1);
  }

  /// Makes the process environment the one built here. The strings and the
  /// array stay allocated for the rest of the process, as setenv's do: a
  /// later environment, or someone who kept `environ`, may still point to
  /// them.
  void install() const {
    Installed& kept = installed();
    std::size_t alive = 0;
    for (const Slot& s : slots_) alive += s.alive ? 1 : 0;
    auto array = std::make_unique<char*[]>(alive + 1);
    std::size_t k = 0;
    for (const Slot& s : slots_) {
      if (!s.alive) continue;
      if (s.original != nullptr) {
        array[k++] = s.original;
        continue;
      }
      std::string entry = s.name + "=" + s.value;
      auto copy = std::make_unique<char[]>(entry.size() + 1);
      std::memcpy(copy.get(), entry.c_str(), entry.size() + 1);
      array[k++] = copy.get();
      kept.strings.push_back(std::move(copy));
    }
    array[k] = nullptr;
    environ = array.get();
    kept.arrays.push_back(std::move(array));
  }

 private:
  struct Slot {
    std::string name;
    std::string value;
    char* original;  // the process's own entry while it is unchanged
    bool alive;
  };

  void unset(const std::string& name) {
    auto it = first_.find(name);
    if (it == first_.end()) return;
    slots_[it->second].alive = false;
    first_.erase(it);
    // Only the environment the process started with can hold a name twice.
    auto [from, to] = duplicates_.equal_range(name);
    for (auto d = from; d != to; ++d) slots_[d->second].alive = false;
    duplicates_.erase(from, to);
  }

  // What install() allocated, reachable for as long as the process
  // environment may point into it: the whole process.
  struct Installed {
    std::vector<std::unique_ptr<char[]>> strings;
    std::vector<std::unique_ptr<char*[]>> arrays;
  };
  static Installed& installed() {
    static Installed* const kept = new Installed();  // never destroyed: see above
    return *kept;
  }

  std::vector<Slot> slots_;
  std::unordered_map<std::string, std::size_t> first_;  // name -> first live slot
  std::unordered_multimap<std::string, std::size_t> duplicates_;
};

}  // namespace

void loadStoredEnvironment(int) {
  // The database is read once: an entry that sets HOME, XDG_CONFIG_HOME or
  // SIMRIG_REGDB must not make the remaining entries come from another file.
  const std::vector<platform::Regdb::Entry>& entries =
      platform::Regdb::cached(platform::Regdb::defaultPath()).group(kKey);
  if (entries.empty()) return;
  Environment env(entries.size());
  for (const auto& e : entries) {
    if (e.text.size() > longestText(e.name)) {
      std::fprintf(stderr,
                   "vrk: the stored environment variable %s is longer than %zu characters and is "
                   "not set\n",
                   e.name.c_str(), longestText(e.name));
      continue;
    }
    env.assign(e.name, e.text);
  }
  const platform::EnvironmentLookup lookup = [&env](const std::string& name) {
    return env.get(name);
  };
  std::string expanded;
  for (const auto& e : entries) {
    if (e.text.size() > longestText(e.name)) continue;  // said in the first pass
    if (!platform::expandEnvironmentReferences(e.text, longestText(e.name), expanded, lookup)) {
      std::fprintf(stderr,
                   "vrk: the stored environment variable %s would be longer than %zu characters "
                   "with its references expanded and keeps its text as stored\n",
                   e.name.c_str(), longestText(e.name));
      continue;
    }
    env.assign(e.name, expanded);
  }
  env.install();
  std::fflush(stderr);
}

}  // namespace tools

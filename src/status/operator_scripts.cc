/*
 * Resolves a configured directory once to its real path, lists the script files beneath it, and
 * judges names sent by clients against it. list walks by file descriptor without following links
 * to directories, then passes its result through resolve, so every listed name is one that resolve
 * accepts. resolve first refuses a name by its text, then by the real path it reaches, and then by
 * that file's type and extension.
 */
#include "status/operator_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace status {

bool isScriptName(const std::string& name) {
  // At least five characters, so a bare ".vrk" with no stem is refused.
  if (name.size() < 5) return false;
  const char* ext = name.c_str() + name.size() - 4;
  return strcasecmp(ext, ".vrk") == 0 || strcasecmp(ext, ".vrf") == 0;
}

ScriptDirectory::ScriptDirectory(const std::string& dir) {
  // Links in the directory's own path are resolved once; every later check compares against root_.
  char* real = ::realpath(dir.c_str(), nullptr);
  if (!real) {
    error_ = "--operator " + dir + ": " + std::strerror(errno);
    return;
  }
  root_ = real;
  std::free(real);
  struct stat st {};
  if (::stat(root_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    error_ = "--operator " + dir + ": not a directory";
  } else if (::access(root_.c_str(), R_OK | X_OK) != 0) {
    error_ = "--operator " + dir + ": " + std::strerror(errno);
  }
}

namespace {

// Walks one directory, opened relative to its parent without following a
// link, so that a link swapped in meanwhile cannot take the walk elsewhere.
void walk(int dirFd, const std::string& prefix, int depth, std::vector<std::string>& out) {
  // fdopendir takes over dirFd on success; on failure it is closed here.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  std::vector<std::string> subdirs;
  while (dirent* e = ::readdir(d)) {
    if (out.size() >= ScriptDirectory::kMaxScripts) break;
    std::string name = e->d_name;
    // Hidden entries are skipped.
    if (name == "." || name == ".." || name.front() == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      subdirs.push_back(name);
    } else if (isScriptName(name) && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      out.push_back(prefix + name);
    }
  }
  // The root is depth 0, so with kMaxDepth 8 directories down to eight levels below it are read.
  if (depth < ScriptDirectory::kMaxDepth) {
    for (const std::string& sub : subdirs) {
      if (out.size() >= ScriptDirectory::kMaxScripts) break;
      // O_NOFOLLOW refuses a subdirectory swapped for a link between the listing and the open.
      int fd = ::openat(::dirfd(d), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) walk(fd, prefix + sub + "/", depth + 1, out);
    }
  }
  ::closedir(d);
}

}  // namespace

std::vector<std::string> ScriptDirectory::list() const {
  std::vector<std::string> out;
  if (!ok()) return out;
  int fd = ::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return out;
  walk(fd, "", 0, out);
  // A link listed above may lead out of the directory: only what resolve()
  // would start is listed.
  std::string ignored;
  out.erase(std::remove_if(
                out.begin(), out.end(),
                [&](const std::string& n) { return resolve(n, ignored) != ScriptVerdict::kFound; }),
            out.end());
  std::sort(out.begin(), out.end());
  return out;
}

ScriptVerdict ScriptDirectory::resolve(const std::string& name, std::string& path) const {
  if (name.empty() || name.size() > kMaxName || name.front() == '/' ||
      name.find('\0') != std::string::npos || name.find('\\') != std::string::npos) {
    return ScriptVerdict::kOutside;
  }
  // ".." as any part of the path, however the rest resolves.
  for (std::size_t pos = 0; pos <= name.size();) {
    std::size_t end = name.find('/', pos);
    if (end == std::string::npos) end = name.size();
    if (name.compare(pos, end - pos, "..") == 0) return ScriptVerdict::kOutside;
    pos = end + 1;
  }
  // A root of "/" already ends in a slash, which avoids "//".
  const std::string inside = root_ == "/" ? root_ : root_ + "/";
  const std::string joined = inside + name;
  char* real = ::realpath(joined.c_str(), nullptr);
  if (!real) {
    // A dangling link, or a path through one, may point anywhere: only a
    // name that plainly is not there is "missing".
    struct stat st {};
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return ScriptVerdict::kOutside;
    // Only a failure that plainly means absence gives kMissing; any other realpath failure counts
    // as outside.
    return errno == ENOENT || errno == ENOTDIR ? ScriptVerdict::kMissing : ScriptVerdict::kOutside;
  }
  std::string resolved = real;
  std::free(real);
  // The prefix carries the trailing slash, so for root "/s" a path "/s2/x" is refused.
  if (resolved.compare(0, inside.size(), inside) != 0) return ScriptVerdict::kOutside;
  struct stat st {};
  if (::stat(resolved.c_str(), &st) != 0) return ScriptVerdict::kMissing;
  // The extension is checked on the resolved path, so a "x.vrk" link to a text file gives
  // kNotScript.
  if (!S_ISREG(st.st_mode) || !isScriptName(resolved)) return ScriptVerdict::kNotScript;
  path = resolved;
  return ScriptVerdict::kFound;
}

}  // namespace status

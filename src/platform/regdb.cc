// Configuration database as a GLib key file.
#include "platform/regdb.h"

#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/bounded_file.h"

namespace platform {

Regdb Regdb::load(const std::string& path) {
  Regdb db;
  // Read here rather than by GLib: a FIFO or a device named by SIMRIG_REGDB
  // must not hold the run at its start for ever. A file that cannot be
  // opened (missing, no permission) is simply an empty database; one that is
  // not a bounded regular file is said.
  BoundedFile file = readBoundedFile(path, kMaxRegdbBytes, "stored environment");
  if (!file.ok()) {
    if (file.refusal != FileRefusal::kCannotOpen) {
      std::fprintf(stderr, "%s: cannot read the stored environment %s\n",
                   program_invocation_short_name, file.describe(path).c_str());
    }
    return db;
  }
  GKeyFile* kf = g_key_file_new();
  if (g_key_file_load_from_data(kf, file.text.data(), file.text.size(), G_KEY_FILE_NONE, nullptr)) {
    gsize ngroups = 0;
    gchar** groups = g_key_file_get_groups(kf, &ngroups);
    for (gsize g = 0; g < ngroups; ++g) {
      std::vector<Entry>& entries = db.groups_[groups[g]];
      gsize nkeys = 0;
      gchar** keys = g_key_file_get_keys(kf, groups[g], &nkeys, nullptr);
      std::set<std::string> seen;
      for (gsize k = 0; keys && k < nkeys; ++k) {
        // A name given twice is listed twice but has one value (the last):
        // one entry, at the place of the first.
        if (!seen.insert(keys[k]).second) continue;
        GError* err = nullptr;
        gchar* text = g_key_file_get_string(kf, groups[g], keys[k], &err);
        // GLib reports an unknown escape such as the \b of a Windows path as
        // an error but still returns the text with the backslash kept; that
        // text is what the user meant, so it is used.
        if (text) entries.push_back({keys[k], text});
        if (err) g_error_free(err);
        g_free(text);
      }
      g_strfreev(keys);
    }
    g_strfreev(groups);
  }
  g_key_file_free(kf);
  return db;
}

const Regdb& Regdb::cached(const std::string& path) {
  // Callers keep char* into the entries ("the strings stay the toolkit's"),
  // so a database once read is never freed or replaced.
  static std::map<std::string, std::unique_ptr<Regdb>>* cache =
      new std::map<std::string, std::unique_ptr<Regdb>>();
  auto it = cache->find(path);
  if (it == cache->end()) {
    it = cache->emplace(path, std::make_unique<Regdb>(load(path))).first;
  }
  return *it->second;
}

std::string Regdb::defaultPath() {
  if (const char* p = std::getenv("SIMRIG_REGDB"); p && *p) return p;
  // g_get_user_config_dir caches its answer for the process; reading the
  // variable here keeps a later change of XDG_CONFIG_HOME effective.
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) {
    base = x;
  } else if (const char* h = std::getenv("HOME"); h && *h) {
    base = std::string(h) + "/.config";
  } else {
    base = g_get_user_config_dir();
  }
  return base + "/simrig/regdb.ini";
}

const std::vector<Regdb::Entry>& Regdb::group(const std::string& name) const {
  static const std::vector<Entry> none;
  auto it = groups_.find(name);
  return it == groups_.end() ? none : it->second;
}

}  // namespace platform

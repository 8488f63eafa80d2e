// A kept run as files to take away: the whole run as JSON, its trends as
// CSV. Both are made from what the board keeps, so they are as bounded as
// the board is.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "status/board.h"
#include "status/board_run.h"

namespace status {

using nlohmann::json;

namespace {

// One CSV field. Texts come from scripts and the model: a field is quoted
// when it holds a comma, quote or line end, and a text that a spreadsheet
// would take for a formula (=, +, -, @, tab, carriage return first) gets a
// leading apostrophe, so that opening the file runs nothing.
std::string csvText(const std::string& s) {
  std::string v = s;
  if (!v.empty() && std::string("=+-@\t\r").find(v[0]) != std::string::npos) v.insert(0, "'");
  if (v.find_first_of(",\"\r\n") == std::string::npos && v == s) return v;
  std::string out = "\"";
  for (char c : v) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

// A number as a spreadsheet reads it back exactly: the shortest such form,
// without an exponent unless the number is very large or very small.
std::string csvNumber(double v) {
  if (!std::isfinite(v)) return "";
  const bool plain = std::fabs(v) < 1e15 && (v == 0 || std::fabs(v) >= 1e-4);
  char buf[40];
  for (int prec = 1; prec <= 17; ++prec) {
    std::snprintf(buf, sizeof buf, "%.*g", prec, v);
    if (std::strtod(buf, nullptr) == v && (!plain || !std::strchr(buf, 'e'))) break;
  }
  return buf;
}

}  // namespace

std::optional<std::string> Board::exportJson(int id) const {
  const Run* r = runById(id);
  if (!r) return std::nullopt;
  json j = runJson(*r, true);
  j.erase("full");
  json out = {{"format", "vrk-status run"}, {"run", std::move(j)}};
  return out.dump(1, ' ', false, json::error_handler_t::replace) + "\n";
}

std::optional<std::string> Board::exportCsv(int id) const {
  const Run* r = runById(id);
  if (!r) return std::nullopt;
  // Columns in the order the listing names the variables; rows at every
  // time any of them was sampled.
  std::vector<const std::string*> columns;
  std::set<double> times;
  for (const auto& name : r->trendNames) {
    auto s = r->samples.find(name);
    auto t = r->states.find(name);
    if (s == r->samples.end() && t == r->states.end()) continue;
    columns.push_back(&name);
    if (s != r->samples.end())
      for (const auto& p : s->second.items()) times.insert(p.sim);
    if (t != r->states.end())
      for (const auto& p : t->second.items()) times.insert(p.sim);
  }
  std::string out = "sim";
  for (const std::string* name : columns) {
    std::string head = *name;
    auto info = r->info.find(*name);
    if (info != r->info.end() && info->second.unit && !info->second.unit->empty())
      head += " [" + *info->second.unit + "]";
    out += "," + csvText(head);
  }
  out += "\n";
  // Each column walks its own points along the rows: numbers where sampled
  // at that time, a text variable's state from its change on.
  std::vector<std::size_t> at(columns.size(), 0);
  for (double time : times) {
    out += csvNumber(time);
    for (std::size_t c = 0; c < columns.size(); ++c) {
      out += ",";
      if (auto s = r->samples.find(*columns[c]); s != r->samples.end()) {
        const auto& pts = s->second.items();
        while (at[c] < pts.size() && pts[at[c]].sim < time) ++at[c];
        if (at[c] < pts.size() && pts[at[c]].sim == time) out += csvNumber(pts[at[c]].value);
      } else {
        const auto& pts = r->states.find(*columns[c])->second.items();
        while (at[c] + 1 < pts.size() && pts[at[c] + 1].sim <= time) ++at[c];
        if (!pts.empty() && pts[at[c]].sim <= time) out += csvText(pts[at[c]].text);
      }
    }
    out += "\n";
  }
  return out;
}

}  // namespace status

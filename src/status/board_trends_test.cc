// The board's trends (thinned from the run's start, text states, units),
// the run tree and the exports, against message sequences as vrk sends them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "status/board.h"
#include "status/web_server.h"

namespace status {
namespace {

using nlohmann::json;
using platform::Item;
using platform::WireMessage;

WireMessage wireMessage(int op, std::vector<Item> items, double stamp, std::int64_t sender) {
  return WireMessage{op, "   ", sender, stamp, std::move(items)};
}

// A run of vrk `sender` on `script` with these listing lines, started at
// simulation time `start`.
void startRun(Board& b, std::int64_t sender, const std::string& script,
              const std::vector<std::string>& lines, double start = 0) {
  b.receive(wireMessage(515, {}, 0, sender));
  b.receive(wireMessage(505, {Item::text(script)}, 0, sender));
  for (std::size_t i = 0; i < lines.size(); ++i) {
    b.receive(wireMessage(
        506, {Item::integer(static_cast<std::int64_t>(i + 1)), Item::text(lines[i])}, 0, sender));
  }
  b.receive(wireMessage(507, {}, 0, sender));
  b.receive(wireMessage(512, {}, start, sender));
}

// Applies a delta to the page's view the way status.js does: tails
// appended, thinned trends replaced whole, the rest replaced.
void applyDelta(json& view, const json& d) {
  if (d.is_null()) return;
  for (const auto& r : d["runs"]) {
    const std::string id = std::to_string(r["id"].get<int>());
    if (r["full"].get<bool>() || !view.contains(id)) {
      view[id] = r;
      continue;
    }
    json& old = view[id];
    for (const char* k : {"listing", "executed", "fired", "events", "outputs"}) {
      for (const auto& x : r[k]) old[k].push_back(x);
    }
    for (const std::string kind : {"samples", "states"}) {
      if (r.contains(kind)) {
        for (const auto& [name, pts] : r[kind].items()) {
          for (const auto& p : pts) old[kind][name].push_back(p);
        }
      }
      if (r.contains(kind + "Reset")) {
        for (const auto& [name, pts] : r[kind + "Reset"].items()) old[kind][name] = pts;
      }
    }
    for (const auto& [k, v] : r.items()) {
      if (k != "listing" && k != "executed" && k != "fired" && k != "events" && k != "outputs" &&
          k != "samples" && k != "states" && k != "samplesReset" && k != "statesReset" &&
          k != "full") {
        old[k] = v;
      }
    }
  }
}

// Every point from the run's start stays on the trend: a full log is
// thinned, its first point kept, and a page that applies the deltas sees
// what a new page gets, wherever the deltas were cut.
TEST(BoardTrends, AFullTrendIsThinnedFromItsStartAndDeltasStillAddUp) {
  BoardLimits limits;
  limits.maxSamples = 8;
  for (int every : {1, 2, 3, 7, 50}) {
    Board b(limits);
    startRun(b, 1, "t.vrk", {"{a} = {b}"}, 100);
    json view = json::object();
    for (int i = 0; i < 40; ++i) {
      b.addSample("a", 100 + i, i * 10);
      b.addState("b", 100 + i, i < 20 ? "low" : (i < 30 ? "mid" : "high"));
      if (i % every == 0) applyDelta(view, b.takeDelta());
    }
    applyDelta(view, b.takeDelta());
    json snap = b.snapshot()["runs"][0];
    json mine = view["1"];
    mine["full"] = true;
    EXPECT_EQ(mine.dump(), snap.dump()) << "deltas every " << every;
    const json& a = snap["samples"]["a"];
    EXPECT_LE(a.size(), 8u);
    EXPECT_EQ(a.front().dump(), "[100.0,0.0]");  // the run's start stays
    EXPECT_EQ(a.back().dump(), "[139.0,390.0]");
    // Only the changes of a text variable are kept.
    EXPECT_EQ(snap["states"]["b"].dump(), R"([[100.0,"low"],[120.0,"mid"],[130.0,"high"]])");
  }
}

// Units and limits go with the run's trends; a snapshot without any says
// nothing of them.
TEST(BoardTrends, UnitsAndLimitsOfTheTrendedVariables) {
  Board b;
  startRun(b, 1, "t.vrk", {"{Level} = {mode}"});
  EXPECT_FALSE(b.snapshot()["runs"][0].contains("vars"));
  b.setVariableInfo("LEVEL", VariableInfo{"m", 0.0, 8.0});
  b.setVariableInfo("mode", VariableInfo{});
  b.setVariableInfo("not.trended", VariableInfo{"K", std::nullopt, std::nullopt});
  EXPECT_EQ(b.snapshot()["runs"][0]["vars"].dump(),
            R"({"Level":{"max":8.0,"min":0.0,"unit":"m"},"mode":{}})");
  json d = b.takeDelta();
  EXPECT_TRUE(d["runs"][0].contains("vars"));
  // The same again changes nothing.
  b.setVariableInfo("level", VariableInfo{"m", 0.0, 8.0});
  EXPECT_TRUE(b.takeDelta().is_null());
}

// Which run an execute statement started: by order, and by the script an
// execute line names when several wait for their child.
TEST(BoardTrends, RunsStartedByExecuteStandUnderTheirParent) {
  struct Step {
    std::int64_t sender;
    int line;  // > 0: a line report; 0: the run of `script` begins
    std::string script;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::string want;  // run: its parent, in order
  };
  const std::vector<std::string> parent = {"execute(\"sub/b.vrk\")", "execute(\"c.vrk\")", "x = 1"};
  const std::vector<Case> cases = {
      {"the execute is reported before the child begins",
       {{1, 0, "a.vrk"}, {1, 1, ""}, {2, 0, "/tmp/sub/b.vrk"}},
       "1:- 2:1 "},
      {"the child begins before the parent's batch of line reports comes",
       {{1, 0, "a.vrk"}, {2, 0, "b.vrk"}, {1, 1, ""}},
       "1:- 2:1 "},
      {"each child to the execute that names it",
       {{1, 0, "a.vrk"}, {4, 0, "d.vrk"}, {4, 1, ""}, {1, 1, ""}, {3, 0, "c.vrk"}, {2, 0, "b.vrk"}},
       "1:- 2:- 3:2 4:1 "},
      {"a run started by hand that has run lines is not taken by another's execute",
       {{1, 0, "a.vrk"}, {2, 0, "other.vrk"}, {2, 3, ""}, {1, 2, ""}},
       "1:- 2:- "},
      {"no execute, no parent", {{1, 0, "a.vrk"}, {1, 3, ""}, {2, 0, "b.vrk"}}, "1:- 2:- "},
  };
  for (const auto& c : cases) {
    Board b;
    for (const auto& s : c.steps) {
      if (s.line == 0) {
        startRun(b, s.sender, s.script,
                 s.sender == 1   ? parent
                 : s.sender == 4 ? std::vector<std::string>{"  execute(\"C.vrk\", n, \"TAG\")"}
                                 : std::vector<std::string>{"x = 1", "y = 2", "z = 3"});
      } else {
        b.receive(wireMessage(508, {Item::integer(s.line)}, 1, s.sender));
      }
    }
    std::string got;
    const json snap = b.snapshot();
    for (const auto& r : snap["runs"]) {
      got += std::to_string(r["id"].get<int>()) + ":" +
             (r.contains("parent") ? std::to_string(r["parent"].get<int>()) : "-") + " ";
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// The trends as CSV: one row per sampling time, units in the header, a
// text variable's state carried along, texts quoted, and nothing a
// spreadsheet would run as a formula.
TEST(BoardTrends, TrendsAsCsv) {
  Board b;
  startRun(b, 1, "t.vrk", {"{level} = 1", "{mode} = {note}", "{flow}"}, 10);
  b.setVariableInfo("level", VariableInfo{"m", std::nullopt, std::nullopt});
  b.addSample("level", 10, 1.5);
  b.addState("mode", 10, "auto, fast");
  b.addState("note", 10, "=HYPERLINK(\"x\")");
  b.addSample("level", 11, 2);
  b.addSample("flow", 11.5, -3);
  b.addState("mode", 12, "say \"hi\"");
  b.addState("note", 13, std::string(255, 'x') + "\xc3\xa9" + std::string(100000, 'y'));
  EXPECT_EQ(*b.exportCsv(1),
            "sim,level [m],mode,note,flow\n"
            "10,1.5,\"auto, fast\",\"'=HYPERLINK(\"\"x\"\")\",\n"
            "11,2,\"auto, fast\",\"'=HYPERLINK(\"\"x\"\")\",\n"
            "11.5,,\"auto, fast\",\"'=HYPERLINK(\"\"x\"\")\",-3\n"
            "12,,\"say \"\"hi\"\"\",\"'=HYPERLINK(\"\"x\"\")\",\n"
            "13,,\"say \"\"hi\"\"\"," +
                std::string(255, 'x') + "...,\n");
  EXPECT_FALSE(b.exportCsv(2).has_value());
  // The JSON export is the run as a new page gets it.
  json exported = json::parse(*b.exportJson(1));
  json run = b.snapshot()["runs"][0];
  run.erase("full");
  EXPECT_EQ(exported["format"], "vrk-status run");
  EXPECT_EQ(exported["run"], run);
  EXPECT_FALSE(b.exportJson(7).has_value());
}

TEST(BoardTrends, ExportPaths) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/runs/12/export.json", "12 export.json"},
      {"/runs/3/trends.csv", "3 trends.csv"},
      {"/runs/999999999/trends.csv", "999999999 trends.csv"},
      {"/runs/1234567890/trends.csv", "0 "},
      {"/runs//trends.csv", "0 "},
      {"/runs/-1/trends.csv", "0 "},
      {"/runs/7", "0 "},
      {"/state.json", "0 "},
  };
  for (const auto& [path, want] : cases) {
    auto [id, file] = exportPath(path);
    EXPECT_EQ(std::to_string(id) + " " + file, want) << path;
  }
}

}  // namespace
}  // namespace status

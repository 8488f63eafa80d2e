// The board against recorded message sequences: what a status display gets
// from vrk, and what the page is then given.
#include "status/board.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "status/options.h"
#include "status/web_server.h"

namespace status {
namespace {

using platform::Item;
using platform::WireMessage;

// The sender every test run comes from unless a message names another; it shows up as the run's
// "vrk" field in the snapshot, and senderGone is called with it to simulate that sender vanishing.
constexpr std::int64_t kVrk = 4242;

// Builds one wire message. Items, stamp and sender default to none, 0 and kVrk, so a test only
// spells out what the board should read: opcode, items, and a stamp where sim time matters.
WireMessage msg(int op, std::vector<Item> items = {}, double stamp = 0,
                std::int64_t sender = kVrk) {
  return WireMessage{op, "   ", sender, stamp, std::move(items)};
}
Item I(std::int64_t v) {
  return Item::integer(v);
}
Item S(std::string v) {
  return Item::text(std::move(v));
}

// A run as vrk reports it: listing, start, a ramp, an at block that fires,
// output, end. Stamps on the unstamped opcodes are junk on purpose: a
// display must not read them.
std::vector<WireMessage> recordedRun() {
  // Expected results show which stamps count: the 509 at stamp 77 registers at 0.5, the last sim
  // seen, and both 511s count as checks whatever their stamps.
  return {
      msg(515),
      msg(505, {S("s.vrk")}),
      msg(506, {I(1), S("{tank.level} = 50 // {not.this}")}),
      msg(506, {I(2), S("ramp({ABC|pump.speed}, 10, 4, 2)")}),
      msg(506, {I(3), S("at ([5])")}),
      msg(506, {I(4), S("  message(\"fired <b>\", {tank.level})")}),
      msg(506, {I(5), S("end")}),
      msg(507, {}, 99),
      msg(512, {}, 0),
      msg(508, {I(1)}, 0),
      msg(508, {I(2)}, 0.5),
      msg(510, {I(2), I(1)}, 0.5),
      msg(509, {I(3)}, 77),
      msg(511, {}, 77),
      msg(511),
      msg(510, {I(2), I(2)}, 2),
      msg(510, {I(2), I(3)}, 4),
      msg(508, {I(3)}, 5),
      msg(508, {I(4)}, 5),
      msg(205, {S("fired <b> 50\n")}, 5),
      msg(513, {}, 6),
  };
}

TEST(Board, RecordedRunPrintedForm) {
  Board b;
  for (auto& m : recordedRun()) b.receive(m);
  // Sent after the 513 and in upper case: the run is no longer open, so the count for tank.level
  // stays 0.
  b.addSample("TANK.LEVEL", 1, 50);  // after the end: not kept
  EXPECT_EQ(b.describe(),
            "run 1 \"s.vrk\" ended (run end) sim 0..6\n"
            "  1 \"{tank.level} = 50 // {not.this}\" ran\n"
            "  2 \"ramp({ABC|pump.speed}, 10, 4, 2)\" ran\n"
            "  3 \"at ([5])\" ran fired\n"
            "  4 \"  message(\\\"fired <b>\\\", {tank.level})\" current ran\n"
            "  5 \"end\"\n"
            "  timed 3 registered@0.5 fired@5\n"
            "  checks 2\n"
            "  ramp 2 done steps 2 sim 0.5..4\n"
            "  output @5 \"fired <b> 50\\n\"\n"
            "  timeline start@0 line:1@0 line:2@0.5 register:3@0.5 fire:3@5 line:4@5 end:4@6\n"
            "  trends tank.level(0) pump.speed(0)\n");
}

// Batching must be invisible: the same run sent as batches or as single 508s gives the same
// printed form and the same snapshot.
TEST(Board, LineBatchesReadAsTheirLines) {
  // The recorded run with each stretch of 508s at one stamp sent as one
  // batch, as vrk sends it to a display that offered batches.
  std::vector<WireMessage> batched;
  for (auto& m : recordedRun()) {
    if (m.opcode == 508 && !batched.empty() && batched.back().opcode == 516 &&
        batched.back().stamp == m.stamp) {
      batched.back().items.push_back(m.items[0]);
    } else {
      batched.push_back(m.opcode == 508 ? msg(516, m.items, m.stamp) : m);
    }
  }
  // Guards the test itself: if no two 508s merged, the comparison below would prove nothing about
  // batches.
  ASSERT_LT(batched.size(), recordedRun().size());
  Board one, inBatches;
  for (auto& m : recordedRun()) one.receive(m);
  for (auto& m : batched) inBatches.receive(m);
  EXPECT_EQ(inBatches.describe(), one.describe());
  EXPECT_EQ(inBatches.snapshot(), one.snapshot());
}

// Pins the whole snapshot, key order and all. The default limits, startSim 10 from the 512 stamp,
// lastSim 11 from the output, and the sample's [sim, value] pair all appear verbatim.
TEST(Board, SnapshotJson) {
  Board b;
  b.receive(msg(515));
  b.receive(msg(505, {S("t.vrk")}));
  b.receive(msg(506, {I(1), S("x = {a.b}")}));
  b.receive(msg(507));
  b.receive(msg(512, {}, 10));
  b.receive(msg(508, {I(1)}, 10));
  b.addSample("a.b", 10.5, 3);
  b.receive(msg(205, {S("hi\n")}, 11));
  EXPECT_EQ(
      b.snapshot().dump(),
      R"({"limits":{"keepRuns":5,"maxEvents":5000,"maxOutputs":2000,"maxSamples":3000},"notice":"",)"
      R"("runs":[{"checks":0,"currentLine":1,"endReason":"","endSim":null,"events":[{"kind":"start","line":0,"sim":10.0},)"
      R"({"kind":"line","line":1,"sim":10.0}],"executed":[1],"fired":[],"full":true,"id":1,"joined":false,)"
      R"("lastCheckSim":null,"lastSim":11.0,"listing":[[1,"x = {a.b}"]],"listingComplete":true,"listingTruncated":0,)"
      R"("mainEnded":false,"outputs":[{"sim":11.0,"text":"hi\n"}],"ramps":[],"samples":{"a.b":[[10.5,3.0]]},"script":"t.vrk",)"
      R"("startSim":10.0,"state":"running","timed":[],"trendNames":["a.b"],"vrk":4242,"waits":[]}],)"
      R"("trendPeriodMs":1000,"type":"snapshot"})");
}

// Applying the deltas the way the page does gives what a fresh snapshot
// shows, whatever the cut points.
TEST(Board, DeltasAddUpToTheSnapshot) {
  // Each pass moves one extra delta point, cut, on top of the fixed ones at every fourth message.
  // Over all passes, every message boundary is tried as a place where a delta is taken.
  for (std::size_t cut = 0; cut < recordedRun().size(); ++cut) {
    Board b;
    auto seq = recordedRun();
    nlohmann::json view = nlohmann::json::object();  // id -> run
    // Mimics the page. A run marked full, or one not seen before, is taken whole. Otherwise the
    // array fields and each sample list get the new items appended, and any other key is
    // overwritten.
    auto apply = [&](const nlohmann::json& d) {
      if (d.is_null()) return;  // nothing changed
      for (auto& r : d["runs"]) {
        std::string id = std::to_string(r["id"].get<int>());
        if (r["full"].get<bool>() || !view.contains(id)) {
          view[id] = r;
          continue;
        }
        auto& old = view[id];
        for (const char* k : {"listing", "executed", "fired", "events", "outputs"}) {
          for (auto& x : r[k]) old[k].push_back(x);
        }
        for (auto& [name, pts] : r["samples"].items()) {
          for (auto& p : pts) old["samples"][name].push_back(p);
        }
        for (auto& [k, v] : r.items()) {
          if (k != "listing" && k != "executed" && k != "fired" && k != "events" &&
              k != "outputs" && k != "samples" && k != "full") {
            old[k] = v;
          }
        }
      }
    };
    for (std::size_t i = 0; i < seq.size(); ++i) {
      b.receive(seq[i]);
      if (i == 9) b.addSample("tank.level", 0.2, 1);
      if (i == 15) b.addSample("tank.level", 2, 2);
      if (i == cut || i % 4 == 0) apply(b.takeDelta());
    }
    apply(b.takeDelta());
    // Right after a delta has been taken, nothing is left unsent, so the next delta is null.
    EXPECT_TRUE(b.takeDelta().is_null());
    auto snap = b.snapshot()["runs"][0];
    auto mine = view["1"];
    // The snapshot always says full, while the view built from the deltas may hold a delta's
    // false. So the flag is set before the two are compared.
    mine["full"] = true;
    EXPECT_EQ(mine.dump(), snap.dump()) << "cut after message " << cut;
  }
}

// The page's compact form of the listing (texts, numbers as runs of
// consecutive ones) and of the lines that ran (runs, in the order they first
// ran), expanded, gives what the full form says, whatever the cut points of
// the deltas: gaps in the numbering, lines run out of order, a loop back.
TEST(Board, PageFormAddsUpToTheFullForm) {
  std::vector<WireMessage> seq = {msg(515), msg(505, {S("p.vrk")})};
  for (int n : {1, 2, 3, 4, 5, 8, 9, 12})
    seq.push_back(msg(506, {I(n), S("x = " + std::to_string(n))}));
  seq.push_back(msg(507));
  seq.push_back(msg(512, {}, 0));
  for (int n : {1, 2, 3, 5, 4, 8, 9, 2, 3, 12, 40}) seq.push_back(msg(508, {I(n)}, n < 5 ? 1 : n));
  for (std::size_t cut = 0; cut < seq.size(); ++cut) {
    Board b;
    nlohmann::json listing = nlohmann::json::array(), executed = nlohmann::json::array();
    nlohmann::json events = nlohmann::json::array();
    auto apply = [&](const nlohmann::json& d) {
      if (d.is_null()) return;
      for (auto& r : d["runs"]) {
        // The page form never carries the full form's arrays. The listing comes as number runs
        // plus texts, executed lines as runs, and events as runs of (sim, kind).
        ASSERT_FALSE(r.contains("listing") || r.contains("executed") || r.contains("events"));
        // A full run restarts the page's copies, so anything collected from earlier deltas is
        // dropped.
        if (r["full"].get<bool>()) listing = executed = events = nlohmann::json::array();
        for (auto& run : r["eventRuns"]) {
          // An event run is [sim, kind, count]. It expands to count equal (sim, kind) pairs; line
          // numbers are not carried.
          for (int i = 0; i < run[2].get<int>(); ++i) events.push_back({run[0], run[1]});
        }
        std::size_t at = 0;
        for (auto& run : r["listingNumbers"]) {
          // A listing run is [first number, count]. Its texts are taken in order from listingText,
          // so the runs' counts must add up to that array's length, which is checked just below.
          for (int i = 0; i < run[1].get<int>(); ++i)
            listing.push_back({run[0].get<int>() + i, r["listingText"][at++]});
        }
        EXPECT_EQ(at, r["listingText"].size());
        for (auto& run : r["executedRuns"]) {
          for (int i = 0; i < run[1].get<int>(); ++i) executed.push_back(run[0].get<int>() + i);
        }
      }
    };
    for (std::size_t i = 0; i < seq.size(); ++i) {
      b.receive(seq[i]);
      // Page-form deltas are taken at every fifth message and at the cut point, the same sweep as
      // in the full-form test.
      if (i == cut || i % 5 == 0) apply(b.takeDelta(JsonForm::kPage));
    }
    apply(b.takeDelta(JsonForm::kPage));
    auto full = b.snapshot()["runs"][0];
    EXPECT_EQ(listing.dump(), full["listing"].dump()) << "cut after message " << cut;
    EXPECT_EQ(executed.dump(), full["executed"].dump()) << "cut after message " << cut;
    nlohmann::json fullEvents = nlohmann::json::array();
    for (auto& e : full["events"]) fullEvents.push_back({e["sim"], e["kind"]});
    EXPECT_EQ(events.dump(), fullEvents.dump()) << "cut after message " << cut;
  }
  // Consecutive numbers are one run.
  Board b;
  for (std::size_t i = 0; i < seq.size(); ++i) b.receive(seq[i]);
  auto page = b.snapshot(JsonForm::kPage)["runs"][0];
  EXPECT_EQ(page["listingNumbers"].dump(), "[[1,5],[8,2],[12,1]]");
  EXPECT_EQ(page["executedRuns"].dump(), "[[1,3],[5,1],[4,1],[8,2],[12,1],[40,1]]");
  EXPECT_EQ(page["eventRuns"].dump(),
            R"([[0.0,"start",1],[1.0,"line",3],[5.0,"line",1],[1.0,"line",1],[8.0,"line",1],)"
            R"([9.0,"line",1],[1.0,"line",2],[12.0,"line",1],[40.0,"line",1]])");
}

// What a running run waits for: the timed blocks not fired and the ramps
// not ended, by line, each with its kind from the listing; after the first
// check of pending blocks the main sequence has ended. A finished run waits
// for nothing.
TEST(Board, WhatTheRunWaitsFor) {
  Board b;
  for (auto& m :
       {msg(515), msg(505, {S("w.vrk")}), msg(506, {I(1), S("x = 0")}),
        msg(506, {I(2), S("  When ({a} > 1)")}), msg(506, {I(3), S("end")}),
        msg(506, {I(4), S("MRAMP({b}, 1, 10, 1)")}), msg(506, {I(5), S("at (100)")}),
        msg(506, {I(6), S("end")}), msg(506, {I(7), S("ramp({c}, 2, 5, 1)")}),
        msg(506, {I(8), S("after(3)")}), msg(506, {I(9), S("end")}), msg(507), msg(512, {}, 0)}) {
    b.receive(m);
  }
  auto waitsLine = [&]() {
    const std::string d = b.describe();
    const std::size_t at = d.find("  waits");
    // An empty string when describe prints no waits line. Otherwise the line up to its newline,
    // without the newline.
    return at == std::string::npos ? std::string() : d.substr(at, d.find('\n', at) - at);
  };
  auto waitsJson = [&]() {
    auto run = b.snapshot()["runs"][0];
    // Appends " ended" when mainEnded is set, so one string checks both the waits and that flag.
    return run["waits"].dump() + (run["mainEnded"].get<bool>() ? " ended" : "");
  };
  struct Step {
    std::vector<WireMessage> messages;
    std::string line;
    std::string json;
  };
  // Steps are applied in turn to the same board, so each expectation includes everything sent
  // before it.
  const std::vector<Step> steps = {
      {{}, "", "[]"},
      {{msg(509, {I(8)}), msg(510, {I(7), I(1)}, 1), msg(509, {I(5)}), msg(510, {I(4), I(1)}, 1),
        msg(509, {I(2)}), msg(509, {I(42)})},
       "  waits: 2 when block; 4 mramp; 5 at block; 7 ramp; 8 after block; 42 timed block",
       R"([{"kind":"when block","line":2},{"kind":"mramp","line":4},{"kind":"at block","line":5},)"
       R"({"kind":"ramp","line":7},{"kind":"after block","line":8},{"kind":"timed block","line":42}])"},
      {{msg(511), msg(508, {I(8)}, 3), msg(511), msg(510, {I(7), I(3)}, 5), msg(508, {I(42)}, 5)},
       "  waits after the main sequence: 2 when block; 4 mramp; 5 at block",
       R"([{"kind":"when block","line":2},{"kind":"mramp","line":4},{"kind":"at block","line":5}] ended)"},
      {{msg(513, {}, 6)}, "", "[] ended"},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    for (auto& m : steps[i].messages) b.receive(m);
    EXPECT_EQ(waitsLine(), steps[i].line) << "step " << i;
    EXPECT_EQ(waitsJson(), steps[i].json) << "step " << i;
  }
}

// A line is found in the listing by its number however the listing is
// numbered: from 1 without gaps, with gaps (a listing cut short by the
// sender), or out of order; a line the listing does not hold has no text.
// The kind of what a run waits for is read from the line's text.
TEST(Board, ListingLinesFoundByNumber) {
  struct Case {
    const char* what;
    // Sent in this order, so {7, 3, 5, 1} makes a listing whose numbers do not only rise.
    std::vector<int> numbers;  // of the listing's lines, in the order sent
    int timed;                 // the line registered as a timed statement
    const char* waits;
  };
  const std::vector<Case> cases = {
      {"numbered from 1", {1, 2, 3, 4}, 3, "3 at block"},
      {"with gaps", {1, 2, 10, 11, 40}, 11, "11 at block"},
      {"with gaps, the last line", {1, 2, 10, 11, 40}, 40, "40 at block"},
      {"out of order", {7, 3, 5, 1}, 5, "5 at block"},
      {"past the listing", {1, 2, 3}, 9, "9 timed block"},
      {"in a gap", {1, 2, 10, 11}, 5, "5 timed block"},
  };
  for (const auto& c : cases) {
    Board b;
    b.receive(msg(515));
    b.receive(msg(505, {S("g.vrk")}));
    // Only the registered line has the text of an at block. Every other line is a plain
    // assignment, so a wrong lookup shows up as a wrong kind.
    for (int n : c.numbers) b.receive(msg(506, {I(n), S(n == c.timed ? "at (100)" : "x = 1")}));
    b.receive(msg(507));
    b.receive(msg(512, {}, 0));
    b.receive(msg(509, {I(c.timed)}));
    const std::string d = b.describe();
    const std::size_t at = d.find("  waits: ");
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << d;
    // The offset 9 skips the "  waits: " prefix and keeps the rest of the line.
    EXPECT_EQ(d.substr(at + 9, d.find('\n', at) - at - 9), c.waits) << c.what;
  }
}

struct EndCase {
  const char* what;
  std::vector<WireMessage> tail;
  // When set, senderGone is called for kVrk after the tail, as the peer watch would call it.
  bool gone;  // the peer watch reports the sender gone
  const char* firstLine;
};

TEST(Board, HowARunEnds) {
  // Every case starts from a running run whose last sim is 2, from the 508 stamped 2. An abnormal
  // end therefore shows "0..2", while a run end shows its own stamp. A run with no end shows "-"
  // as its end sim.
  const std::vector<EndCase> cases = {
      {"run end", {msg(513, {}, 3)}, false, "run 1 \"s.vrk\" ended (run end) sim 0..3"},
      {"log-off without a run end",
       {msg(1)},
       false,
       "run 1 \"s.vrk\" abnormal (vrk logged off without a run end (stopped, or the model was "
       "lost)) sim 0..2"},
      {"vrk vanished",
       {},
       true,
       "run 1 \"s.vrk\" abnormal (vrk left the network without a run end) sim 0..2"},
      {"log-off after the run end changes nothing",
       {msg(513, {}, 3), msg(1)},
       true,
       "run 1 \"s.vrk\" ended (run end) sim 0..3"},
      {"log-off from another vrk", {msg(1, {}, 0, 777)}, false, "run 1 \"s.vrk\" running sim 0..-"},
  };
  for (const auto& c : cases) {
    Board b;
    for (auto& m :
         {msg(515), msg(505, {S("s.vrk")}), msg(507), msg(512, {}, 0), msg(508, {I(1)}, 2)})
      b.receive(m);
    for (auto& m : c.tail) b.receive(m);
    if (c.gone) b.senderGone(kVrk, "vrk left the network without a run end");
    std::string d = b.describe();
    EXPECT_EQ(d.substr(0, d.find('\n')), c.firstLine) << c.what;
  }
}

TEST(Board, KeepsTheLastRunsAndCapsLists) {
  BoardLimits lim;
  lim.keepRuns = 2;
  lim.maxOutputs = 3;
  lim.maxListingLines = 2;
  Board b(lim);
  for (int run = 0; run < 4; ++run) {
    b.receive(msg(515, {}, 0, 100 + run));
    b.receive(msg(505, {S("r" + std::to_string(run))}, 0, 100 + run));
    for (int l = 1; l <= 4; ++l) b.receive(msg(506, {I(l), S("x")}, 0, 100 + run));
    b.receive(msg(512, {}, 0, 100 + run));
    for (int o = 0; o < 5; ++o) b.receive(msg(205, {S(std::to_string(o))}, o, 100 + run));
    // The last run gets no 513, so it is still running when the board is printed.
    if (run != 3) b.receive(msg(513, {}, 9, 100 + run));
  }
  std::string d = b.describe();
  EXPECT_EQ(d,
            "run 3 \"r2\" ended (run end) sim 0..9\n"
            "  1 \"x\"\n  2 \"x\"\n"
            "  listing truncated: 2 lines\n"
            "  output @2 \"2\"\n  output @3 \"3\"\n  output @4 \"4\"\n"
            "  timeline start@0 end@9\n"
            "run 4 \"r3\" running sim 0..-\n"
            "  1 \"x\"\n  2 \"x\"\n"
            "  listing truncated: 2 lines\n"
            "  output @2 \"2\"\n  output @3 \"3\"\n  output @4 \"4\"\n"
            "  timeline start@0\n");
  auto delta = b.takeDelta();
  // The delta names the run ids dropped since the last delta, so the page can remove them.
  EXPECT_EQ(delta["removed"].dump(), "[1,2]");
}

TEST(Board, MessagesFromARunHeardMidway) {
  Board b;
  // A 508 with no listing before it opens a joined run with no script name and no start sim. Its
  // current line and a later output are still kept.
  b.receive(msg(508, {I(7)}, 3));
  b.receive(msg(205, {S("late\n")}, 3));
  b.receive(msg(999, {I(1)}));  // not for a display
  // A 506 whose items are text then integer, the wrong way round, adds no listing line.
  b.receive(msg(506, {S("wrong kinds"), I(1)}));
  EXPECT_EQ(b.describe(),
            "run 1 \"(joined mid-run)\" running sim -..-\n"
            "  current line 7\n"
            "  output @3 \"late\\n\"\n"
            "  timeline line:7@3\n");
}

// Anyone on the network can send: malformed reports from strangers must not
// open runs, or a handful of them would push the real run out of the list.
TEST(Board, MalformedReportsOpenNoRuns) {
  // With only two runs kept, any malformed report that opened a run would push the real run out.
  // The final describe shows the real run alone, so none did.
  BoardLimits lim;
  lim.keepRuns = 2;
  Board b(lim);
  for (auto& m :
       {msg(515), msg(505, {S("real.vrk")}), msg(507), msg(512, {}, 0), msg(508, {I(1)}, 1)})
    b.receive(m);
  const double inf = std::numeric_limits<double>::infinity();
  std::int64_t stranger = 9000;
  // Each has a wrong item kind, a missing item, or a stamp that is infinite or NaN. Each comes
  // from a fresh sender so that no two share one.
  for (WireMessage m : {msg(506, {S("1"), S("x")}), msg(506, {I(1)}), msg(508, {S("1")}, 2),
                        msg(508, {I(2)}, inf), msg(509, {}), msg(510, {I(1), I(4)}, 2),
                        msg(510, {I(1)}, 2), msg(205, {I(5)}, 2), msg(205, {S("x")}, std::nan("")),
                        msg(505, {I(1)}), msg(513, {}, -inf), msg(201, {I(1), I(1), S("x")}),
                        msg(516, {}, 2), msg(516, {I(1), S("2")}, 2), msg(516, {I(1)}, inf)}) {
    m.sender = stranger++;
    b.receive(m);
  }
  // The real run still takes its end afterwards: nothing above disturbed its state.
  b.receive(msg(513, {}, 3));
  EXPECT_EQ(b.describe(),
            "run 1 \"real.vrk\" ended (run end) sim 0..3\n"
            "  current line 1\n"
            "  timeline start@0 line:1@1 end:1@3\n");
}

TEST(Board, ParseReports) {
  Board b;
  // A parse report carries script, line and text. Each report makes a run of its own, in the state
  // parsed or parse-failed, with no sim range.
  b.receive(msg(201, {S("ok.vrk"), I(-1), S("VRK file parsed successfully")}));
  b.receive(
      msg(201, {S("bad.vrk"), I(7), S("Parsing failed - error:\nEmpty expression.\nAt line: 7")}));
  EXPECT_EQ(b.describe(),
            "run 1 \"ok.vrk\" parsed sim -..-\n"
            "  parse -1 \"VRK file parsed successfully\"\n"
            "run 2 \"bad.vrk\" parse-failed sim -..-\n"
            "  parse 7 \"Parsing failed - error:\\nEmpty expression.\\nAt line: 7\"\n");
}

TEST(Board, ModelNamesInALine) {
  // Names come in the order they appear, duplicates and case variants included ("a b A"). A braced
  // text holding < > gives no name, and a brace that is never closed gives nothing. Braces inside
  // a quoted text or after // or ! give nothing either.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{a} = {b} + {A}", "a b A"},
      {"x = {ABC|tank.level}", "tank.level"},
      {"x = {pump<i>.speed} + {c}", "c"},
      {"message(\"{not}\", {yes})", "yes"},
      {"x = {a} // {comment}", "a"},
      {"if ({a} != 1) ! {comment}", "a"},
      {"x = {unclosed", ""},
      // Only a name as the lexer delimits it has a sender tag; "|" elsewhere
      // is an operator or part of a text.
      {"if ({a} || {ABC|b}) x = 1", "a b"},
      {"message(\"a|{b}\", {c|d})", "d"},
      {"wait([1 m]) ! {c|d}", ""},
      // Lines joined where a backslash continues them: a text that runs on
      // holds no names, and a name that runs on is one name.
      {"message(\"level \\\n{x|y} now\")", ""},
      {"x = {tank.\\\nlevel} + {d}", "tank.level d"},
  };
  for (auto& [line, want] : cases) {
    std::string got;
    for (auto& n : modelNamesInLine(line)) got += (got.empty() ? "" : " ") + n;
    EXPECT_EQ(got, want) << line;
  }
}

// The board joins continued listing lines before it reads their names, and
// trends only names the script reads or writes.
TEST(Board, TrendNamesOfContinuedLines) {
  Board b;
  for (const WireMessage& m : {
           msg(515),
           msg(505, {S("c.vrk")}),
           msg(506, {I(1), S("message(\"level \\")}),
           msg(506, {I(2), S("{ABC|not.a.name} now\")")}),
           msg(506, {I(3), S("{tank.\\")}),
           msg(506, {I(4), S("level} = {a} || {b}")}),
           msg(506, {I(5), S("x = {last} \\")}),
           msg(507, {}, 0),
           msg(512, {}, 0),
       }) {
    b.receive(m);
  }
  std::string got;
  for (const std::string& n : b.trendNames()) got += (got.empty() ? "" : " ") + n;
  // tank.level before a and b, following the order the names appear in the joined line.
  EXPECT_EQ(got, "tank.level a b last");
}

TEST(Options, ListenAddresses) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // "host port remote" or "error: ..."
  };
  // Loopback is the default, and bracketed IPv6 is accepted. A non-loopback address needs
  // --allow-remote. A host name, a port above 65535, a keep-runs of 0 and an unknown flag each
  // give an error instead of options.
  const std::vector<Case> cases = {
      {{}, "127.0.0.1 8765 0"},
      {{"--listen", "127.0.0.1:0"}, "127.0.0.1 0 0"},
      {{"--listen=[::1]:9000"}, "::1 9000 0"},
      {{"--listen", "0.0.0.0:8765"}, "error"},
      {{"--listen", "0.0.0.0:8765", "--allow-remote"}, "0.0.0.0 8765 1"},
      {{"--listen", "localhost:8765"}, "error"},
      {{"--listen", "127.0.0.1:70000"}, "error"},
      {{"--keep-runs", "0"}, "error"},
      {{"--bogus"}, "error"},
  };
  for (const auto& c : cases) {
    // Holds the strings argv points into. It must live until parseOptions returns, which is why
    // argv is built from it and not from temporaries.
    std::vector<std::string> store = {"vrk-status"};
    store.insert(store.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (auto& s : store) argv.push_back(s.data());
    auto p = parseOptions(static_cast<int>(argv.size()), argv.data());
    std::string got = p.options
                          ? p.options->listenHost + " " + std::to_string(p.options->listenPort) +
                                " " + std::to_string(p.options->allowRemote)
                          : "error";
    EXPECT_EQ(got, c.want) << store.back() << ": " << p.error;
  }
}

TEST(WebChecks, HostAndOrigin) {
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"127.0.0.1:8765", true},    {"localhost:8765", true}, {"LOCALHOST", true},
      {"[::1]:8765", true},        {"127.9.9.9", true},      {"evil.example:8765", false},
      {"192.168.1.2:8765", false}, {"127.0.0.1:87x", false}, {"", false}};
  // Any 127.x address counts as loopback, as does localhost in any case. A port that is not all
  // digits, or an empty header, is refused.
  for (auto& [h, want] : hosts) EXPECT_EQ(isLoopbackHostHeader(h), want) << h;
  // An empty Origin is accepted. The literal "null" origin is refused, as is any origin whose host
  // differs.
  EXPECT_TRUE(isSameOrigin("", "127.0.0.1:8765"));
  EXPECT_TRUE(isSameOrigin("http://127.0.0.1:8765", "127.0.0.1:8765"));
  EXPECT_FALSE(isSameOrigin("http://evil.example", "127.0.0.1:8765"));
  EXPECT_FALSE(isSameOrigin("null", "127.0.0.1:8765"));
}

// The names the page answers to: loopback always, and the listen address
// and --allow-host names, whole, without regard to case or port.
TEST(WebChecks, AllowedHosts) {
  // An allowed name must match whole: a longer name ending in it, or one with extra characters in
  // front, is refused. IPv6 hosts must be bracketed and compare by address, so "[FD00:0::7]:1"
  // matches "[fd00::7]". An empty port after the colon is accepted; a port with letters is
  // refused.
  const std::vector<std::string> allowed = {"status.example", "10.1.2.3", "::1", "[fd00::7]",
                                            "0.0.0.0"};
  const std::vector<std::pair<std::string, bool>> hosts = {{"status.example:8765", true},
                                                           {"STATUS.example", true},
                                                           {"10.1.2.3:80", true},
                                                           {"[fd00::7]:8765", true},
                                                           {"[::1]", true},
                                                           {"localhost:1", true},
                                                           {"0.0.0.0:8765", true},
                                                           {"evil.example:8765", false},
                                                           {"status.example.evil.example", false},
                                                           {"xstatus.example", false},
                                                           {"10.1.2.30", false},
                                                           {"fd00::7", false},
                                                           {"[FD00:0::7]:1", true},
                                                           {"status.example:", true},
                                                           {"status.example:80x", false},
                                                           {"", false},
                                                           {":8765", false}};
  for (auto& [h, want] : hosts) EXPECT_EQ(isAllowedHostHeader(h, allowed), want) << h;
  // An empty allowed list leaves only loopback names, so a name that passed above is now refused.
  EXPECT_FALSE(isAllowedHostHeader("status.example", {}));
}

// Only 0 and 100 to 60000 ms, read at full width: nothing wraps into range.
TEST(WebChecks, TrendPeriodRequests) {
  // 4294967396 is 2^32 + 100 and 4294967296 is 2^32: both would land in range if cut to 32 bits.
  // Fractions, quoted numbers, null and a missing "ms" are all refused.
  const std::vector<std::pair<std::string, std::optional<int>>> cases = {
      {"0", 0},
      {"100", 100},
      {"60000", 60000},
      {"99", std::nullopt},
      {"60001", std::nullopt},
      {"-1", std::nullopt},
      {"4294967396", std::nullopt},
      {"4294967296", std::nullopt},
      {"18446744073709551615", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"250.0", std::nullopt},
      {"\"250\"", std::nullopt},
      {"null", std::nullopt}};
  for (auto& [ms, want] : cases) {
    EXPECT_EQ(trendPeriodOf(nlohmann::json::parse(R"({"type":"trend-period","ms":)" + ms + "}")),
              want)
        << ms;
  }
  EXPECT_EQ(trendPeriodOf(nlohmann::json::parse(R"({"type":"trend-period"})")), std::nullopt);
}

TEST(WebChecks, PageIsCompiledIn) {
  for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/", "text/html; charset=utf-8"},
           {"/status.js", "text/javascript; charset=utf-8"},
           {"/status.css", "text/css; charset=utf-8"}}) {
    std::string t;
    // Fills t with the content type and returns bytes that the caller must release with
    // g_bytes_unref.
    GBytes* b = pageFile(path, t);
    ASSERT_NE(b, nullptr) << path;
    EXPECT_EQ(t, type);
    EXPECT_GT(g_bytes_get_size(b), 100u);
    g_bytes_unref(b);
  }
  std::string t;
  // A path that climbs out with ".." finds nothing, just as an unknown name does.
  EXPECT_EQ(pageFile("/../CMakeLists.txt", t), nullptr);
  EXPECT_EQ(pageFile("/nothing", t), nullptr);
}

}  // namespace
}  // namespace status

// Block linker: the linear passes and the literal reference transcription.
#include "compiler/linker.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace compiler {

namespace {

int kw(const StatementNode* n) { return keywordOf(n->statement.head); }

bool isBlockOpener(int k) {
  return k == kIf || k == kFor || k == kForlist || k == kWhile || k == kEvery || k == kAt ||
         k == kAfter || k == kWhen;
}
bool isLoopOpener(int k) { return k == kWhile || k == kFor || k == kForlist || k == kEvery; }
bool isTimedOpener(int k) { return k == kAt || k == kAfter || k == kWhen; }
bool mayHaveBodyOnLine(int k) { return isBlockOpener(k) || k == kElseif || k == kElse; }

Statement madeStatement(int keyword) {
  Statement s;
  s.head = makeKeywordToken(keyword);
  s.status = StatementStatus::kComplete;
  return s;
}

void report(Diagnostics& diag, const StatementNode* n, int code) {
  diag.reportError(n->statement.head.line, code);
}

// Pass 1, bodies on the opener's line. Linear as it stands.
bool closeLineBodies(Program& p, Diagnostics& diag) {
  const StatementNode* prev = nullptr;
  int prevLine = 0;
  StatementNode* n = p.head();
  while (n) {
    StatementNode* resume = n->next;
    int line = n->statement.head.line;
    if (line != -1 && line == prevLine) {
      int pk = kw(prev);
      if (!mayHaveBodyOnLine(pk)) {
        report(diag, prev, kParseError);
        return false;
      }
      if (pk == kIf || pk == kElseif) {
        StatementNode* after = n->next;
        if (after == nullptr) {
          p.append(madeStatement(kEnd));
          resume = nullptr;
        } else if (kw(after) == kElse || kw(after) == kElseif) {
          // The chain goes on: its else is not examined here.
          resume = after->next;
        } else {
          p.insertAfter(n, madeStatement(kEnd));
          resume = after;
        }
      } else {
        p.insertAfter(n, madeStatement(kEnd));
        resume = n->next->next;
      }
    }
    prev = n;
    prevLine = line;
    n = resume;
  }
  return true;
}

std::string lowerName(const StatementNode* n) {
  std::string s = n->statement.expressions[0].root->token.text;
  lowerAscii(s);
  return s;
}

// Pairs an end with the current branch, closing loops and timed blocks.
void closeBlock(Program& p, StatementNode* opener, StatementNode* branch, StatementNode* end,
                StatementNode* pendingGoto) {
  branch->statement.target = end;
  end->statement.opener = branch;
  if (pendingGoto) {
    pendingGoto->statement.target = end;
  } else if (isLoopOpener(kw(opener))) {
    end->statement.loopEnd = 1;
    p.setCursor(end);
    p.insertBeforeCursor(madeStatement(kGoto)).target = opener;
  } else if (isTimedOpener(kw(opener))) {
    p.setCursor(end);
    p.insertBeforeCursor(madeStatement(kStop));
  }
}

// Threads an else or elseif into the chain; answers the new pending goto.
StatementNode* chainElse(Program& p, StatementNode* branch, StatementNode* els,
                         StatementNode* pendingGoto) {
  p.setCursor(els);
  p.insertBeforeCursor(madeStatement(kGoto));
  StatementNode* jump = p.cursor();
  if (pendingGoto) pendingGoto->statement.target = jump;
  branch->statement.target = els;
  els->statement.opener = branch;
  return jump;
}

}  // namespace

bool linkProgram(Program& p, Diagnostics& diag) {
  if (!closeLineBodies(p, diag)) return false;

  // From here on only gotos and stops are inserted, and none of the passes
  // looks at those, so one index of the nodes and their keywords serves all
  // three passes and keeps them off the scattered statements.
  std::vector<StatementNode*> nodes;
  std::vector<signed char> kinds;
  nodes.reserve(p.count());
  kinds.reserve(p.count());
  for (StatementNode* n = p.head(); n; n = n->next) {
    nodes.push_back(n);
    kinds.push_back(static_cast<signed char>(kw(n)));
  }
  const std::size_t size = nodes.size();

  // Pass 2: the first label of each name, case ignored.
  std::unordered_map<std::string, StatementNode*> labels;
  for (std::size_t i = 0; i < size; ++i) {
    if (kinds[i] == kLabel) labels.emplace(lowerName(nodes[i]), nodes[i]);
  }
  for (std::size_t i = 0; i < size; ++i) {
    if (kinds[i] != kGoto) continue;
    auto it = labels.find(lowerName(nodes[i]));
    if (it == labels.end()) {
      report(diag, nodes[i], kUnmatchedGoto);
      return false;
    }
    nodes[i]->statement.target = it->second;
  }

  // Pass 3. skip[i]: a position at or after i that may hold a free end, else
  // or elseif; taken ones point past themselves, and lookups compress the path.
  std::vector<std::size_t> skip(size + 1);
  for (std::size_t i = 0; i < size; ++i) {
    int k = kinds[i];
    skip[i] = (k == kEnd || k == kElse || k == kElseif) ? i : i + 1;
  }
  skip[size] = size;
  auto findFree = [&](std::size_t i) {
    std::size_t root = i;
    while (skip[root] != root) root = skip[root];
    while (skip[i] != root) {
      std::size_t next = skip[i];
      skip[i] = root;
      i = next;
    }
    return root;
  };
  for (std::size_t o = size; o-- > 0;) {
    if (!isBlockOpener(kinds[o])) continue;
    StatementNode* opener = nodes[o];
    StatementNode* branch = opener;
    int branchKind = kinds[o];
    StatementNode* pendingGoto = nullptr;
    for (std::size_t j = findFree(o + 1);; j = findFree(j + 1)) {
      if (j == size) {
        report(diag, branch, kUnterminatedBlock);
        return false;
      }
      StatementNode* n = nodes[j];
      skip[j] = j + 1;  // taken either way
      if (kinds[j] == kEnd) {
        closeBlock(p, opener, branch, n, pendingGoto);
        break;
      }
      if (branchKind != kIf && branchKind != kElseif) {
        report(diag, n, kElseOutOfContext);
        return false;
      }
      pendingGoto = chainElse(p, branch, n, pendingGoto);
      branch = n;
      branchKind = kinds[j];
    }
  }

  // Pass 4: each break jumps to the next loop end after it.
  StatementNode* nextLoopEnd = nullptr;
  StatementNode* firstUnbound = nullptr;
  for (std::size_t i = size; i-- > 0;) {
    if (kinds[i] == kEnd && nodes[i]->statement.loopEnd) {
      nextLoopEnd = nodes[i];
    } else if (kinds[i] == kBreak) {
      nodes[i]->statement.target = nextLoopEnd;
      if (!nextLoopEnd) firstUnbound = nodes[i];
    }
  }
  if (firstUnbound) {
    report(diag, firstUnbound, kBreakOutsideLoop);
    return false;
  }
  return true;
}

void LinkOutline::add(const Statement& s) {
  const int k = keywordOf(s.head);
  kinds_.push_back(static_cast<signed char>(k));
  lines_.push_back(s.head.line);
  if (k != kGoto && k != kLabel) return;
  std::string name = s.expressions[0].root->token.text;
  lowerAscii(name);
  if (k == kLabel) {
    labelNames_.insert(std::move(name));
  } else {
    gotoNames_.push_back(std::move(name));
    gotoLines_.push_back(s.head.line);
  }
}

// The passes of linkProgram on keywords and lines alone. Inserted gotos and
// stops are left out (no pass looks at them); inserted ends are kept, with
// line -1, because the block pass pairs openers with them.
bool LinkOutline::check(Diagnostics& diag) {
  // Pass 1, bodies on the opener's line: the statements again, with ends.
  const std::size_t count = kinds_.size();
  std::vector<signed char> kinds;
  std::vector<std::int32_t> lines;
  kinds.reserve(count + count / 8);
  lines.reserve(count + count / 8);
  auto emit = [&](std::size_t i) {
    kinds.push_back(kinds_[i]);
    lines.push_back(lines_[i]);
  };
  auto emitEnd = [&] {
    kinds.push_back(static_cast<signed char>(kEnd));
    lines.push_back(-1);
  };
  int prevKind = -1;
  int prevLine = 0;
  for (std::size_t i = 0; i < count;) {
    const int line = lines_[i];
    emit(i);
    std::size_t next = i + 1;
    if (line != -1 && line == prevLine) {
      if (!mayHaveBodyOnLine(prevKind)) {
        diag.reportError(prevLine, kParseError);
        return false;
      }
      if ((prevKind == kIf || prevKind == kElseif) && i + 1 < count &&
          (kinds_[i + 1] == kElse || kinds_[i + 1] == kElseif)) {
        // The chain goes on: its else is not examined here.
        emit(i + 1);
        next = i + 2;
      } else {
        emitEnd();
      }
    }
    prevKind = kinds_[i];
    prevLine = line;
    i = next;
  }
  kinds_ = {};
  lines_ = {};

  // Pass 2: every goto has a label.
  for (std::size_t g = 0; g < gotoNames_.size(); ++g) {
    if (labelNames_.count(gotoNames_[g]) == 0) {
      diag.reportError(gotoLines_[g], kUnmatchedGoto);
      return false;
    }
  }

  // Pass 3 as in linkProgram; an end that closes a loop is marked in
  // `loopEnd` for pass 4.
  const std::size_t size = kinds.size();
  std::vector<std::uint32_t> skip(size + 1);
  for (std::size_t i = 0; i < size; ++i) {
    const int k = kinds[i];
    skip[i] = static_cast<std::uint32_t>((k == kEnd || k == kElse || k == kElseif) ? i : i + 1);
  }
  skip[size] = static_cast<std::uint32_t>(size);
  auto findFree = [&](std::size_t i) {
    std::size_t root = i;
    while (skip[root] != root) root = skip[root];
    while (skip[i] != root) {
      std::size_t next = skip[i];
      skip[i] = static_cast<std::uint32_t>(root);
      i = next;
    }
    return root;
  };
  std::vector<bool> loopEnd(size, false);
  for (std::size_t o = size; o-- > 0;) {
    if (!isBlockOpener(kinds[o])) continue;
    std::size_t branch = o;
    for (std::size_t j = findFree(o + 1);; j = findFree(j + 1)) {
      if (j == size) {
        diag.reportError(lines[branch], kUnterminatedBlock);
        return false;
      }
      skip[j] = static_cast<std::uint32_t>(j + 1);  // taken either way
      if (kinds[j] == kEnd) {
        // Only an if chain has else branches, so a loop's end is never
        // reached through one.
        if (isLoopOpener(kinds[o])) loopEnd[j] = true;
        break;
      }
      if (kinds[branch] != kIf && kinds[branch] != kElseif) {
        diag.reportError(lines[j], kElseOutOfContext);
        return false;
      }
      branch = j;
    }
  }

  // Pass 4: every break has a loop end after it; the first one without is
  // reported.
  bool loopEndAfter = false;
  std::size_t firstUnbound = size;
  for (std::size_t i = size; i-- > 0;) {
    if (kinds[i] == kEnd && loopEnd[i]) {
      loopEndAfter = true;
    } else if (kinds[i] == kBreak && !loopEndAfter) {
      firstUnbound = i;
    }
  }
  if (firstUnbound != size) {
    diag.reportError(lines[firstUnbound], kBreakOutsideLoop);
    return false;
  }
  return true;
}

bool linkProgramReference(Program& p, Diagnostics& diag) {
  if (!closeLineBodies(p, diag)) return false;

  // Pass 2, goto: search the whole program for each goto.
  for (StatementNode* g = p.head(); g; g = g->next) {
    if (kw(g) != kGoto) continue;
    StatementNode* found = nullptr;
    for (StatementNode* l = p.head(); l && !found; l = l->next) {
      if (kw(l) == kLabel && lowerName(l) == lowerName(g)) found = l;
    }
    if (!found) {
      report(diag, g, kUnmatchedGoto);
      return false;
    }
    g->statement.target = found;
  }

  // Pass 3, blocks: repeatedly take the last opener without a target.
  for (;;) {
    StatementNode* opener = nullptr;
    for (StatementNode* n = p.tail(); n && !opener; n = n->prev) {
      if (isBlockOpener(kw(n)) && !n->statement.target) opener = n;
    }
    if (!opener) break;
    StatementNode* branch = opener;
    StatementNode* pendingGoto = nullptr;
    for (StatementNode* n = branch->next;; n = n->next) {
      if (!n) {
        report(diag, branch, kUnterminatedBlock);
        return false;
      }
      if (kw(n) == kEnd && !n->statement.opener) {
        closeBlock(p, opener, branch, n, pendingGoto);
        break;
      }
      if ((kw(n) == kElse || kw(n) == kElseif) && !n->statement.opener) {
        if (kw(branch) != kIf && kw(branch) != kElseif) {
          report(diag, n, kElseOutOfContext);
          return false;
        }
        pendingGoto = chainElse(p, branch, n, pendingGoto);
        branch = n;
      }
    }
  }

  // Pass 4, break: search forward for the first loop end.
  for (StatementNode* b = p.head(); b; b = b->next) {
    if (kw(b) != kBreak) continue;
    StatementNode* end = b->next;
    while (end && !(kw(end) == kEnd && end->statement.loopEnd)) end = end->next;
    if (!end) {
      report(diag, b, kBreakOutsideLoop);
      return false;
    }
    b->statement.target = end;
  }
  return true;
}

}  // namespace compiler

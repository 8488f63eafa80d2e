// Large inputs to the tools beside the compiler: the stored environment with
// many entries, a language-server document with many findings, a long
// operator chain for vrk-check. Both
// must cost time in proportion to their size: items_per_second stays the
// same between the sizes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "checker/checker.h"
#include "checker/lsp_server.h"
#include "tools/environment_store.h"

extern char** environ;

namespace {

// A stored environment of n entries, each referring to the first, in a file
// of its own (the database is read once per process and path).
std::string writeStore(int n) {
  std::string path =
      "/tmp/vrk_inputs_bench_" + std::to_string(::getpid()) + "_" + std::to_string(n) + ".ini";
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::fputs("[environment]\n", f);
  for (int i = 0; i < n; ++i) {
    std::fprintf(f, "VRK_BENCH_%d=v%d", i, i);
    if (i > 0) std::fputs("+${VRK_BENCH_0}", f);
    std::fputs("\n", f);
  }
  std::fclose(f);
  return path;
}

void StoredEnvironment(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  const std::string path = writeStore(n);
  char** const original = environ;
  ::setenv("SIMRIG_REGDB", path.c_str(), 1);
  // setenv may free the array it grew, so each pass starts from a copy.
  std::vector<char*> start;
  for (char** e = environ; *e != nullptr; ++e) start.push_back(*e);
  start.push_back(nullptr);
  std::vector<std::vector<char*>> copies;
  tools::loadStoredEnvironment(0);  // reads and keeps the database
  for (auto _ : state) {
    state.PauseTiming();
    copies.push_back(start);  // the variables are set anew each time
    environ = copies.back().data();
    state.ResumeTiming();
    tools::loadStoredEnvironment(0);
  }
  environ = original;
  std::remove(path.c_str());
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(StoredEnvironment)->Arg(10000)->Arg(40000)->Arg(200000)->Unit(benchmark::kMillisecond);

std::string frame(const std::string& body) {
  return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One didOpen of a document with one finding on each of n lines.
void LspFindings(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string text;
  for (int i = 0; i < n; ++i) text += R"(wait(\"2 m\")\n)";
  const std::string session =
      frame(R"({"jsonrpc":"2.0","method":"textDocument/didOpen","params":{"textDocument":)"
            R"({"uri":"file:///b.vrk","text":")" +
            text + "\"}}}") +
      frame(R"({"jsonrpc":"2.0","method":"exit"})");
  for (auto _ : state) {
    std::istringstream in(session);
    std::ostringstream out, log;
    checker::LspServer server{checker::CheckOptions{}};
    server.serve(in, out, log);
    benchmark::DoNotOptimize(out.str().size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(LspFindings)->Arg(10000)->Arg(40000)->Unit(benchmark::kMillisecond);

// vrk-check on one assignment `x = 1 - 1 + 1 - 1 ...` of n operators: a
// chain whose reading it shows with brackets.
void CheckChain(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::string script = "x = 1";
  for (int i = 0; i < n / 2; ++i) script += "-1+1";
  script += "\n";
  for (auto _ : state) {
    auto found = checker::checkSource(script, "chain.vrk", checker::CheckOptions{});
    benchmark::DoNotOptimize(found.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(CheckChain)->Arg(25000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

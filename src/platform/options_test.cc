// The shared option layer, read into a printed form.
#include "platform/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform {
namespace {

// What one parse decided, printed: every value stored, in the order given,
// then the arguments; or "help", "version", "error: ...".
std::string describe(std::vector<std::string> args, bool negativeArguments = false) {
  // Each handler appends its output with a leading space, and the final substr(1) drops the first
  // space. A parse with no options and no arguments therefore yields just "|".
  std::string seen;
  // The setters from networkOptions fill these. They are printed after every handler's output,
  // wherever they appeared on the line, so only the last value given shows: "-host h1 -HOST h2"
  // prints "host[h2]".
  std::optional<std::string> host, instance;
  CommandLineTable table;
  table.tool = "tool";
  table.usage = "Usage: tool [options] FILE...\n";
  // With this set, "-5" and "-.5" are read as arguments instead of unknown options. The
  // negative-number test checks both settings.
  table.negativeNumbersAreArguments = negativeArguments;
  // networkOptions comes first in the table, which is why help lists -host and -instance before
  // the options pushed after it.
  table.options = networkOptions(&host, &instance, "server", "instance");
  table.options.push_back(Option::flag("json", "JSON lines", [&] { seen += " json"; }));
  // withShort('v') sends "-v" to the same handler as "--verbose", so "-v --verbose" prints
  // "verbose" twice.
  table.options.push_back(
      Option::flag("verbose", "say more", [&] { seen += " verbose"; }).withShort('v'));
  table.options.push_back(Option::text("tag", "TAG", "the tag",
                                       [&](const std::string& v) { seen += " tag[" + v + "]"; }));
  // notEmpty with a missing() template makes "--name=" fail with the custom text. "{option}" is
  // replaced by the option as typed, giving "--name needs a name".
  table.options.push_back(Option::text("name", "NAME", "a name",
                                       [&](const std::string& v) { seen += " name[" + v + "]"; })
                              .notEmpty()
                              .missing("{option} needs a name"));
  // The range 1 to 10 includes both ends: "10" is taken while "0" and "11" fail. The bad()
  // template echoes the raw text, so "3x", "" and a 20-digit value that cannot fit a long long all
  // show up quoted.
  table.options.push_back(
      Option::integer("count", "N", "how many",
                      [&](long long n) { seen += " count " + std::to_string(n); })
          .range(1, 10)
          .missing("{option} needs a number from 1 to 10")
          .bad("{option} needs a number from 1 to 10, not \"{value}\""));
  // The cases expect 0 to be refused and 100 to be taken, and nan, inf and "1e" to be refused.
  // std::to_string prints six decimals, hence "speed 0.500000".
  table.options.push_back(Option::real("speed", "F", "how fast", [&](double f) {
                            seen += " speed " + std::to_string(f);
                          }).range(0.0, 100.0, true));
  // The accept() predicate lets only "text" and "json" through. Any other value fails with the
  // bad() template, as "xml" gives "unknown format 'xml'".
  table.options.push_back(Option::text("format", "text|json", "output", [&](const std::string& v) {
                            seen += " format " + v;
                          }).accept([](const std::string& v) {
                              return v == "text" || v == "json";
                            }).bad("unknown format '{value}'"));

  // A toggle takes a value only inline. "--aggregates x" stores "true" and leaves x as an
  // argument, while "--aggregates=false" stores "false".
  table.options.push_back(
      Option::toggle("aggregates", "true|false", "aggregates only",
                     [&](const std::string& v) { seen += " aggregates[" + v + "]"; }));

  // The argv is built the way main receives it: the program name first, then the arguments, then a
  // null pointer. args is taken by value, so data() yields writable buffers that live until
  // describe returns.
  std::vector<char*> argv;
  std::string prog = "tool";
  argv.push_back(prog.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // argc is one less than the vector's size because the trailing null pointer is not counted.
  const ParsedArguments p = parseArguments(table, static_cast<int>(argv.size()) - 1, argv.data());
  // Help is checked before ok. "x -h --frob" gives "help" even with an unknown option after it,
  // yet "--count 0 --help" gives the error, because the first error stops the parse.
  if (p.help) return "help";
  if (p.version) return "version";
  if (!p.ok) return "error: " + p.error;
  if (host) seen += " host[" + *host + "]";
  if (instance) seen += " instance[" + *instance + "]";
  // The bar separates stored values from arguments. Each argument gets a leading space, so an
  // empty argument shows as a trailing space: "| - ".
  seen += " |";
  for (const std::string& a : p.arguments) seen += " " + a;
  return seen.substr(1);
}

TEST(Options, ReadsEveryFormInOrder) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{}, "|"},
      {{"a", "--json", "b"}, "json | a b"},
      {{"--tag", "x y", "--tag=", "--tag=a=b"}, "tag[x y] tag[] tag[a=b] |"},
      // A value is the next argument whatever it looks like.
      {{"--tag", "--json", "--tag", "-5", "--tag", "--"}, "tag[--json] tag[-5] tag[--] |"},
      {{"-v", "--verbose"}, "verbose verbose |"},
      {{"--count", "3", "--count=10", "--speed", "0.5", "--speed=100"},
       "count 3 count 10 speed 0.500000 speed 100.000000 |"},
      // Single-dash long options, any case, both forms; the last one wins.
      {{"-host", "h1", "-HOST", "h2", "--Instance", "P:1", "-instance", "P:2"},
       "host[h2] instance[P:2] |"},
      {{"--host=h:5", "x"}, "host[h:5] | x"},
      // "--" ends the options; "-" and "" are arguments.
      {{"a", "--", "--json", "-v", "-"}, "| a --json -v -"},
      {{"-", ""}, "| - "},
      {{"--format", "json", "--format=text"}, "format json format text |"},
      // A switch takes a value only inline.
      {{"--aggregates", "x", "--aggregates=false"}, "aggregates[true] aggregates[false] | x"},
      // Raw bytes pass as they are, whatever the locale.
      {{"--tag", "\xff\xfe", "\xe9t\xe9"}, "tag[\xff\xfe] | \xe9t\xe9"},
      {{"--help"}, "help"},
      {{"x", "-h", "--frob"}, "help"},
      {{"--version"}, "version"},
  };
  for (const Case& c : cases) {
    // SCOPED_TRACE prints the case's arguments, so a failure inside the loop names the case that
    // failed.
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(describe(c.args), c.want);
  }
}

// An unknown option is echoed only up to '=' for "--" forms. "-host=h" is echoed whole because a
// single-dash option has no inline value.
TEST(Options, RefusesWithOneMessageEach) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{"--frob"}, "error: unknown option --frob"},
      {{"--frob=1"}, "error: unknown option --frob"},
      {{"-x"}, "error: unknown option -x"},
      {{"-5"}, "error: unknown option -5"},
      {{"-host=h"}, "error: unknown option -host=h"},  // an inline value only with "--"
      {{"--JSON"}, "error: unknown option --JSON"},    // only single-dash ones ignore case
      {{"--count"}, "error: --count needs a number from 1 to 10"},
      {{"--tag"}, "error: --tag needs a value"},
      {{"-HOST"}, "error: -HOST needs a value"},
      {{"--host="}, "error: --host needs a value"},
      {{"--name="}, "error: --name needs a name"},
      {{"--count", "0"}, "error: --count needs a number from 1 to 10, not \"0\""},
      {{"--count=11"}, "error: --count needs a number from 1 to 10, not \"11\""},
      {{"--count", "3x"}, "error: --count needs a number from 1 to 10, not \"3x\""},
      {{"--count", ""}, "error: --count needs a number from 1 to 10, not \"\""},
      {{"--count", "99999999999999999999"},
       "error: --count needs a number from 1 to 10, not \"99999999999999999999\""},
      {{"--speed", "0"}, "error: --speed does not take \"0\""},
      {{"--speed", "nan"}, "error: --speed does not take \"nan\""},
      {{"--speed", "inf"}, "error: --speed does not take \"inf\""},
      {{"--speed", "1e"}, "error: --speed does not take \"1e\""},
      {{"--json=yes"}, "error: --json takes no value"},
      {{"--help=1"}, "error: --help takes no value"},
      {{"--format", "xml"}, "error: unknown format 'xml'"},
      // The first error stops the parse, also before a --help after it.
      {{"--count", "0", "--help"}, "error: --count needs a number from 1 to 10, not \"0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    EXPECT_EQ(describe(c.args), c.want);
  }
}

TEST(Options, NegativeNumbersAreArgumentsWhereTheToolSaysSo) {
  // A negative number is taken as an argument only with the table flag set. "--count 2" still
  // parses among such arguments, and the arguments keep their order.
  EXPECT_EQ(describe({"set", "x", "-5", "-.5", "--count", "2"}, true), "count 2 | set x -5 -.5");
  EXPECT_EQ(describe({"set", "x", "-5"}, false), "error: unknown option -5");
}

// A long option name is padded into a column. One too long for it, like "--client-timeout
// SECONDS", gets its own line, and its description is wrapped beneath at 24 spaces. The -h/--help,
// --version and "--" lines follow the table's options.
TEST(Options, HelpListsEveryOption) {
  CommandLineTable table;
  table.tool = "tool";
  table.usage = "Usage: tool [options]\n";
  table.description = "Does things.\n";
  table.footer = "Exit codes: 0 done.\n";
  std::optional<std::string> host, instance;
  table.options = networkOptions(&host, &instance, "the NATS server", "the instance");
  // The handlers are nullptr because this table is only printed, never parsed.
  table.options.push_back(Option::flag("verbose", "say more", nullptr).withShort('v'));
  table.options.push_back(Option::integer("client-timeout", "SECONDS",
                                          "time a client has to send its request, and may take "
                                          "nothing of what it is sent, 1 to 3600 (default 10)",
                                          nullptr));
  EXPECT_EQ(helpText(table),
            "Usage: tool [options]\n"
            "\n"
            "Does things.\n"
            "\n"
            "Options (a long option takes its value as --opt VALUE or --opt=VALUE):\n"
            "  -host H[:P]           the NATS server\n"
            "  -instance P:N         the instance\n"
            "  -v, --verbose         say more\n"
            "  --client-timeout SECONDS\n"
            "                        time a client has to send its request, and may take\n"
            "                        nothing of what it is sent, 1 to 3600 (default 10)\n"
            "  -h, --help            show this text\n"
            "  --version             show the version\n"
            "  --                    the arguments after it are not options\n"
            "\n"
            "Exit codes: 0 done.\n");
  // rfind with position 0 only matches at the start, so this checks that the version text begins
  // with "tool ".
  EXPECT_EQ(versionText(table).rfind("tool ", 0), 0u);
}

}  // namespace
}  // namespace platform

/*
 * Checks pmxctl's command-line parsing against table-driven cases: each case pairs an input with
 * the value, flag or error text it must give. Item, destination and opcode texts go to their
 * parsers directly. Whole invocations pass through the `parse` helper, which builds an argv the
 * way the program receives it, so that option placement, both long-option value forms and usage
 * errors are read exactly as at run time. Error cases require both that no command line comes back
 * and that the error text contains the expected phrase.
 */
#include "pmxctl/command_line.h"

#include <gtest/gtest.h>

#include <cmath>

namespace pmxctl {
namespace {

using platform::Item;

// parseCommandLine skips argv[0], so a program name is put first; the char pointers point into
// `args`, which lives until the call returns, and the trailing nullptr follows the argv convention
// without being counted in argc.
ParsedCommandLine parse(std::vector<std::string> args) {
  args.insert(args.begin(), "pmxctl");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return parseCommandLine(static_cast<int>(args.size()), argv.data());
}

TEST(PmxctlCommandLine, ReadsItems) {
  struct Case {
    const char* text;
    std::optional<Item> item;
  };
  // The rejected cases cover trailing characters ("5x"), an empty number and a 20-digit integer
  // that cannot fit in 64 bits; "s:   " and "l:a,b,,c" show that blanks and empty list elements
  // are kept.
  const Case cases[] = {
      {"i:5", Item::integer(5)},
      {"i:-12", Item::integer(-12)},
      {"r:2.5", Item::real(2.5)},
      {"r:10", Item::real(10.0)},
      {"f:1.5", Item::real32(1.5f)},
      {"s:some text", Item::text("some text")},
      {"s:", Item::text("")},
      {"s:   ", Item::text("   ")},
      {"l:a,b,,c", Item::textList({"a", "b", "", "c"})},
      {"l:", Item::textList({})},
      {"i:5x", std::nullopt},
      {"i:", std::nullopt},
      {"r:abc", std::nullopt},
      {"x:1", std::nullopt},
      {"5", std::nullopt},
      {"i:99999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseItem(c.text), c.item) << c.text;
}

TEST(PmxctlCommandLine, ReadsDestinations) {
  struct Case {
    const char* text;
    std::int64_t number;  // 0: rejected
    bool isType;
  };
  // "8388608" is 0x800000 in decimal and so still a type, while "0x123" is not a type number and
  // becomes an address; "0100" reads as 100, and 2147483648 (2^31) is one past the 31-bit limit.
  const Case cases[] = {
      {"0x10000", 0x10000, true},    {"0x40000", 0x40000, true}, {"0X400000", 0x400000, true},
      {"8388608", 0x800000, true},   {"12345", 12345, false},    {"0x123", 0x123, false},
      {"0100", 100, false},  // decimal, not octal
      {"0", 0, false},               {"-5", 0, false},           {"0x-5", 0, false},
      {"2147483648", 0, false},      {"abc", 0, false},          {"", 0, false},
  };
  for (const Case& c : cases) {
    auto d = parseDestination(c.text);
    if (c.number == 0) {
      EXPECT_FALSE(d) << c.text;
    } else {
      ASSERT_TRUE(d) << c.text;
      EXPECT_EQ(d->number, c.number) << c.text;
      EXPECT_EQ(d->isType, c.isType) << c.text;
    }
  }
  // The subject gives a type in hex without "0x" and an address in decimal, both under the
  // instance "7".
  EXPECT_EQ(Destination({0x40000, true}).subject("7"), "simrig.7.type.40000");
  EXPECT_EQ(Destination({99, false}).subject("7"), "simrig.7.addr.99");
}

TEST(PmxctlCommandLine, ReadsCommandsWithOptionsAnywhere) {
  // Options stand between the arguments here, and "-instance SIM:4" must leave only "4" as the
  // instance.
  ParsedCommandLine p = parse({"send", "-instance", "SIM:4", "0x800000", "514", "--tag", "ABC", "s:x", "i:2"});
  ASSERT_TRUE(p.commandLine) << p.error;
  const CommandLine& cl = *p.commandLine;
  EXPECT_EQ(cl.command, CommandLine::Command::Send);
  EXPECT_EQ(cl.network.instance, "4");
  EXPECT_EQ(cl.destination.number, 0x800000);
  EXPECT_EQ(cl.opcode, 514);
  EXPECT_EQ(cl.tag, "ABC");
  EXPECT_EQ(cl.items, (std::vector<Item>{Item::text("x"), Item::integer(2)}));

  // A host given without a port gets 4222 in the URL.
  ParsedCommandLine l = parse({"-host", "10.0.0.1", "listen", "0x40000", "--json", "--count", "3"});
  ASSERT_TRUE(l.commandLine) << l.error;
  EXPECT_EQ(l.commandLine->network.url, "nats://10.0.0.1:4222");
  EXPECT_TRUE(l.commandLine->json);
  EXPECT_EQ(l.commandLine->count, 3);
  EXPECT_EQ(l.commandLine->tag, "   ") << "the default tag is three blanks";

  EXPECT_TRUE(parse({"--help"}).help);
  EXPECT_TRUE(parse({"help"}).help);
}

TEST(PmxctlCommandLine, ExplainsUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  // "opc" and "0x-1" give different messages: a text that cannot be a number is looked up as a
  // name, while a malformed hex number is a bad opcode.
  const Case cases[] = {
      {{}, "no command"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"who", "extra"}, "who takes no arguments"},
      {{"listen"}, "listen needs one TYPE or ADDRESS"},
      {{"listen", "tank"}, "neither a process type"},
      {{"send", "0x10000"}, "send needs DEST and OPCODE"},
      {{"send", "0x10000", "opc"}, "\"opc\" is neither an opcode nor a name of the message table"},
      {{"send", "0x10000", "0x-1"}, "bad opcode \"0x-1\""},
      {{"request", "0x10000", "Freeze"}, "(\"pmxctl names\" lists them)"},
      {{"who", "--json=yes"}, "--json takes no value"},
      {{"watch", "x", "--every=5"}, "--every needs milliseconds (10 to 3600000)"},
      {{"watch"}, "watch needs at least one variable NAME"},
      {{"get"}, "get needs at least one variable NAME"},
      {{"set", "x"}, "set needs a variable NAME and a VALUE"},
      {{"vars", "x"}, "vars takes no arguments"},
      {{"names", "x"}, "names takes no arguments"},
      {{"request", "0x10000", "64", "tank.level"}, "bad item \"tank.level\""},
      {{"who", "--wait"}, "--wait needs milliseconds"},
      {{"listen", "0x40000", "--count", "0"}, "--count needs a number above 0"},
      {{"who", "--frob"}, "unknown option --frob"},
  };
  for (const Case& c : cases) {
    ParsedCommandLine p = parse(c.args);
    EXPECT_FALSE(p.commandLine);
    // Only a substring is required, so each case names just the part of the message it is about.
    EXPECT_NE(p.error.find(c.says), std::string::npos) << p.error;
  }
}

// A count beyond what pmxctl can count is told with the range it takes, not
// as though it were below 1.
TEST(PmxctlCommandLine, ACountOutOfRangeSaysTheRange) {
  // 9223372036854775807 is the largest 64-bit signed value; one past it, a negative number and a
  // non-number all must give this same exact text, not the plain "above 0" message.
  const std::string range = "--count needs a number above 0 and at most 9223372036854775807, not ";
  struct Case {
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {{"listen", "0x40000", "--count", "99999999999999999999"},
       range + "\"99999999999999999999\""},
      {{"watch", "x", "--count=9223372036854775808"}, range + "\"9223372036854775808\""},
      {{"watch", "x", "--count", "-1"}, range + "\"-1\""},
      {{"listen", "0x40000", "--count", "ten"}, range + "\"ten\""},
  };
  for (const Case& c : cases) {
    ParsedCommandLine p = parse(c.args);
    EXPECT_FALSE(p.commandLine);
    EXPECT_EQ(p.error, c.says);
  }
  // The largest value itself is accepted, so the range check is inclusive at the top.
  ParsedCommandLine most = parse({"watch", "x", "--count", "9223372036854775807"});
  ASSERT_TRUE(most.commandLine) << most.error;
  EXPECT_EQ(most.commandLine->count, 9223372036854775807L);
}

}  // namespace
}  // namespace pmxctl

namespace pmxctl {
namespace {

TEST(PmxctlCommandLine, ReadsOpcodesAsNumbersOrNames) {
  // A table read from text keeps these cases apart from the installed message table; 0 is a valid
  // opcode even though it is refused as a destination.
  const auto table = platform::MessageTable::parse("freeze 1001\nstep 1006\n");
  struct Case {
    const char* text;
    std::optional<int> opcode;
  };
  const Case cases[] = {
      {"64", 64},           {"0x40", 64},          {"0", 0},
      {"freeze", 1001},     {"step", 1006},        {"Freeze", std::nullopt},  // names keep their case
      {"frez", std::nullopt}, {"-1", std::nullopt}, {"2147483648", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseOpcode(c.text, table), c.opcode) << c.text;

  // parseCommandLine defaults to the global table, so the expected value is looked up there and
  // not taken from the local table.
  ParsedCommandLine p = parse({"request", "0x10000", "step", "r:60"});
  ASSERT_TRUE(p.commandLine) << p.error;
  EXPECT_EQ(p.commandLine->opcode, platform::MessageTable::global().opcode("step"));
}

TEST(PmxctlCommandLine, LongOptionsTakeTheirValueEitherWay) {
  // Both argument lists must give the same result; in the second, "b" after several "--opt=value"
  // options is still the second variable.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"watch", "a", "b", "--every", "250", "--count", "4", "--timeout", "900", "--host", "h2:5000"},
           {"watch", "a", "--every=250", "--count=4", "b", "--timeout=900", "--host=h2:5000"}}) {
    ParsedCommandLine p = parse(args);
    ASSERT_TRUE(p.commandLine) << p.error;
    const CommandLine& cl = *p.commandLine;
    EXPECT_EQ(cl.command, CommandLine::Command::Watch);
    EXPECT_EQ(cl.variables, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(cl.everyMs, 250);
    EXPECT_EQ(cl.count, 4);
    EXPECT_EQ(cl.timeoutMs, 900);
    EXPECT_EQ(cl.network.url, "nats://h2:5000");
  }
  // "--tag=" is the empty tag, and a value may hold "=" itself.
  ParsedCommandLine t = parse({"send", "0x10000", "48", "--tag=", "s:a=b"});
  ASSERT_TRUE(t.commandLine) << t.error;
  EXPECT_EQ(t.commandLine->tag, "");
  EXPECT_EQ(t.commandLine->items, std::vector<Item>{Item::text("a=b")});
}

TEST(PmxctlCommandLine, ReadsTheModelCommands) {
  // "-2.5" starts with a dash but must be read as the VALUE, because a negative number counts as
  // an argument.
  ParsedCommandLine s = parse({"set", "tank.level", "-2.5"});
  ASSERT_TRUE(s.commandLine) << s.error;
  EXPECT_EQ(s.commandLine->command, CommandLine::Command::Set);
  EXPECT_EQ(s.commandLine->variables, std::vector<std::string>{"tank.level"});
  EXPECT_EQ(s.commandLine->value, "-2.5") << "a negative number is a value, not an option";

  ParsedCommandLine g = parse({"get", "a", "b"});
  ASSERT_TRUE(g.commandLine) << g.error;
  EXPECT_EQ(g.commandLine->command, CommandLine::Command::Get);
  EXPECT_EQ(g.commandLine->variables, (std::vector<std::string>{"a", "b"}));

  ParsedCommandLine v = parse({"vars"});
  ASSERT_TRUE(v.commandLine) << v.error;
  EXPECT_EQ(v.commandLine->command, CommandLine::Command::Vars);
}

}  // namespace
}  // namespace pmxctl

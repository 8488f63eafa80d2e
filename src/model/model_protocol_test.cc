/*
 * Drives ModelProtocol::handle with variable-list messages over models built from generated
 * model-file text. It checks that a page lists names and types in file order, that plain messages
 * get no reply, and that paging stops at the entry count or the byte budget. Asks of the wrong
 * shape get an empty reply.
 */
#include "model/model_protocol.h"

#include <gtest/gtest.h>

namespace model {
namespace {

using platform::Item;
using platform::WireMessage;
constexpr int kOpVariableList = platform::protocol::code(platform::protocol::Opcode::kVariableList);

// A model of `n` real variables named v0, v1, ... each `pad` characters long.
ModelDefinition manyVariables(std::size_t n, std::size_t pad = 0) {
  // Each variable is a real because its value is 1.0; padding with 'x' lets describePage recover
  // the short name.
  std::string text;
  for (std::size_t k = 0; k < n; ++k) {
    std::string name = "v" + std::to_string(k);
    name += std::string(pad > name.size() ? pad - name.size() : 0, 'x');
    text += "[[variable]]\nname = \"" + name + "\"\nvalue = 1.0\n";
  }
  LoadResult r = parseModelText(text, "many.toml");
  EXPECT_TRUE(r.model) << r.error;
  return r.model ? *r.model : ModelDefinition{};
}

// "total: first..last (count)" for one page, or "no items".
std::string describePage(const ModelProtocol::Outcome& out) {
  // Tells apart no reply, an empty reply and a three-item page, so a wrong shape shows in the
  // failure text instead of throwing.
  if (!out.reply) return "no reply";
  const auto& items = *out.reply;
  if (items.empty()) return "no items";
  if (items.size() != 3) return "bad shape";
  const auto& names = std::get<std::vector<std::string>>(items[1].value);
  const auto& types = std::get<std::vector<std::string>>(items[2].value);
  if (names.size() != types.size()) return "names and types differ";
  std::string s = std::to_string(std::get<std::int64_t>(items[0].value)) + ":";
  if (!names.empty()) {
    // Cutting at the first 'x' removes the padding; short names are "v" and digits only, so they
    // have no 'x'.
    s += " " + names.front().substr(0, names.front().find('x')) + ".." + names.back().substr(0, names.back().find('x'));
  }
  return s + " (" + std::to_string(names.size()) + ")";
}

TEST(ModelProtocolVariableList, GivesNamesAndTypesInFileOrder) {
  LoadResult r = parseModelText(
      "[[variable]]\nname = \"Level\"\nvalue = 1.0\n[[variable]]\nname = \"count\"\nvalue = 3\n"
      "[[variable]]\nname = \"mode\"\nvalue = \"a\"\n[[variable]]\nname = \"units\"\nvalue = [\"x\"]\n",
      "t.toml");
  ASSERT_TRUE(r.model) << r.error;
  Simulation sim(*r.model);
  ModelProtocol protocol(sim, platform::MessageTable::global());
  // No items means no start position, so the page begins at the first variable.
  auto out = protocol.handle(WireMessage{kOpVariableList, "   ", 1, 0.0, {}}, true);
  ASSERT_TRUE(out.reply);
  EXPECT_EQ(*out.reply, (std::vector<Item>{Item::integer(4), Item::textList({"Level", "count", "mode", "units"}),
                                           Item::textList({"real", "integer", "string", "list"})}));
  // A plain message is never answered.
  EXPECT_FALSE(protocol.handle(WireMessage{kOpVariableList, "   ", 1, 0.0, {}}, false).reply);
}

TEST(ModelProtocolVariableList, PagesAreBoundedAndFollowEachOther) {
  struct Case {
    std::size_t variables;
    std::size_t pad;  // length of each name
    std::vector<Item> ask;
    const char* page;
  };
  // The ask is the start position, the index after the last page. With 100 padded names, each
  // entry takes 10000 name bytes plus 4 for "real", so 26 entries fill 260104 bytes and a 27th
  // would pass the byte limit. A start at or past the end gives the total with an empty page.
  const Case cases[] = {
      {2500, 0, {}, "2500: v0..v999 (1000)"},
      {2500, 0, {Item::integer(1000)}, "2500: v1000..v1999 (1000)"},
      {2500, 0, {Item::integer(2000)}, "2500: v2000..v2499 (500)"},
      {2500, 0, {Item::integer(2500)}, "2500: (0)"},
      {2500, 0, {Item::integer(99999)}, "2500: (0)"},
      // Long names: the bytes end the page first.
      {100, 10000, {}, "100: v0..v25 (26)"},
      {100, 10000, {Item::integer(26)}, "100: v26..v51 (26)"},
      // A name larger than a page still comes, alone.
      {2, 300000, {}, "2: v0..v0 (1)"},
      {2, 300000, {Item::integer(1)}, "2: v1..v1 (1)"},
      // Asks that fit no form get an empty reply.
      {3, 0, {Item::integer(-1)}, "no items"},
      {3, 0, {Item::text("0")}, "no items"},
      {3, 0, {Item::integer(0), Item::integer(5)}, "no items"},
  };
  for (const Case& c : cases) {
    // A fresh simulation and protocol for each case keep one case's state out of the next.
    Simulation sim(manyVariables(c.variables, c.pad));
    ModelProtocol protocol(sim, platform::MessageTable::global());
    auto out = protocol.handle(WireMessage{kOpVariableList, "   ", 1, 0.0, c.ask}, true);
    EXPECT_EQ(describePage(out), c.page) << c.variables << " variables of " << c.pad << " bytes, "
                                         << platform::describeMessage({kOpVariableList, "", 0, 0.0, c.ask});
  }
}

}  // namespace
}  // namespace model

// The worked exchange in docs/protocol.md must be what the encoder produces:
// a peer author copies those bytes.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "platform/wire.h"

namespace platform {
namespace {

// Every indented block of hex byte lines in the document, as one lower-case
// hex string per block.
std::set<std::string> hexBlocks(const std::string& doc) {
  // A set keeps each distinct block once and loses the document's order, which the later search
  // does not need.
  std::set<std::string> blocks;
  std::istringstream in(doc);
  std::string line, current;
  auto isHexLine = [](const std::string& l) {
    // A hex line must begin with four spaces, the indented form; rfind at position 0 is a prefix
    // test.
    if (l.rfind("    ", 0) != 0) return false;
    std::istringstream words(l);
    std::string w;
    int n = 0;
    while (words >> w) {
      // Every word must be exactly two hex digits, so a line carrying an offset, a label or prose
      // is not a hex line; the unsigned char cast keeps isxdigit defined for bytes above 127.
      if (w.size() != 2 || !std::isxdigit(static_cast<unsigned char>(w[0])) ||
          !std::isxdigit(static_cast<unsigned char>(w[1]))) {
        return false;
      }
      ++n;
    }
    // A line of only spaces has no words, so it is no hex line and ends a block.
    return n > 0;
  };
  while (std::getline(in, line)) {
    if (isHexLine(line)) {
      // Consecutive hex lines join into one string, so a message wrapped over several lines is
      // searched as a whole.
      for (char c : line) {
        if (c != ' ') current += c;
      }
    } else if (!current.empty()) {
      // Any other line closes the block being gathered.
      blocks.insert(current);
      current.clear();
    }
  }
  // Keeps a block that runs to the end of the document with no line after it.
  if (!current.empty()) blocks.insert(current);
  return blocks;
}

std::string hex(const std::string& bytes) {
  // Two lower-case digits per byte and no separators, e.g. byte 0x95 gives "95" and 0xcc gives
  // "cc".
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

WireMessage msg(int opcode, const char* tag, std::int64_t sender, double stamp,
                std::vector<Item> items) {
  WireMessage m;
  m.opcode = opcode;
  m.tag = tag;
  m.sender = sender;
  m.stamp = stamp;
  m.items = std::move(items);
  return m;
}

TEST(ProtocolDocument, WorkedExchangeMatchesTheEncoder) {
  std::ifstream f(std::string(VRK_SOURCE_DIR) + "/docs/protocol.md");
  ASSERT_TRUE(f) << "docs/protocol.md is missing";
  std::stringstream ss;
  ss << f.rdbuf();
  auto blocks = hexBlocks(ss.str());
  const WireMessage examples[] = {
      msg(64, "ABC", 1234567, 0.0, {Item::text("tank.level")}),
      msg(64, "   ", 7654321, 12.5, {Item::real(42.5)}),
      msg(0, "   ", 1234567, 0.0, {}),
      msg(0, "   ", 7654321, 0.0, {}),
      msg(48, "ABC", 1234567, 0.0, {Item::text("tank.level"), Item::integer(50)}),
      msg(0, "   ", 1234567, 0.0, {Item::integer(0x800000), Item::text("vrk")}),
      msg(64, "   ", 7654321, 0.0, {Item::textList({"a", "b"})}),
  };
  for (const auto& m : examples) {
    std::string h = hex(encodeMessage(m));
    bool found = false;
    // A substring match: an encoded message may sit anywhere inside a larger block, and any block
    // will do.
    for (const auto& b : blocks) found = found || b.find(h) != std::string::npos;
    EXPECT_TRUE(found) << describeMessage(m) << " is not in the document as " << h;
  }
}

}  // namespace
}  // namespace platform

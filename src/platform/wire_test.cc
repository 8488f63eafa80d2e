/*
 * Checks that printableText, describeMessage and messageToJson turn any text a peer sends into one
 * line that both a terminal and a JSON reader take as it is. A table of hostile and ordinary
 * texts, each with its expected printable and JSON form, drives both tests. plainUtf8 also checks
 * every output byte by byte, so an expected string that let a control byte through would still
 * fail.
 */
#include "platform/wire.h"

#include <gtest/gtest.h>

#include <string>

namespace platform {
namespace {

using namespace std::string_literals;

// True when `s` is well-formed UTF-8 without a single control byte: what a
// terminal shows as it is, and what a JSON reader takes.
bool plainUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    // The lead byte sets the length: 0xxxxxxx is one byte, 110xxxxx two, 1110xxxx three and
    // 11110xxx four; a stray continuation byte or 0xf8 and above gives 0 and fails.
    std::size_t n = b < 0x80             ? 1
                    : (b & 0xe0) == 0xc0 ? 2
                    : (b & 0xf0) == 0xe0 ? 3
                    : (b & 0xf8) == 0xf0 ? 4
                                         : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) & 0xc0) != 0x80) return false;
    }
    // C1 controls U+0080..U+009F are encoded as 0xc2 0x80..0xc2 0x9f, so the CSI pair 0xc2 0x9b
    // fails here; overlong forms and surrogates are not looked for.
    if (n == 2 && b == 0xc2 && static_cast<unsigned char>(s[i + 1]) < 0xa0) return false;  // C1
    i += n;
  }
  return true;
}

struct TextCase {
  std::string in;
  std::string printable;  // printableText(in, true)
  std::string json;       // the text as messageToJson writes it
};

const TextCase kTexts[] = {
    {"tank.level", "tank.level", "\"tank.level\""},
    {"two\nlines\r\tx", "two\\nlines\\r\\tx", "\"two\\nlines\\r\\tx\""},
    {"\x1b]0;owned\x07", "\\x1b]0;owned\\x07", "\"\\u001b]0;owned\\u0007\""},
    {"\x1b[2J", "\\x1b[2J", "\"\\u001b[2J\""},
    {"cut\0here"s, "cut\\x00here", "\"cut\\u0000here\""},
    {"del\x7f", "del\\x7f", "\"del\\u007f\""},
    {"csi\xc2\x9b"
     "1m",
     "csi\\u009b1m", "\"csi\\u009b1m\""},
    {"bad\xff\xfe", "bad\\xff\\xfe", "\"bad\\ufffd\\ufffd\""},
    {"half\xe2\x82", "half\\xe2\\x82", "\"half\\ufffd\\ufffd\""},
    {"overlong\xc0\xaf", "overlong\\xc0\\xaf", "\"overlong\\ufffd\\ufffd\""},
    {"surrogate\xed\xa0\x80", "surrogate\\xed\\xa0\\x80", "\"surrogate\\ufffd\\ufffd\\ufffd\""},
    {"say \"hi\" \\o/", "say \\\"hi\\\" \\\\o/", "\"say \\\"hi\\\" \\\\o/\""},
    {"Grüße 25 °C €", "Grüße 25 °C €", "\"Grüße 25 °C €\""},
};

TEST(Wire, PrintableTextEscapesWhatATerminalWouldActOn) {
  for (const TextCase& c : kTexts) {
    std::string p = printableText(c.in, true);
    EXPECT_EQ(p, c.printable);
    EXPECT_TRUE(plainUtf8(p)) << p;
  }
  // Without quote escaping only quotes and backslashes stay as they are.
  EXPECT_EQ(printableText("a \"b\" \\ \n"), "a \"b\" \\ \\n");
}

TEST(Wire, DescribeAndJsonAreOneCleanLineWhateverThePeerSent) {
  for (const TextCase& c : kTexts) {
    // The same text goes into the tag, a text item and a text list, so every place describeMessage
    // and messageToJson print a peer's text is checked.
    WireMessage m{48, c.in, 17, 0.0, {Item::text(c.in), Item::textList({c.in, "x"})}};
    std::string described = describeMessage(m);
    EXPECT_EQ(described, "48 \"" + c.printable + "\" 17 0 [s\"" + c.printable + "\" l(\"" +
                             c.printable + "\" \"x\")]");
    std::string json = messageToJson(m);
    EXPECT_EQ(json, "{\"opcode\":48,\"tag\":" + c.json +
                        ",\"sender\":17,\"stamp\":0,\"items\":[{\"t\":\"text\",\"v\":" + c.json +
                        "},{\"t\":\"list\",\"v\":[" + c.json + ",\"x\"]}]}");
    EXPECT_TRUE(plainUtf8(described)) << described;
    EXPECT_TRUE(plainUtf8(json)) << json;
  }
}

}  // namespace
}  // namespace platform

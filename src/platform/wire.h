// The wire form of one message on the SIMRIG network.
//
// Every message, request and reply travels as one msgpack array
//   [opcode, sender tag, sender address, stamp, items]
// so that peers written in any language can take part. This unit is the only
// place that knows the encoding; the port library, the model process and the
// network tool all go through it. Decoding is strict: anything that is not
// exactly that shape is rejected whole, so a malformed message from a peer can
// be dropped without harm instead of being half-read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

/// Item type numbers as `ctype()` reports them.
enum ItemType : int {
  kItemInteger = 2,
  kItemReal = 3,
  kItemText = 7,
  kItemReal32 = 11,
  kItemTextList = 18,
};

/// One payload item. The alternatives are, in order: integer, real (float64),
/// real read as float32, text, list of texts.
struct Item {
  std::variant<std::int64_t, double, float, std::string, std::vector<std::string>> value;

  Item() : value(std::int64_t{0}) {}
  static Item integer(std::int64_t v) { Item i; i.value = v; return i; }
  static Item real(double v) { Item i; i.value = v; return i; }
  static Item real32(float v) { Item i; i.value = v; return i; }
  static Item text(std::string v) { Item i; i.value = std::move(v); return i; }
  static Item textList(std::vector<std::string> v) { Item i; i.value = std::move(v); return i; }

  /// The `ctype()` number of this item (2, 3, 11, 7 or 18).
  int type() const;
  bool operator==(const Item&) const = default;
};

/// One decoded message.
struct WireMessage {
  int opcode = 0;
  std::string tag;           // sender tag exactly as given, blanks kept
  std::int64_t sender = 0;   // sender's address
  double stamp = 0.0;        // simulation-time stamp
  std::vector<Item> items;
  bool operator==(const WireMessage&) const = default;
};

/// Encodes a message as its msgpack array. Never fails.
std::string encodeMessage(const WireMessage& m);

/// Decodes a msgpack array. Returns nullopt for anything that is not exactly
/// the five-element form (wrong types, trailing bytes, unknown item kinds).
std::optional<WireMessage> decodeMessage(const void* data, std::size_t size);

/// A peer's text made safe to print on a terminal or in a log: line ends and
/// tabs become \n \r \t, other control characters (C0, DEL) \xHH, C1
/// controls \u0080..\u009f, and bytes that are not well-formed UTF-8 \xHH,
/// so that the text can neither forge a line nor steer the terminal. With
/// `escapeQuotes`, `"` and `\` are escaped too, so a quoted text is
/// unambiguous. Printable text, UTF-8 included, stays as it is.
std::string printableText(std::string_view text, bool escapeQuotes = false);

/// A text as one JSON string, quotes included: valid JSON and valid UTF-8
/// whatever the bytes were. Controls (C0, DEL, C1) are escaped as \uXXXX, so
/// the line is also safe on a terminal; a byte that is not well-formed UTF-8
/// becomes \ufffd.
std::string jsonString(std::string_view text);

/// A compact one-line form for logs and tests, e.g.
///   `48 "ABC" 17 0 [s"tank.level" i50]`
/// Texts in it are escaped as printableText does with quotes, so the line is
/// one line whatever the peer sent.
std::string describeMessage(const WireMessage& m);

/// The same message as one JSON object (used for message logs and `pmxctl
/// listen`): {"opcode":48,"tag":"ABC","sender":17,"stamp":0,"items":[...]},
/// each item as {"t":"int"|"real"|"real32"|"text"|"list","v":...}.
/// Always valid JSON in valid UTF-8: control characters are escaped, and a
/// byte that is not well-formed UTF-8 becomes U+FFFD.
std::string messageToJson(const WireMessage& m);

}  // namespace platform

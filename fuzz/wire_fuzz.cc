// libFuzzer target for the wire form of network messages.
//
// The decoder reads whatever any peer on the network sends, so every input is
// decoded as a message, and whatever decodes must hold up:
//  - encoding it and decoding that again gives the same message, and encoding
//    is a fixed point from there on (the same bytes, NaN payloads included);
//  - its one-line printed form is printable: valid UTF-8 with no control
//    character, so no peer can forge a log line or steer a terminal;
//  - its JSON form parses as JSON, carries the same opcode, sender and item
//    kinds, and every text that was valid UTF-8 comes back unchanged.
// The same input also builds a message field by field, which must survive an
// encode and decode exactly: that reaches encoder paths (long texts and lists,
// every integer width) that random bytes rarely decode into.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>
#include <nlohmann/json.hpp>

#include "platform/wire.h"

namespace {

using platform::Item;
using platform::WireMessage;

[[noreturn]] void fault(const char* what, const std::string& detail) {
  std::fprintf(stderr, "wire_fuzz: %s\n%s\n", what, detail.c_str());
  std::abort();
}

// Written apart from the decoder's own reading of UTF-8, so that one mistake
// cannot hide itself. Overlong forms, surrogates and code points past U+10FFFF
// are not well-formed; without `controls`, neither are C0 and C1 controls and
// DEL, which a terminal acts on.
bool validUtf8(std::string_view s, bool controls = false) {
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    std::size_t n = b < 0x80 ? 1 : b >= 0xc2 && b <= 0xdf ? 2 : b >= 0xe0 && b <= 0xef ? 3
                                 : b >= 0xf0 && b <= 0xf4 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? b : b & (0xff >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      if ((c & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (c & 0x3f);
    }
    if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
        (n == 4 && (cp < 0x10000 || cp > 0x10ffff))) {
      return false;
    }
    if (!controls && (cp < 0x20 || (cp >= 0x7f && cp <= 0x9f))) return false;
    i += n;
  }
  return true;
}

void checkPrintable(const char* what, const std::string& line) {
  if (!validUtf8(line)) fault(what, line);
}

const char* jsonKind(const Item& it) {
  switch (it.value.index()) {
    case 0: return "int";
    case 1: return "real";
    case 2: return "real32";
    case 3: return "text";
    default: return "list";
  }
}

// A text that went through JSON comes back unchanged when it was valid UTF-8,
// controls included (the escapes carry them); other bytes cannot be carried.
bool sameText(const nlohmann::json& j, const std::string& original) {
  if (!j.is_string()) return false;
  return !validUtf8(original, true) || j.get<std::string>() == original;
}

// A real: the same number when finite, a string when not (JSON has no NaN).
bool sameReal(const nlohmann::json& j, double v) {
  if (!std::isfinite(v)) return j.is_string();
  return j.is_number() && j.get<double>() == v;
}

void checkJson(const WireMessage& m) {
  const std::string text = platform::messageToJson(m);
  checkPrintable("the JSON form is not printable UTF-8", text);
  const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) fault("the JSON form does not parse", text);
  bool same = j.is_object() && j["opcode"] == m.opcode && j["sender"] == m.sender && sameReal(j["stamp"], m.stamp) &&
              sameText(j["tag"], m.tag) && j["items"].is_array() &&
              j["items"].size() == m.items.size();
  for (std::size_t k = 0; same && k < m.items.size(); ++k) {
    const nlohmann::json& item = j["items"][k];
    const Item& it = m.items[k];
    same = item.is_object() && item["t"] == jsonKind(it);
    if (!same) break;
    if (const auto* s = std::get_if<std::string>(&it.value)) {
      same = sameText(item["v"], *s);
    } else if (const auto* l = std::get_if<std::vector<std::string>>(&it.value)) {
      same = item["v"].is_array() && item["v"].size() == l->size();
      for (std::size_t e = 0; same && e < l->size(); ++e) same = sameText(item["v"][e], (*l)[e]);
    } else if (const auto* i = std::get_if<std::int64_t>(&it.value)) {
      same = item["v"] == *i;
    } else if (const auto* d = std::get_if<double>(&it.value)) {
      same = sameReal(item["v"], *d);
    } else {
      same = sameReal(item["v"], std::get<float>(it.value));
    }
  }
  if (!same) fault("the JSON form does not carry the message", platform::describeMessage(m) + "\n" + text);
}

std::string hex(const std::string& bytes) {
  std::string out;
  char b[4];
  for (unsigned char c : bytes) {
    std::snprintf(b, sizeof b, "%02x", c);
    out += b;
  }
  return out;
}

// Encoding, decoding and encoding again must give the first encoding back.
void checkRoundTrip(const WireMessage& m, const char* origin) {
  const std::string encoded = platform::encodeMessage(m);
  const auto again = platform::decodeMessage(encoded.data(), encoded.size());
  if (!again) fault("an encoded message does not decode", std::string(origin) + "\n" + hex(encoded));
  const std::string first = platform::describeMessage(m);
  const std::string second = platform::describeMessage(*again);
  if (first != second) fault("a message changed on its way through the wire", first + "\n" + second);
  if (platform::encodeMessage(*again) != encoded) fault("encoding is not a fixed point", first);
}

WireMessage buildMessage(FuzzedDataProvider& in) {
  WireMessage m;
  m.opcode = in.ConsumeIntegral<int>();
  m.tag = in.ConsumeRandomLengthString(64);
  m.sender = in.ConsumeIntegral<std::int64_t>();
  m.stamp = in.ConsumeFloatingPoint<double>();
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange(0, 4)) {
      case 0: m.items.push_back(Item::integer(in.ConsumeIntegral<std::int64_t>())); break;
      case 1: m.items.push_back(Item::real(in.ConsumeFloatingPoint<double>())); break;
      case 2: m.items.push_back(Item::real32(in.ConsumeFloatingPoint<float>())); break;
      case 3: m.items.push_back(Item::text(in.ConsumeRandomLengthString(300))); break;
      default: {
        std::vector<std::string> list(in.ConsumeIntegralInRange(0, 40));
        for (auto& s : list) s = in.ConsumeRandomLengthString(20);
        m.items.push_back(Item::textList(std::move(list)));
      }
    }
  }
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (const auto m = platform::decodeMessage(data, size)) {
    checkRoundTrip(*m, "decoded from the input");
    checkPrintable("the printed form is not printable UTF-8", platform::describeMessage(*m));
    checkJson(*m);
  }
  FuzzedDataProvider in(data, size);
  const WireMessage built = buildMessage(in);
  checkRoundTrip(built, "built from the input");
  checkJson(built);
  return 0;
}

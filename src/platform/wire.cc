// msgpack encoding and strict decoding of network messages.
#include "platform/wire.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <msgpack.hpp>

namespace platform {

int Item::type() const {
  switch (value.index()) {
    case 0:
      return kItemInteger;
    case 1:
      return kItemReal;
    case 2:
      return kItemReal32;
    case 3:
      return kItemText;
    default:
      return kItemTextList;
  }
}

namespace {

// msgpack-cxx's pack_double and pack_float write an integral value as a
// msgpack integer, which would turn a real 10.0 into the integer 10 on the
// wire. Reals must stay reals, so the float64 (0xcb) and float32 (0xca) forms
// are written by hand, big-endian as msgpack wants.
void packFloat64(msgpack::sbuffer& buf, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  char b[9];
  b[0] = static_cast<char>(0xcb);
  for (int k = 0; k < 8; ++k) b[1 + k] = static_cast<char>(bits >> (56 - 8 * k));
  buf.write(b, sizeof b);
}

void packFloat32(msgpack::sbuffer& buf, float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  char b[5];
  b[0] = static_cast<char>(0xca);
  for (int k = 0; k < 4; ++k) b[1 + k] = static_cast<char>(bits >> (24 - 8 * k));
  buf.write(b, sizeof b);
}

}  // namespace

std::string encodeMessage(const WireMessage& m) {
  msgpack::sbuffer buf;
  msgpack::packer<msgpack::sbuffer> pk(&buf);
  pk.pack_array(5);
  pk.pack(m.opcode);
  pk.pack(m.tag);
  pk.pack(m.sender);
  packFloat64(buf, m.stamp);
  pk.pack_array(static_cast<uint32_t>(m.items.size()));
  for (const Item& it : m.items) {
    switch (it.value.index()) {
      case 0:
        pk.pack(std::get<0>(it.value));
        break;
      // Reals are always float64 on the wire, also when they are integral, so
      // that a peer never mistakes a real for an integer.
      case 1:
        packFloat64(buf, std::get<1>(it.value));
        break;
      case 2:
        packFloat32(buf, std::get<2>(it.value));
        break;
      case 3:
        pk.pack(std::get<3>(it.value));
        break;
      default: {
        const auto& list = std::get<4>(it.value);
        pk.pack_array(static_cast<uint32_t>(list.size()));
        for (const auto& s : list) pk.pack(s);
      }
    }
  }
  return std::string(buf.data(), buf.size());
}

namespace {

bool readInt(const msgpack::object& o, std::int64_t& out) {
  if (o.type == msgpack::type::POSITIVE_INTEGER) {
    if (o.via.u64 > static_cast<std::uint64_t>(INT64_MAX)) return false;
    out = static_cast<std::int64_t>(o.via.u64);
    return true;
  }
  if (o.type == msgpack::type::NEGATIVE_INTEGER) {
    out = o.via.i64;
    return true;
  }
  return false;
}

bool readItem(const msgpack::object& o, Item& out) {
  std::int64_t i;
  if (readInt(o, i)) {
    out = Item::integer(i);
    return true;
  }
  switch (o.type) {
    case msgpack::type::FLOAT64:
      out = Item::real(o.via.f64);
      return true;
    case msgpack::type::FLOAT32:
      out = Item::real32(static_cast<float>(o.via.f64));
      return true;
    case msgpack::type::STR:
      out = Item::text(std::string(o.via.str.ptr, o.via.str.size));
      return true;
    case msgpack::type::ARRAY: {
      std::vector<std::string> list;
      list.reserve(o.via.array.size);
      for (uint32_t k = 0; k < o.via.array.size; ++k) {
        const msgpack::object& e = o.via.array.ptr[k];
        if (e.type != msgpack::type::STR) return false;
        list.emplace_back(e.via.str.ptr, e.via.str.size);
      }
      out = Item::textList(std::move(list));
      return true;
    }
    default:
      return false;
  }
}

}  // namespace

std::optional<WireMessage> decodeMessage(const void* data, std::size_t size) {
  if (data == nullptr || size == 0) return std::nullopt;
  try {
    std::size_t off = 0;
    // msgpack-cxx reserves room for an array's declared length before it
    // reads the elements, so a few hostile bytes ("array of 4G") would ask
    // for gigabytes. Every element takes at least one byte, so nothing longer
    // than the message itself can be genuine; and a message nests three deep
    // (message, items, text list).
    const msgpack::unpack_limit limit(size, size, size, size, size, 4);
    msgpack::object_handle oh =
        msgpack::unpack(static_cast<const char*>(data), size, off, nullptr, nullptr, limit);
    if (off != size) return std::nullopt;  // trailing bytes: not one message
    const msgpack::object& o = oh.get();
    if (o.type != msgpack::type::ARRAY || o.via.array.size != 5) return std::nullopt;
    const msgpack::object* f = o.via.array.ptr;
    WireMessage m;
    std::int64_t op;
    if (!readInt(f[0], op) || op < INT32_MIN || op > INT32_MAX) return std::nullopt;
    m.opcode = static_cast<int>(op);
    if (f[1].type != msgpack::type::STR) return std::nullopt;
    m.tag.assign(f[1].via.str.ptr, f[1].via.str.size);
    if (!readInt(f[2], m.sender)) return std::nullopt;
    std::int64_t istamp;
    if (f[3].type == msgpack::type::FLOAT64 || f[3].type == msgpack::type::FLOAT32) {
      m.stamp = f[3].via.f64;
    } else if (readInt(f[3], istamp)) {
      m.stamp = static_cast<double>(istamp);  // lenient: an integral stamp from a sloppy peer
    } else {
      return std::nullopt;
    }
    if (f[4].type != msgpack::type::ARRAY) return std::nullopt;
    m.items.resize(f[4].via.array.size);
    for (uint32_t k = 0; k < f[4].via.array.size; ++k) {
      if (!readItem(f[4].via.array.ptr[k], m.items[k])) return std::nullopt;
    }
    return m;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

namespace {

std::string formatReal(double v) {
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
  char b[64];
  std::snprintf(b, sizeof b, "%.17g", v);
  return b;
}

// Length of the well-formed UTF-8 sequence at the start of `s` (overlong
// forms, surrogates and code points beyond U+10FFFF are not), 0 when there is
// none; its code point in `cp`.
std::size_t utf8Sequence(std::string_view s, char32_t& cp) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  }
  std::size_t n;
  char32_t min;
  if ((b0 & 0xe0) == 0xc0) {
    n = 2, cp = b0 & 0x1f, min = 0x80;
  } else if ((b0 & 0xf0) == 0xe0) {
    n = 3, cp = b0 & 0x0f, min = 0x800;
  } else if ((b0 & 0xf8) == 0xf0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[k]);
    if ((b & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3f);
  }
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  return n;
}

// C0 controls, DEL and the C1 controls: a terminal acts on them (ESC starts
// a sequence that may retitle or clear it; U+009B is CSI on some terminals).
bool isControl(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f);
}

void appendHex(std::string& out, const char* form, unsigned v) {
  char b[12];
  std::snprintf(b, sizeof b, form, v);
  out += b;
}

}  // namespace

// Controls are escaped, so a line of JSON is also safe on a terminal; a byte
// that is not part of well-formed UTF-8 becomes U+FFFD, since JSON has no
// way to carry raw bytes.
std::string jsonString(std::string_view s) {
  std::string out = "\"";
  out.reserve(s.size() + 2);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7f && s[run] != '"' && s[run] != '\\')
      ++run;
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Sequence(s.substr(i), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (isControl(cp)) {
          appendHex(out, "\\u%04x", static_cast<unsigned>(cp));
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  return out + "\"";
}

namespace {

std::string jsonReal(double v) {
  // JSON has no NaN or infinity; write them as strings rather than break the line.
  if (std::isnan(v) || std::isinf(v)) return jsonString(formatReal(v));
  return formatReal(v);
}

}  // namespace

std::string printableText(std::string_view s, bool escapeQuotes) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Plain ASCII, by far the most common, is copied in runs.
    std::size_t run = i;
    while (run < s.size() && s[run] >= 0x20 && s[run] < 0x7f &&
           (!escapeQuotes || (s[run] != '"' && s[run] != '\\'))) {
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp = 0;
    std::size_t n = utf8Sequence(s.substr(i), cp);
    if (n == 0) {
      appendHex(out, "\\x%02x", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (escapeQuotes && (cp == '"' || cp == '\\')) {
      out += '\\';
      out += static_cast<char>(cp);
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x80 && isControl(cp)) {
      appendHex(out, "\\x%02x", static_cast<unsigned>(cp));
    } else if (isControl(cp)) {
      appendHex(out, "\\u%04x", static_cast<unsigned>(cp));
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string describeMessage(const WireMessage& m) {
  std::string out = std::to_string(m.opcode) + " \"" + printableText(m.tag, true) + "\" " +
                    std::to_string(m.sender) + " " + formatReal(m.stamp) + " [";
  for (std::size_t k = 0; k < m.items.size(); ++k) {
    if (k) out += ' ';
    const Item& it = m.items[k];
    switch (it.value.index()) {
      case 0:
        out.append("i").append(std::to_string(std::get<0>(it.value)));
        break;
      case 1:
        out.append("r").append(formatReal(std::get<1>(it.value)));
        break;
      case 2:
        out.append("f").append(formatReal(std::get<2>(it.value)));
        break;
      case 3:
        out.append("s\"").append(printableText(std::get<3>(it.value), true)).append("\"");
        break;
      default: {
        out += "l(";
        const auto& l = std::get<4>(it.value);
        for (std::size_t j = 0; j < l.size(); ++j)
          out += (j ? " \"" : "\"") + printableText(l[j], true) + "\"";
        out += ")";
      }
    }
  }
  return out + "]";
}

std::string messageToJson(const WireMessage& m) {
  std::string out = "{\"opcode\":" + std::to_string(m.opcode) + ",\"tag\":" + jsonString(m.tag) +
                    ",\"sender\":" + std::to_string(m.sender) + ",\"stamp\":" + jsonReal(m.stamp) +
                    ",\"items\":[";
  for (std::size_t k = 0; k < m.items.size(); ++k) {
    if (k) out += ',';
    const Item& it = m.items[k];
    switch (it.value.index()) {
      case 0:
        out += "{\"t\":\"int\",\"v\":" + std::to_string(std::get<0>(it.value)) + "}";
        break;
      case 1:
        out += "{\"t\":\"real\",\"v\":" + jsonReal(std::get<1>(it.value)) + "}";
        break;
      case 2:
        out += "{\"t\":\"real32\",\"v\":" + jsonReal(std::get<2>(it.value)) + "}";
        break;
      case 3:
        out.append("{\"t\":\"text\",\"v\":").append(jsonString(std::get<3>(it.value))).append("}");
        break;
      default: {
        out += "{\"t\":\"list\",\"v\":[";
        const auto& l = std::get<4>(it.value);
        for (std::size_t j = 0; j < l.size(); ++j)
          out.append(j ? "," : "").append(jsonString(l[j]));
        out += "]}";
      }
    }
  }
  return out + "]}";
}

}  // namespace platform

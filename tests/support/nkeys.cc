/*
 * Builds nkeys and JWTs for tests with libcrypto: keys are ed25519, written as base32 of a kind
 * prefix, the key bytes and a CRC-16/XMODEM checksum stored little-endian. Nkey::generate draws 32
 * random bytes, encodes them as a seed and hands that to fromSeed, which decodes it back, derives
 * the public key and keeps seed text, raw seed and public key together; sign works from the raw
 * seed. signJwt builds the claims JSON, hashes it without a jti to make one, and signs header and
 * body with the issuer. credsText and writePrivateFile turn a user's JWT and seed into a file only
 * its owner may read.
 */
#include "nkeys.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>

namespace testsupport {

namespace {

constexpr char kBase32Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
constexpr unsigned char kSeedPrefix = 18 << 3;  // 'S'

// The first byte of a public nkey; its top five bits are the letter.
unsigned char prefixByte(NkeyKind kind) {
  switch (kind) {
    case NkeyKind::kOperator:
      return 14 << 3;  // 'O'
    case NkeyKind::kAccount:
      return 0;  // 'A'
    case NkeyKind::kUser:
      return 20 << 3;  // 'U'
  }
  // Reached only for a value outside the three enumerators the switch names.
  return 0;
}

std::optional<NkeyKind> kindOfPrefix(unsigned char b) {
  // Inverts prefixByte by trying each kind; a byte matching none gives nullopt, and decodeSeed
  // then refuses the seed.
  for (NkeyKind k : {NkeyKind::kOperator, NkeyKind::kAccount, NkeyKind::kUser}) {
    if (prefixByte(k) == b) return k;
  }
  return std::nullopt;
}

// The checksum covers every byte before it, prefix included, and adds two: a 1-byte prefix and
// 32-byte key become 35 bytes, which base32 turns into exactly 56 characters.
std::string withChecksum(std::string bytes) {
  std::uint16_t crc = crc16Xmodem(bytes);
  bytes += static_cast<char>(crc & 0xff);  // little-endian
  bytes += static_cast<char>(crc >> 8);
  return bytes;
}

// libcrypto's objects, freed with their owners.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The raw seed bytes serve as the ed25519 private key; libcrypto returns null when it cannot make
// the key, and every caller tests for that.
Pkey ed25519Key(std::string_view seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()), seed.size()));
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Only quote and backslash are escaped; any other character, control characters included, is
    // copied unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string jsonList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + jsonString(items[i]);
  return out + "]";
}

std::string claimsJson(const std::string& jti, const std::string& issuer, const JwtClaims& c,
                       long long issuedAt) {
  std::string out = "{";
  // An empty jti leaves the field out, which is how signJwt builds the text it hashes; the other
  // fields always come in the same order, so equal claims give equal text.
  if (!jti.empty()) out += "\"jti\":" + jsonString(jti) + ",";
  out += "\"iat\":" + std::to_string(issuedAt) + ",\"iss\":" + jsonString(issuer) +
         ",\"name\":" + jsonString(c.name) + ",\"sub\":" + jsonString(c.subject);
  if (c.expires != 0) out += ",\"exp\":" + std::to_string(c.expires);
  // nats is spliced in as raw JSON, so it has to be a complete object, such as the operatorNats,
  // accountNats and userNats helpers return.
  return out + ",\"nats\":" + c.nats + "}";
}

// Base32 and base64url without padding: `width` bits per character of
// `alphabet`, the last one filled with zero bits.
std::string packBits(std::string_view bytes, int width, const char* alphabet) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  const unsigned mask = (1u << width) - 1;
  for (unsigned char b : bytes) {
    // Bits above the live ones are never cleared: shifting the unsigned buffer drops them off the
    // top and the mask ignores them.
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= width) {
      out += alphabet[(buffer >> (bits - width)) & mask];
      bits -= width;
    }
  }
  // For base32, the byte 0xFF gives one character from its top five bits, 31 or '7', then its last
  // three bits shifted up by two with zeros, 28 or '4'.
  if (bits > 0) out += alphabet[(buffer << (width - bits)) & mask];
  return out;
}

}  // namespace

std::string base32(std::string_view bytes) { return packBits(bytes, 5, kBase32Alphabet); }

std::optional<std::string> base32Decode(std::string_view text) {
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    unsigned v;
    if (c >= 'A' && c <= 'Z') {
      v = static_cast<unsigned>(c - 'A');
    } else if (c >= '2' && c <= '7') {
      v = static_cast<unsigned>(c - '2' + 26);
    } else {
      return std::nullopt;
    }
    buffer = (buffer << 5) | v;
    bits += 5;
    // A byte is emitted once eight bits have gathered; fewer than eight at the end stay in the
    // buffer.
    if (bits >= 8) {
      out += static_cast<char>((buffer >> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  // Leftover bits have to be zero, as packBits fills them, so a last character with stray low bits
  // is refused; empty text decodes to an empty string.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::uint16_t crc16Xmodem(std::string_view bytes) {
  std::uint16_t crc = 0;
  for (unsigned char b : bytes) {
    // Each byte enters at the high end and is shifted out bit by bit against polynomial 0x1021
    // from a start of zero.
    crc = static_cast<std::uint16_t>(crc ^ (b << 8));
    for (int i = 0; i < 8; ++i) {
      crc = static_cast<std::uint16_t>((crc & 0x8000) ? (crc << 1) ^ 0x1021 : crc << 1);
    }
  }
  return crc;
}

std::string base64Url(std::string_view bytes) {
  return packBits(bytes, 6, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_");
}

std::string encodePublicNkey(NkeyKind kind, std::string_view rawKey) {
  std::string bytes(1, static_cast<char>(prefixByte(kind)));
  bytes += rawKey;
  return base32(withChecksum(bytes));
}

std::string encodeSeed(NkeyKind kind, std::string_view rawSeed) {
  // 'S' in the top five bits, the kind's prefix in the next eight.
  unsigned char type = prefixByte(kind);
  std::string bytes;
  // The first byte takes 'S' in its top five bits and the top three bits of the kind byte in its
  // low three; the second takes the kind byte's low five bits in its top five, which decodeSeed
  // reverses.
  bytes += static_cast<char>(kSeedPrefix | (type >> 5));
  bytes += static_cast<char>((type & 31) << 3);
  bytes += rawSeed;
  return base32(withChecksum(bytes));
}

std::optional<std::pair<NkeyKind, std::string>> decodeSeed(std::string_view seed) {
  auto raw = base32Decode(seed);
  // A seed is 2 prefix bytes, 32 raw bytes and 2 checksum bytes, 36 in all; any other length is
  // refused before the checksum is read.
  if (!raw || raw->size() != 36) return std::nullopt;
  std::uint16_t crc = crc16Xmodem(std::string_view(*raw).substr(0, 34));
  auto lo = static_cast<unsigned char>((*raw)[34]), hi = static_cast<unsigned char>((*raw)[35]);
  // The stored checksum is little-endian, the order withChecksum writes.
  if (crc != (lo | (hi << 8))) return std::nullopt;
  auto b1 = static_cast<unsigned char>((*raw)[0]), b2 = static_cast<unsigned char>((*raw)[1]);
  if ((b1 & 0xf8) != kSeedPrefix) return std::nullopt;
  // Reassembles the kind byte from the low three bits of the first byte and the top five of the
  // second.
  auto kind = kindOfPrefix(static_cast<unsigned char>(((b1 & 7) << 5) | (b2 >> 3)));
  if (!kind) return std::nullopt;
  return std::make_pair(*kind, raw->substr(2, 32));
}

std::optional<Nkey> Nkey::generate(NkeyKind kind, std::string& why) {
  unsigned char seed[32];
  // RAND_bytes reports success only by answering 1; anything else leaves the seed unusable.
  if (RAND_bytes(seed, sizeof seed) != 1) {
    why = "no random bytes for an ed25519 seed";
    return std::nullopt;
  }
  // Going through encodeSeed and fromSeed fills every field the same way as loading a key from its
  // seed text does.
  return fromSeed(encodeSeed(kind, std::string_view(reinterpret_cast<char*>(seed), sizeof seed)),
                  why);
}

std::optional<Nkey> Nkey::fromSeed(std::string_view seed, std::string& why) {
  auto decoded = decodeSeed(seed);
  if (!decoded) {
    why = "not a seed nkey";
    return std::nullopt;
  }
  Pkey pkey = ed25519Key(decoded->second);
  unsigned char raw[32];
  std::size_t n = sizeof raw;
  // An ed25519 public key is 32 bytes; a null key, a failed call or another length all count as
  // failure.
  if (!pkey || EVP_PKEY_get_raw_public_key(pkey.get(), raw, &n) != 1 || n != sizeof raw) {
    why = "libcrypto made no ed25519 public key of the seed";
    return std::nullopt;
  }
  Nkey key;
  key.kind_ = decoded->first;
  key.seed_ = std::string(seed);
  key.rawSeed_ = decoded->second;
  key.public_ = encodePublicNkey(key.kind_, std::string_view(reinterpret_cast<char*>(raw), n));
  return key;
}

std::string Nkey::sign(std::string_view data, std::string& why) const {
  // ed25519 signs the message itself, not a digest of it: no digest named.
  Pkey pkey = ed25519Key(rawSeed_);
  // EVP_DigestSign is the one-shot call ed25519 needs; it takes no update steps.
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  unsigned char sig[64];
  std::size_t n = sizeof sig;
  if (!pkey || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(ctx.get(), sig, &n, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1 ||
      n != sizeof sig) {
    why = "libcrypto made no 64-byte ed25519 signature";
    // An empty string signals failure, since a real signature is always 64 bytes; signJwt tests
    // for it.
    return "";
  }
  return std::string(reinterpret_cast<char*>(sig), n);
}

std::string operatorNats() { return R"({"type":"operator","version":2})"; }

std::string accountNats() {
  return R"({"limits":{"subs":-1,"data":-1,"payload":-1,"imports":-1,"exports":-1,)"
         R"("wildcards":true,"conn":-1,"leaf":-1},"type":"account","version":2})";
}

std::string userNats(const UserPermissions& p) {
  // Only allow lists are written; an empty publish or subscribe vector gives an empty allow list.
  std::string out = "{\"pub\":{\"allow\":" + jsonList(p.publish) + "},\"sub\":{\"allow\":" +
                    jsonList(p.subscribe) + "}";
  // One reply per request, for the server's default time.
  if (p.allowResponses) out += ",\"resp\":{\"max\":1,\"ttl\":0}";
  return out + R"(,"subs":-1,"data":-1,"payload":-1,"type":"user","version":2})";
}

std::string signJwt(const Nkey& issuer, const JwtClaims& claims, std::string& why) {
  // An issuedAt of zero means now; a nonzero value pins it, and as ed25519 signatures are
  // deterministic the same key and claims then give the same token.
  const long long iat = claims.issuedAt != 0 ? claims.issuedAt : static_cast<long long>(std::time(nullptr));
  // The jti is the base32 of a SHA-512/256 hash of the claims without it.
  const std::string withoutJti = claimsJson("", issuer.publicKey(), claims, iat);
  unsigned char digest[32];
  unsigned n = 0;
  // The 32-byte digest makes a 52-character base32 jti, the last character carrying one bit of the
  // digest and four zero fill bits.
  if (EVP_Digest(withoutJti.data(), withoutJti.size(), digest, &n, EVP_sha512_256(), nullptr) != 1 ||
      n != sizeof digest) {
    why = "libcrypto made no SHA-512/256 digest";
    return "";
  }
  const std::string header = base64Url(R"({"typ":"JWT","alg":"ed25519-nkey"})");
  const std::string jti = base32(std::string_view(reinterpret_cast<char*>(digest), n));
  const std::string body = base64Url(claimsJson(jti, issuer.publicKey(), claims, iat));
  // The signature covers the base64url header and body joined by a dot, exactly as they appear in
  // the token; sign sets why when it fails.
  std::string signature = issuer.sign(header + "." + body, why);
  if (signature.empty()) return "";
  return header + "." + body + "." + base64Url(signature);
}

std::string credsText(const std::string& userJwt, const std::string& userSeed) {
  return "-----BEGIN NATS USER JWT-----\n" + userJwt +
         "\n------END NATS USER JWT------\n\n"
         "************************* IMPORTANT *************************\n"
         "NKEY Seed printed below can be used to sign and prove identity.\n"
         "NKEYs are sensitive and should be treated as secrets.\n\n"
         "-----BEGIN USER NKEY SEED-----\n" +
         userSeed +
         "\n------END USER NKEY SEED------\n\n"
         "*************************************************************\n";
}

bool writePrivateFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;  // an existing file keeps its mode otherwise
  // write may take fewer bytes than asked, so the loop resumes from done; a zero or negative
  // answer ends it as failure.
  for (std::size_t done = 0; ok && done < text.size();) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The descriptor is closed even after a failed write, and a failing close also fails the call.
  return ::close(fd) == 0 && ok;
}

}  // namespace testsupport

// NATS decentralised authentication made by the tests themselves: ed25519
// keys from libcrypto, encoded as nkeys (operator, account and user), JWTs
// signed with them, and creds files. The build machines have neither nsc nor
// nk; libcrypto is enough to make everything a nats-server in operator mode
// and nats.c accept.
//
// Keys stay in the test's memory: nothing but the creds files a test writes
// (of mode 0600) holds a seed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

/// The kinds of nkey in an operator -> account -> user chain.
enum class NkeyKind { kOperator, kAccount, kUser };

/// RFC 4648 base32 (A-Z, 2-7) without padding.
std::string base32(std::string_view bytes);
/// The inverse; nullopt for a character outside the alphabet or trailing
/// bits that are not zero.
std::optional<std::string> base32Decode(std::string_view text);
/// CRC-16/XMODEM (polynomial 0x1021, initial 0), the nkey checksum.
std::uint16_t crc16Xmodem(std::string_view bytes);
/// Base64 with the URL alphabet (- and _) and no padding, as in JWTs.
std::string base64Url(std::string_view bytes);

/// The public nkey ("O...", "A...", "U...") of a raw 32-byte ed25519 public
/// key.
std::string encodePublicNkey(NkeyKind kind, std::string_view rawKey);
/// The seed nkey ("SO...", "SA...", "SU...") of a raw 32-byte ed25519 seed.
std::string encodeSeed(NkeyKind kind, std::string_view rawSeed);
/// The raw 32-byte seed and the kind of a seed nkey; nullopt when the text
/// is not base32, the checksum does not match or the prefix is not a seed's.
std::optional<std::pair<NkeyKind, std::string>> decodeSeed(std::string_view seed);

/// One ed25519 key pair with its nkey forms.
class Nkey {
 public:
  /// A fresh key from 32 random bytes. nullopt with the reason in `why`
  /// when libcrypto has no random bytes to give.
  static std::optional<Nkey> generate(NkeyKind kind, std::string& why);
  /// The key of an existing seed nkey (of any kind). nullopt with the reason
  /// in `why` for a seed that does not decode.
  static std::optional<Nkey> fromSeed(std::string_view seed, std::string& why);

  NkeyKind kind() const { return kind_; }
  const std::string& publicKey() const { return public_; }
  const std::string& seed() const { return seed_; }
  /// The 64-byte ed25519 signature of `data`; "" with the reason in `why`
  /// when libcrypto fails.
  std::string sign(std::string_view data, std::string& why) const;

 private:
  Nkey() = default;
  NkeyKind kind_ = NkeyKind::kUser;
  std::string public_, seed_, rawSeed_;
};

/// Publish and subscribe permissions of a user, as in a server's
/// authorization block.
struct UserPermissions {
  std::vector<std::string> publish;
  std::vector<std::string> subscribe;
  bool allowResponses = false;
};

/// The claims of one JWT: who issues it, whom it is about, and the "nats"
/// object as JSON text (see the *Nats functions below).
struct JwtClaims {
  std::string subject;  // a public nkey
  std::string name;
  std::string nats;     // JSON object
  long long issuedAt = 0;   // seconds since the epoch; 0 means now
  long long expires = 0;    // 0: no expiry
};

/// {"type":"operator","version":2}
std::string operatorNats();
/// An account without limits (a missing limit would mean zero connections).
std::string accountNats();
/// A user of its account with `permissions` and no limits.
std::string userNats(const UserPermissions& permissions);

/// A JWT ("header.claims.signature") with the claims above, a jti hashed from
/// the claims as nsc makes it, issued and signed by `issuer`. "" with the
/// reason in `why` when signing fails.
std::string signJwt(const Nkey& issuer, const JwtClaims& claims, std::string& why);

/// The text of a creds file: the user JWT and the user's seed between the
/// usual BEGIN/END lines.
std::string credsText(const std::string& userJwt, const std::string& userSeed);
/// Writes a file that only its owner may read (mode 0600 from the start);
/// false when it cannot be written.
bool writePrivateFile(const std::string& path, std::string_view text);

}  // namespace testsupport

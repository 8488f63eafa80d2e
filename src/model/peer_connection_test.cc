#include "model/peer_connection.h"

#include <gtest/gtest.h>

namespace model {
namespace {

// The server URL appears in messages; a user and password in it must not.
TEST(PeerConnection, RedactsCredentialsInServerUrls) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"nats://alice:s3cret@host:4222", "nats://***@host:4222"},
      {"nats://token@host", "nats://***@host"},
      {"tls://u:p@a:1,nats://b:2,nats://v:q@c:3", "tls://***@a:1,nats://b:2,nats://***@c:3"},
      {"u:p@host:4222", "***@host:4222"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactUrl(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace model

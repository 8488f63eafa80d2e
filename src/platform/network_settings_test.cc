#include "platform/network_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace platform {
namespace {

// Sets or clears the two environment fallbacks for one case and puts the
// process's own values back afterwards.
class ScopedEnv {
 public:
  ScopedEnv(const char* url, const char* instance) {
    save("SIMRIG_NATS_URL", url);
    save("SIMRIG_INSTANCE", instance);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  void save(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(NetworkSettings, CommandLineBeforeEnvironmentBeforeDefaults) {
  struct Case {
    std::vector<const char*> args;  // after the program name
    const char* envUrl;
    const char* envInstance;
    const char* url;
    const char* instance;
  };
  const Case cases[] = {
      {{}, nullptr, nullptr, "nats://127.0.0.1:4222", "0"},
      {{}, "nats://env:1", "E", "nats://env:1", "E"},
      {{"-host", "h"}, "nats://env:1", nullptr, "nats://h:4222", "0"},
      {{"-HOST", "h:99"}, nullptr, nullptr, "nats://h:99", "0"},
      {{"-host", "[::1]"}, nullptr, nullptr, "nats://[::1]:4222", "0"},
      {{"-host", "[::1]:5"}, nullptr, nullptr, "nats://[::1]:5", "0"},
      {{"-host", "tls://a:1,tls://b:2"}, nullptr, nullptr, "tls://a:1,tls://b:2", "0"},
      {{"-host", ""}, "nats://env:1", nullptr, "nats://env:1", "0"},
      {{"-instance", "simrig:12"}, nullptr, "E", "nats://127.0.0.1:4222", "12"},
      {{"-Instance", "plain"}, nullptr, nullptr, "nats://127.0.0.1:4222", "plain"},
      {{"-instance", "p:a:b"}, nullptr, nullptr, "nats://127.0.0.1:4222", "a:b"},
      {{"-instance", "p:"}, nullptr, "E", "nats://127.0.0.1:4222", "0"},
      {{"-instance", "p:a.b *>c"}, nullptr, nullptr, "nats://127.0.0.1:4222", "a_b___c"},
      {{}, nullptr, "x.>", "nats://127.0.0.1:4222", "x__"},
      {{"-host"}, "nats://env:1", nullptr, "nats://env:1", "0"},  // option without a value
      {{"-mid", "-host", "h", "-instance", "p:1"}, nullptr, nullptr, "nats://h:4222", "1"},
  };
  for (const Case& c : cases) {
    ScopedEnv env(c.envUrl, c.envInstance);
    std::vector<char*> argv{const_cast<char*>("vrk")};
    std::string shown;
    for (const char* a : c.args) {
      argv.push_back(const_cast<char*>(a));
      shown += std::string(a) + " ";
    }
    argv.push_back(nullptr);
    NetworkSettings s = resolveNetworkSettings(static_cast<int>(argv.size()) - 1, argv.data());
    EXPECT_EQ(s.url, c.url) << shown;
    EXPECT_EQ(s.instance, c.instance) << shown;
  }
}

// Callers that parse their own command line hand over the option values.
TEST(NetworkSettings, OptionValuesGivenDirectly) {
  struct Case {
    std::optional<std::string> host, instance;
    const char* url;
    const char* inst;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "nats://env:2", "E"},
      {"h:7", std::nullopt, "nats://h:7", "E"},
      {std::nullopt, "simrig:3", "nats://env:2", "3"},
      {"", "p:", "nats://env:2", "0"},
      {"[fe80::1]", "a.b", "nats://[fe80::1]:4222", "a_b"},
      {"nats://u:p@h:1", "x", "nats://u:p@h:1", "x"},
  };
  ScopedEnv env("nats://env:2", "E");
  for (const Case& c : cases) {
    NetworkSettings s = resolveNetworkSettings(c.host, c.instance);
    EXPECT_EQ(s.url, c.url) << c.host.value_or("(none)");
    EXPECT_EQ(s.instance, c.inst) << c.instance.value_or("(none)");
  }
}

// What is shown of a server URL keeps everything but the password.
TEST(NetworkSettings, MasksPasswordsInUrlsForShowing) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"nats://127.0.0.1:4222", "nats://127.0.0.1:4222"},
      {"127.0.0.1:1", "127.0.0.1:1"},
      {"nats://alice:pw@host:4222", "nats://alice:***@host:4222"},
      {"tls://alice:p:w@rd@host", "tls://alice:***@host"},
      {"nats://token@host", "nats://***@host"},
      {"alice:pw@host", "alice:***@host"},
      {"tls://u:p@a:1,nats://b:2, nats://v:q@c:3", "tls://u:***@a:1,nats://b:2, nats://v:***@c:3"},
      {"nats://a:1,", "nats://a:1,"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(maskUrlPasswords(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace platform

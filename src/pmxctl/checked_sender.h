// Plain messages whose delivery pmxctl can vouch for.
//
// The server drops a publish outside the user's permissions and says so only
// with an error on the connection; a plain publish and a flush both succeed.
// pmxctl must not report a stop message or a set-value as sent when it was
// refused, so its plain messages go over a connection of their own that
// keeps the server's last error: after the flush, that error tells a
// refused message from a delivered one.
#pragma once

#include "platform/network_settings.h"

#include <memory>
#include <string>
#include <string_view>

typedef struct __natsConnection natsConnection;

namespace pmxctl {

/// A connection for plain messages that notices when the server refuses one.
class CheckedSender {
 public:
  /// Connects to the server of `settings` with the credentials from the
  /// environment. nullptr and a one-line `error` (no credentials in it) when
  /// the server cannot be reached or the credentials cannot be used.
  static std::unique_ptr<CheckedSender> connect(const platform::NetworkSettings& settings, std::string& error);
  ~CheckedSender();
  CheckedSender(const CheckedSender&) = delete;
  CheckedSender& operator=(const CheckedSender&) = delete;

  /// Sends `bytes` on `subject` and waits until the server has handled it.
  /// False with a one-line `error` when the connection cannot take it, the
  /// server does not confirm it in time, or the server refused it
  /// (permissions violation; the error quotes the server's reason, escaped).
  bool send(const std::string& subject, std::string_view bytes, std::string& error);

 private:
  CheckedSender() = default;
  natsConnection* conn_ = nullptr;
};

}  // namespace pmxctl

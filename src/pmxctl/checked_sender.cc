// A nats.c connection for plain messages that keeps the server's refusals.
#include "pmxctl/checked_sender.h"

#include "platform/nats_connection.h"
#include "platform/wire.h"

#include <nats/nats.h>

#include <vector>

namespace pmxctl {

namespace {

// The client reports errors on its own thread as well; the last one is kept
// on the connection, where send() reads it, so this only keeps the client
// from printing them itself.
void quietErrors(natsConnection*, natsSubscription*, natsStatus, void*) {}

}  // namespace

std::unique_ptr<CheckedSender> CheckedSender::connect(const platform::NetworkSettings& settings,
                                                       std::string& error) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) {
    error = "cannot set up the NATS client";
    return nullptr;
  }
  platform::applyServers(opts, settings.url);
  natsOptions_SetName(opts, "pmxctl");
  natsOptions_SetTimeout(opts, 2000);
  natsOptions_SetAllowReconnect(opts, false);
  natsOptions_SetErrorHandler(opts, &quietErrors, nullptr);
  if (!platform::applyCredentials(opts, settings.url)) {
    natsOptions_Destroy(opts);
    error = "the NATS credentials or TLS settings from SIMRIG_NATS_* could not be used";
    return nullptr;
  }
  std::unique_ptr<CheckedSender> sender(new CheckedSender());
  natsStatus s = natsConnection_Connect(&sender->conn_, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    sender->conn_ = nullptr;
    error = "cannot connect to the NATS server at " + platform::redactUrl(settings.url) + ": " + natsStatus_GetText(s);
    return nullptr;
  }
  return sender;
}

CheckedSender::~CheckedSender() {
  if (conn_) natsConnection_Destroy(conn_);
}

bool CheckedSender::send(const std::string& subject, std::string_view bytes, std::string& error) {
  if (natsConnection_Publish(conn_, subject.c_str(), bytes.data(), static_cast<int>(bytes.size())) != NATS_OK) {
    error = "the connection cannot take the message";
    return false;
  }
  // The server handles a connection's traffic in order: its refusal of the
  // publish arrives before the answer to the flush.
  if (natsConnection_FlushTimeout(conn_, 2000) != NATS_OK) {
    error = "the server did not confirm the message";
    return false;
  }
  const char* text = nullptr;
  if (natsConnection_GetLastError(conn_, &text) == NATS_NOT_PERMITTED) {
    error = "the server refused it: " + platform::printableText(text ? text : "permissions violation");
    return false;
  }
  return true;
}

}  // namespace pmxctl

// vrk-check --live: which model variables the model running on the network
// knows, found with type queries and nothing else.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "checker/checker.h"
#include "platform/network_settings.h"

namespace checker {

/// What the running model said about a list of names.
struct LiveAnswer {
  /// True when every name got its answer in time; otherwise `error` is one
  /// line saying what went wrong (no server, no model, too slow) and `known`
  /// must not be used.
  bool ok = false;
  std::string error;
  /// The names the model knows, in lower case.
  std::unordered_set<std::string> known;
  /// Their types, where the answer gave one the checker knows (1 real,
  /// 5 integer, 12 text).
  std::unordered_map<std::string, ModelType> types;
};

/// The type query vrk sends for a model variable's name: the name cut at its
/// first "@V_unscaled", followed by "@V_type".
std::string typeQueryText(const std::string& name);

/// Connects to the network of `network` (credentials from the environment, as
/// every peer takes them), logs on to the model (process type 0x10000) and
/// sends it one type query per name, one after the other. Nothing else is
/// sent: no set-value, no named message, and no subscription that would let
/// other peers take this process for vrk. A name is known when the model's
/// answer holds an item (an unknown name gets an answer without items). All
/// of it, the connection included, takes at most `timeoutMs`: a server that
/// cannot be reached, no model on the instance, a model that leaves or does
/// not answer every query in time, a log-on answer from an address beyond
/// 1 to 2^31-1, or an answer that does not decode give
/// ok false. Messages name the server without credentials.
LiveAnswer askRunningModel(const platform::NetworkSettings& network,
                           const std::vector<std::string>& names, int timeoutMs);

}  // namespace checker

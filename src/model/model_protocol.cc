// The model's answers to each message.
#include "model/model_protocol.h"

#include <cmath>
#include <cstdlib>

#include "platform/text.h"

namespace model {

using platform::Item;
using platform::WireMessage;

namespace {

constexpr const char* kTypeSuffix = "@V_type";
constexpr const char* kLimitsSuffix = "@V_limits";

const std::string* textAt(const WireMessage& m, std::size_t i) {
  if (i >= m.items.size()) return nullptr;
  return std::get_if<std::string>(&m.items[i].value);
}

// Scripts push their arguments by value kind, so a number may come as an
// integer, a real or a text that reads as a number.
std::optional<double> numberAt(const WireMessage& m, std::size_t i) {
  if (i >= m.items.size()) return std::nullopt;
  const auto& v = m.items[i].value;
  double d;
  switch (v.index()) {
    case 0:
      d = static_cast<double>(std::get<0>(v));
      break;
    case 1:
      d = std::get<1>(v);
      break;
    case 2:
      d = static_cast<double>(std::get<2>(v));
      break;
    case 3: {
      auto n = Simulation::readNumber(std::get<3>(v));
      if (!n) return std::nullopt;
      d = *n;
      break;
    }
    default:
      return std::nullopt;
  }
  if (!std::isfinite(d)) return std::nullopt;
  return d;
}

// A peer's text in a warning: quoted and escaped, so it can neither forge a
// line nor steer the operator's terminal.
// Only the start of a long name is shown: the warning line is cut anyway,
// and a peer's megabyte must not be copied and escaped for nothing.
constexpr std::size_t kShownBytes = 200;
constexpr std::size_t kShownElements = 10;

std::string show(const std::string& s) {
  if (s.size() <= kShownBytes)
    return platform::concat({"\"", platform::printableText(s, true), "\""});
  return platform::concat(
      {"\"", platform::printableText(std::string_view(s).substr(0, kShownBytes), true), "...\""});
}

// A message as a warning quotes it, long texts and lists cut short.
std::string brief(const WireMessage& m) {
  auto cut = [](const std::string& t) {
    return t.size() <= kShownBytes ? t : t.substr(0, kShownBytes) + "...";
  };
  WireMessage b{m.opcode, cut(m.tag), m.sender, m.stamp, {}};
  for (const Item& it : m.items) {
    if (const auto* t = std::get_if<std::string>(&it.value)) {
      b.items.push_back(Item::text(cut(*t)));
    } else if (const auto* l = std::get_if<std::vector<std::string>>(&it.value)) {
      std::vector<std::string> shown;
      for (std::size_t k = 0; k < l->size() && k < kShownElements; ++k)
        shown.push_back(cut((*l)[k]));
      if (l->size() > kShownElements)
        shown.push_back("... " + std::to_string(l->size()) + " in all");
      b.items.push_back(Item::textList(std::move(shown)));
    } else {
      b.items.push_back(it);
    }
  }
  return platform::describeMessage(b);
}

}  // namespace

ModelProtocol::ModelProtocol(Simulation& sim, const platform::MessageTable& table,
                             std::vector<std::string> multiTags)
    : sim_(sim), table_(table), multiTags_(std::move(multiTags)) {}

std::vector<Item> ModelProtocol::timeStatusItems() const {
  auto five = [&](std::vector<Item>& out) {
    out.push_back(Item::real(sim_.time()));
    out.push_back(Item::integer(sim_.status()));
    out.push_back(Item::real(sim_.speed()));
    out.push_back(Item::real(0.0));
    out.push_back(Item::real(0.0));
  };
  std::vector<Item> items;
  if (multiTags_.empty()) {
    five(items);
    return items;
  }
  items.push_back(Item::integer(static_cast<std::int64_t>(multiTags_.size())));
  for (const auto& tag : multiTags_) {
    items.push_back(Item::text(tag));
    five(items);
  }
  return items;
}

ModelProtocol::Outcome ModelProtocol::handle(const WireMessage& m, bool isRequest) {
  switch (m.opcode) {
    case kOpTimeStatus:
      if (!isRequest) return {};
      return {timeStatusItems(), {}};
    case kOpSetValue:
      // No answer is expected; a sender that asks anyway gets none either,
      // exactly as for a plain message.
      return setValue(m);
    case kOpQuery:
      if (!isRequest) return {};
      return query(m);
    case kOpVariableList:
      if (!isRequest) return {};
      return variableList(m);
    case kOpLogOn:
    case kOpLogOff:
      return {};
    default: {
      std::string name = table_.name(m.opcode);
      if (name.empty()) return {};  // unknown opcodes are ignored
      return named(name, m, isRequest);
    }
  }
}

ModelProtocol::Outcome ModelProtocol::setValue(const WireMessage& m) {
  const std::string* name = textAt(m, 0);
  if (!name || m.items.size() != 2) {
    return {std::nullopt, "set-value ignored: expected a name and one value, got " + brief(m)};
  }
  switch (sim_.setValue(*name, m.items[1])) {
    case Simulation::SetResult::Applied:
      return {};
    case Simulation::SetResult::UnknownName:
      return {std::nullopt, "set-value ignored: no variable " + show(*name)};
    case Simulation::SetResult::TooLarge:
      return {std::nullopt, "set-value ignored: the value for " + show(*name) +
                                " takes more than " +
                                std::to_string(Simulation::kMaxValueBytes >> 20) +
                                " MiB, or all values together would take more than " +
                                std::to_string(Simulation::kMaxValuesBytes >> 20) + " MiB"};
    case Simulation::SetResult::BadValue: {
      const Variable* v = sim_.find(*name);
      return {std::nullopt, "set-value ignored: " + brief(m) + " does not fit the " +
                                typeName(v->definition.type) + " variable " +
                                show(v->definition.name)};
    }
  }
  return {};
}

ModelProtocol::Outcome ModelProtocol::query(const WireMessage& m) {
  // A query that does not fit any form still gets an empty reply: the
  // asker is blocked waiting and "no value" is the truthful answer.
  const std::string* name = textAt(m, 0);
  if (!name) return {std::vector<Item>{}, {}};

  if (m.items.size() == 2) {
    const auto* n = std::get_if<std::int64_t>(&m.items[1].value);
    if (!n || *n != -1) return {std::vector<Item>{}, {}};
    auto list = sim_.listValue(*name);
    if (!list) return {std::vector<Item>{}, {}};
    return {std::vector<Item>{Item::textList(std::move(*list))}, {}};
  }
  if (m.items.size() != 1) return {std::vector<Item>{}, {}};

  std::string_view key = *name;
  if (auto at = key.find(kTypeSuffix); at != std::string_view::npos) {
    // vrk cuts the name at "@V_unscaled" before it adds "@V_type"; a peer
    // that did not is treated the same.
    key = key.substr(0, at);
    auto code = sim_.typeCode(key);
    if (!code) return {std::vector<Item>{}, {}};
    return {std::vector<Item>{Item::integer(*code)}, {}};
  }
  if (auto at = key.find(kLimitsSuffix); at != std::string_view::npos) {
    // For tools: a numeric variable's min and max, each a real, or the
    // empty text where that side has no limit.
    const Variable* v = sim_.find(key.substr(0, at));
    if (!v || (v->definition.type != VarType::Integer && v->definition.type != VarType::Real)) {
      return {std::vector<Item>{}, {}};
    }
    auto side = [](const std::optional<double>& b) { return b ? Item::real(*b) : Item::text(""); };
    return {std::vector<Item>{side(v->definition.min), side(v->definition.max)}, {}};
  }
  auto item = sim_.valueItem(key);
  if (!item) return {std::vector<Item>{}, {}};
  return {std::vector<Item>{std::move(*item)}, {}};
}

ModelProtocol::Outcome ModelProtocol::variableList(const WireMessage& m) {
  // A list that does not fit one message is read in pages: the asker sends
  // the position after the last page until it has `total` variables.
  std::int64_t start = 0;
  if (m.items.size() == 1) {
    const auto* n = std::get_if<std::int64_t>(&m.items[0].value);
    if (!n || *n < 0) return {std::vector<Item>{}, {}};
    start = *n;
  } else if (!m.items.empty()) {
    return {std::vector<Item>{}, {}};
  }
  const auto& vars = sim_.variables();
  std::vector<std::string> names, types;
  std::size_t bytes = 0;
  for (std::size_t k = start < static_cast<std::int64_t>(vars.size())
                           ? static_cast<std::size_t>(start)
                           : vars.size();
       k < vars.size() && names.size() < kListPageEntries; ++k) {
    const std::string& name = vars[k].definition.name;
    std::string type = typeName(vars[k].definition.type);
    std::size_t more = name.size() + type.size();
    if (!names.empty() && bytes + more > kListPageBytes) break;
    bytes += more;
    names.push_back(name);
    types.push_back(std::move(type));
  }
  return {std::vector<Item>{Item::integer(static_cast<std::int64_t>(vars.size())),
                            Item::textList(std::move(names)), Item::textList(std::move(types))},
          {}};
}

ModelProtocol::Outcome ModelProtocol::named(const std::string& name, const WireMessage& m,
                                            bool isRequest) {
  Outcome out;
  std::vector<Item> reply;
  if (name == "freeze") {
    sim_.freeze();
    reply.push_back(Item::integer(sim_.status()));
  } else if (name == "run") {
    // "run" with a non-zero integer selects that running status.
    auto n = numberAt(m, 0);
    if (n && *n != 0 && std::trunc(*n) == *n && std::fabs(*n) < 2147483648.0) {
      sim_.setStatus(static_cast<int>(*n));
    } else {
      sim_.run();
    }
    reply.push_back(Item::integer(sim_.status()));
  } else if (name == "snapshot") {
    const std::string* id = textAt(m, 0);
    bool ok = sim_.snapshot(id ? *id : std::string());
    if (!ok && sim_.snapshotCount() >= Simulation::kMaxSnapshots) {
      out.warning =
          "snapshot ignored: already " + std::to_string(Simulation::kMaxSnapshots) + " snapshots";
    } else if (!ok) {
      out.warning = "snapshot ignored: the snapshots would take more than " +
                    std::to_string(Simulation::kMaxSnapshotBytes >> 20) + " MiB";
    }
    reply.push_back(Item::integer(ok ? 1 : 0));
  } else if (name == "restore") {
    const std::string* id = textAt(m, 0);
    bool ok = sim_.restore(id ? *id : std::string());
    if (!ok) out.warning = "restore ignored: no snapshot " + show(id ? *id : std::string());
    reply.push_back(Item::integer(ok ? 1 : 0));
  } else if (name == "speed") {
    auto f = numberAt(m, 0);
    if (!f || !sim_.setSpeed(*f)) {
      out.warning = "speed ignored: expected a factor above 0 and at most " +
                    Simulation::formatNumber(Simulation::kMaxSpeed) + ", got " + brief(m);
    }
    reply.push_back(Item::real(sim_.speed()));
  } else if (name == "step") {
    auto s = numberAt(m, 0);
    if (!s || !sim_.advance(*s)) {
      out.warning = "step ignored: expected seconds above 0 and at most " +
                    Simulation::formatNumber(Simulation::kMaxStep) + " that keep the time within " +
                    Simulation::formatNumber(Simulation::kMaxTime) + ", got " + brief(m);
    }
    reply.push_back(Item::real(sim_.time()));
  } else if (name == "malfunction") {
    const std::string* id = textAt(m, 0);
    if (!id || id->empty()) {
      out.warning = "malfunction ignored: expected a name, got " + brief(m);
      reply.push_back(Item::integer(0));
    } else {
      bool ok = sim_.setMalfunction(*id, numberAt(m, 1).value_or(1.0));
      if (!ok) {
        out.warning = "malfunction ignored: already " +
                      std::to_string(Simulation::kMaxMalfunctions) +
                      " on, or their names would take more than " +
                      std::to_string(Simulation::kMaxMalfunctionBytes >> 10) + " KiB";
      }
      reply.push_back(Item::integer(ok ? 1 : 0));
    }
  } else if (name == "clear_malf") {
    const std::string* id = textAt(m, 0);
    reply.push_back(Item::integer(id && sim_.clearMalfunction(*id) ? 1 : 0));
  } else if (name == "get_speed") {
    reply.push_back(Item::real(sim_.speed()));
  } else if (name == "get_model") {
    reply.push_back(Item::text(sim_.name()));
  } else if (name == "get_count") {
    reply.push_back(Item::integer(static_cast<std::int64_t>(sim_.variableCount())));
  } else if (name == "echo") {
    if (!m.items.empty()) reply.push_back(m.items[0]);
  } else {
    return {};  // a name in the table that this model does not implement
  }
  if (isRequest) out.reply = std::move(reply);
  return out;
}

}  // namespace model

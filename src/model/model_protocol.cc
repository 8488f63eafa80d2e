// The model's answers to each message.
#include "model/model_protocol.h"

#include <cmath>
#include <cstdlib>

#include "platform/text.h"

namespace model {

using platform::Item;
using platform::WireMessage;
namespace protocol = platform::protocol;
using protocol::Named;
using protocol::Opcode;

namespace {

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
  protocol::TimeStatus ts;
  ts.tags = multiTags_;
  ts.entry.time = sim_.time();
  ts.entry.status = sim_.status();
  ts.entry.speed = sim_.speed();
  return ts.items();
}

ModelProtocol::Outcome ModelProtocol::handle(const WireMessage& m, bool isRequest) {
  if (const auto op = protocol::coreOpcode(m.opcode)) {
    switch (*op) {
      case Opcode::kTimeStatus:
        if (!isRequest) return {};
        return {timeStatusItems(), {}};
      case Opcode::kSetValue:
        // No answer is expected; a sender that asks anyway gets none either,
        // exactly as for a plain message.
        return setValue(m);
      case Opcode::kQuery:
        if (!isRequest) return {};
        return query(m);
      case Opcode::kVariableList:
        if (!isRequest) return {};
        return variableList(m);
      default:
        return {};  // log-on, log-off and the messages for displays
    }
  }
  // Unknown opcodes, and names this model does not implement, are ignored.
  const auto named = protocol::namedMessage(table_.name(m.opcode));
  if (!named) return {};
  return this->named(*named, m, isRequest);
}

ModelProtocol::Outcome ModelProtocol::setValue(const WireMessage& m) {
  const auto set = protocol::SetValue::decode(m);
  if (!set) {
    return {std::nullopt, "set-value ignored: expected a name and one value, got " + brief(m)};
  }
  const std::string* name = &set->name;
  switch (sim_.setValue(*name, set->value)) {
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
  const auto q = protocol::Query::decode(m);
  if (!q) return {std::vector<Item>{}, {}};
  switch (q->kind) {
    case protocol::Query::Kind::kList: {
      auto list = sim_.listValue(q->name);
      if (!list) return {std::vector<Item>{}, {}};
      return {std::vector<Item>{Item::textList(std::move(*list))}, {}};
    }
    case protocol::Query::Kind::kType: {
      auto code = sim_.typeCode(q->name);
      if (!code) return {std::vector<Item>{}, {}};
      return {std::vector<Item>{Item::integer(*code)}, {}};
    }
    case protocol::Query::Kind::kLimits: {
      // For tools: a numeric variable's min and max.
      const Variable* v = sim_.find(q->name);
      if (!v || (v->definition.type != VarType::Integer && v->definition.type != VarType::Real)) {
        return {std::vector<Item>{}, {}};
      }
      return {protocol::Limits{v->definition.min, v->definition.max}.items(), {}};
    }
    case protocol::Query::Kind::kUnit: {
      // For displays: the unit the model file gives, for the reader only.
      const Variable* v = sim_.find(q->name);
      if (!v) return {std::vector<Item>{}, {}};
      return {std::vector<Item>{Item::text(v->definition.unit)}, {}};
    }
    case protocol::Query::Kind::kValue:
      break;
  }
  auto item = sim_.valueItem(q->name);
  if (!item) return {std::vector<Item>{}, {}};
  return {std::vector<Item>{std::move(*item)}, {}};
}

ModelProtocol::Outcome ModelProtocol::variableList(const WireMessage& m) {
  // A list that does not fit one message is read in pages: the asker sends
  // the position after the last page until it has `total` variables.
  const auto asked = protocol::VariableListQuery::decode(m);
  if (!asked) return {std::vector<Item>{}, {}};
  const std::int64_t start = asked->start;
  const auto& vars = sim_.variables();
  protocol::VariableListPage page;
  page.total = static_cast<std::int64_t>(vars.size());
  std::size_t bytes = 0;
  for (std::size_t k = start < static_cast<std::int64_t>(vars.size())
                           ? static_cast<std::size_t>(start)
                           : vars.size();
       k < vars.size() && page.names.size() < kListPageEntries; ++k) {
    const std::string& name = vars[k].definition.name;
    std::string type = typeName(vars[k].definition.type);
    std::size_t more = name.size() + type.size();
    if (!page.names.empty() && bytes + more > kListPageBytes) break;
    bytes += more;
    page.names.push_back(name);
    page.types.push_back(std::move(type));
  }
  return {page.items(), {}};
}

ModelProtocol::Outcome ModelProtocol::named(Named name, const WireMessage& m, bool isRequest) {
  Outcome out;
  std::vector<Item> reply;
  if (name == Named::kFreeze) {
    sim_.freeze();
    reply.push_back(Item::integer(sim_.status()));
  } else if (name == Named::kRun) {
    // "run" with a non-zero integer selects that running status.
    auto n = numberAt(m, 0);
    if (n && *n != 0 && std::trunc(*n) == *n && std::fabs(*n) < 2147483648.0) {
      sim_.setStatus(static_cast<int>(*n));
    } else {
      sim_.run();
    }
    reply.push_back(Item::integer(sim_.status()));
  } else if (name == Named::kSnapshot) {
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
  } else if (name == Named::kRestore) {
    const std::string* id = textAt(m, 0);
    bool ok = sim_.restore(id ? *id : std::string());
    if (!ok) out.warning = "restore ignored: no snapshot " + show(id ? *id : std::string());
    reply.push_back(Item::integer(ok ? 1 : 0));
  } else if (name == Named::kSpeed) {
    auto f = numberAt(m, 0);
    if (!f || !sim_.setSpeed(*f)) {
      out.warning = "speed ignored: expected a factor above 0 and at most " +
                    Simulation::formatNumber(Simulation::kMaxSpeed) + ", got " + brief(m);
    }
    reply.push_back(Item::real(sim_.speed()));
  } else if (name == Named::kStep) {
    auto s = numberAt(m, 0);
    if (!s || !sim_.advance(*s)) {
      out.warning = "step ignored: expected seconds above 0 and at most " +
                    Simulation::formatNumber(Simulation::kMaxStep) + " that keep the time within " +
                    Simulation::formatNumber(Simulation::kMaxTime) + ", got " + brief(m);
    }
    reply.push_back(Item::real(sim_.time()));
  } else if (name == Named::kMalfunction) {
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
  } else if (name == Named::kClearMalfunction) {
    const std::string* id = textAt(m, 0);
    reply.push_back(Item::integer(id && sim_.clearMalfunction(*id) ? 1 : 0));
  } else if (name == Named::kGetSpeed) {
    reply.push_back(Item::real(sim_.speed()));
  } else if (name == Named::kGetModel) {
    reply.push_back(Item::text(sim_.name()));
  } else if (name == Named::kGetCount) {
    reply.push_back(Item::integer(static_cast<std::int64_t>(sim_.variableCount())));
  } else if (name == Named::kEcho) {
    if (!m.items.empty()) reply.push_back(m.items[0]);
  } else {
    return {};  // every named message is handled above
  }
  if (isRequest) out.reply = std::move(reply);
  return out;
}

}  // namespace model

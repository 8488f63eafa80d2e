// Variable access: script variables in the table, model variables over the
// network, and the expansion of <...> parts in names.
#include "runtime/variable_access.h"

#include <cstdio>
#include <ctime>

#include "platform/toolkit.h"
#include "runtime/commands.h"
#include "runtime/run_context.h"
#include "simlink/message_catalogue.h"
#include "simlink/model_link.h"
#include "simlink/sim_time.h"

namespace runtime {

using compiler::Token;
using simlink::AnswerValue;
using simlink::ModelVariable;
using simlink::VariableTable;

namespace {

constexpr int kCheckSeconds = 20;
// Guards against a value that refers to itself: {a<s>} with s holding "<s>"
// would otherwise expand for ever.
constexpr int kMaxExpansions = 1000;
// Intermediate texts may grow before later parts shrink them again; only the
// final name is held to kNameMax.
constexpr std::size_t kExpansionWorkMax = 65536;

void refuseName(std::string_view name, const char* why) {
  std::string shown(name.substr(0, 60));
  if (name.size() > 60) shown += "...";
  std::fprintf(stderr, "vrk: %s: %s\n", why, shown.c_str());
}

}  // namespace

Value answerValue(const AnswerValue& a) {
  if (!a.kind) return Value::zero();
  switch (*a.kind) {
    case ValueKind::kInteger:
      return Value::integer(a.integer);
    case ValueKind::kReal:
      return Value::real(a.real);
    case ValueKind::kString:
      break;
  }
  return Value::string(a.text);
}

namespace {

void onCheckAnswer(platform::pmxMsgPort* reply, void* data, int) {
  auto* request = static_cast<CheckRequest*>(data);
  --request->run->checksOutstanding;
  if (reply == nullptr) return;
  AnswerValue a = simlink::readValueAnswer(*reply);
  if (a.kind) storeValue(*request->entry, answerValue(a));
}

bool equalsFolded(std::string_view a, const char* b) {
  std::size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return i == a.size() && b[i] == '\0';
}

// The text a string model variable receives. A number goes as its printed
// form, the digits the message command writes: a number has no text of its
// own, and sending that empty text would wipe the variable.
std::string textForModel(const Value& value) {
  switch (value.kind) {
    case ValueKind::kInteger:
      return formatInteger(value.intValue);
    case ValueKind::kReal:
      return formatGeneral(value.realValue, messagePrecision());
    case ValueKind::kString:
      break;
  }
  return value.text;
}

Value entryValueOrZero(const ModelVariable* v) {
  return v != nullptr ? entryValue(*v) : Value::zero();
}

Value readIdentifier(RunContext& run, const std::string& name) {
  if (equalsFolded(name, "time")) return Value::real(run.clock.currentSimTime());
  if (equalsFolded(name, "status")) {
    run.clock.requestTimeStatus(true);
    return Value::integer(run.clock.knownStatus());
  }
  return entryValueOrZero(run.variables.findVariable(name));
}

// A model variable by its expanded name: from this evaluation's prefetch,
// else a blocking value query.
Value readModelVariable(RunContext& run, const std::string& key) {
  VariableTable& table = run.variables;
  const ModelVariable* entry = table.findVariable(key);
  if (entry != nullptr && table.fetched(*entry)) return entryValue(*entry);
  // The answer is not stored: only the evaluator's prefetch fills the table.
  return queryModelVariable(run, key, entry).value_or(Value::zero());
}

}  // namespace

bool isClockName(std::string_view name) {
  return equalsFolded(name, "time") || equalsFolded(name, "status");
}

int checksOutstanding(const RunContext& run) {
  return run.checksOutstanding;
}

std::optional<Value> queryModelVariable(RunContext& run, const std::string& key,
                                        const ModelVariable* entry) {
  std::optional<AnswerValue> answer = simlink::readModelVariable(run.session, key, entry);
  if (!answer) {
    std::fprintf(stderr, "vrk: failed to get model variable\n");
    return std::nullopt;
  }
  if (!answer->kind) return std::nullopt;
  return answerValue(*answer);
}

Value entryValue(const ModelVariable& v) {
  // The entry holds both numeric views as they were stored from a Value.
  if (!v.valueKind) return Value::zero();
  Value r;
  r.kind = *v.valueKind;
  if (r.kind == ValueKind::kString) r.text = v.text;
  r.intValue = v.intValue;
  r.realValue = v.realValue;
  return r;
}

void storeValue(ModelVariable& v, const Value& value) {
  v.valueKind = value.kind;
  v.intValue = value.intValue;
  v.realValue = value.realValue;
  if (value.kind == ValueKind::kString) {
    if (&v.text != &value.text) v.text = value.text;
    v.hasText = true;
  }
}

bool checkModelVariables(RunContext& run) {
  VariableTable& table = run.variables;
  run.checksOutstanding = 0;
  table.walk([&](ModelVariable& v) {
    if (v.valueKind) return;
    // One request record per entry, kept for the run: an answer may come
    // after the check has given up, and the record must still be there.
    CheckRequest& request = run.checkRequests.try_emplace(&v, CheckRequest{&run, &v}).first->second;
    if (simlink::requestModelVariable(run.session, v.name, &onCheckAnswer, &request)) {
      ++run.checksOutstanding;
    }
  });
  const std::time_t started = std::time(nullptr);
  while (run.checksOutstanding > 0) {
    platform::kui1Event();
    if (std::time(nullptr) - started > kCheckSeconds) break;
  }
  bool allKnown = true;
  table.walk([&](ModelVariable& v) {
    if (!v.valueKind) allKnown = false;
  });
  if (allKnown) return true;
  std::string listing =
      "\nvrk: The following model variables are not known,\n     or have invalid types:\n\n";
  table.walk([&](ModelVariable& v) {
    if (!v.valueKind) listing += " {" + v.name + "}\n";
  });
  std::fputs(listing.c_str(), stderr);
  std::fflush(stderr);
  return false;
}

void setVariable(RunContext& run, const Token& token, const Value& value) {
  std::optional<std::string> key = expandName(run, token.text);
  if (!key) return;
  VariableTable& table = run.variables;
  ModelVariable* entry = table.findVariable(*key);
  if (token.kind == compiler::kIdentifier) {
    if (entry == nullptr) {
      ModelVariable fresh;
      fresh.name = *key;
      fresh.entryKind = simlink::EntryKind::kScript;
      entry = &table.insert(std::move(fresh));
    }
    storeValue(*entry, value);
    return;
  }
  // A kind the table does not know (no entry, or the model has not told it
  // yet) is asked of the model by the write itself. A number's printed text
  // is made only where a string variable may take it: printing costs more
  // than the rest of a write.
  const std::optional<ValueKind> kind = entry != nullptr ? entry->valueKind : std::nullopt;
  std::string printed;
  std::string_view text = value.text;
  if (value.kind != ValueKind::kString && (!kind || *kind == ValueKind::kString)) {
    printed = textForModel(value);
    text = printed;
  }
  const simlink::WriteResult sent =
      simlink::writeModelVariable(run.session, *key, kind, {value.intValue, value.realValue, text});
  if (sent == simlink::WriteResult::kNameTooLong) {
    refuseName(*key, "model variable name too long for a type query");
  }
}

Value readVariable(RunContext& run, const Token& token) {
  switch (token.kind) {
    case compiler::kIntegerConstant:
      return Value::integer(token.intValue);
    case compiler::kRealConstant:
      return Value::real(token.realValue);
    case compiler::kTextConstant:
      return Value::string(token.text);
    case compiler::kIdentifier:
      return readIdentifier(run, token.text);
    default: {
      std::optional<std::string> key = expandName(run, token.text);
      return key ? readModelVariable(run, *key) : Value::zero();
    }
  }
}

void setVariableBound(RunContext& run, const Token& token, const Value& value,
                      ModelVariable** binding) {
  if (binding != nullptr && *binding != nullptr) {
    storeValue(**binding, value);
    return;
  }
  setVariable(run, token, value);
  if (binding != nullptr && token.kind == compiler::kIdentifier &&
      token.text.find('<') == std::string::npos) {
    *binding = run.variables.findVariable(token.text);
  }
}

Value readVariableBound(RunContext& run, const Token& token, ModelVariable** binding) {
  if (binding != nullptr && *binding != nullptr) return entryValue(**binding);
  if (token.kind != compiler::kIdentifier || isClockName(token.text)) {
    return readVariable(run, token);
  }
  ModelVariable* v = run.variables.findVariable(token.text);
  if (binding != nullptr) *binding = v;  // stays null until the variable exists
  return entryValueOrZero(v);
}

Value rampStartValue(RunContext& run, const Token& token) {
  if (token.kind != compiler::kModelName) return Value::zero();
  std::optional<std::string> key = expandName(run, token.text);
  if (!key) return Value::zero();
  if (const ModelVariable* v = run.variables.findVariable(*key)) return entryValue(*v);
  // No entry to answer from: starting from 0 would first throw the variable
  // to 0 and then ramp it from there.
  return readModelVariable(run, *key);
}

std::optional<std::string> expandName(RunContext& run, std::string_view name) {
  std::size_t open = name.find('<');
  if (open == std::string_view::npos || name.find('>', open) == std::string_view::npos) {
    if (name.size() > kNameMax) {
      refuseName(name, "variable name longer than 255 characters");
      return std::nullopt;
    }
    return std::string(name);
  }
  std::string text(name);
  for (int rounds = 0;; ++rounds) {
    open = text.find('<');
    if (open == std::string::npos) break;
    std::size_t close = text.find('>', open);
    if (close == std::string::npos) break;
    if (rounds == kMaxExpansions || text.size() > kExpansionWorkMax) {
      refuseName(name, "variable name expansion does not end");
      return std::nullopt;
    }
    Value v = readIdentifier(run, text.substr(open + 1, close - open - 1));
    text = text.substr(0, open) + nameText(v) + text.substr(close + 1);
  }
  if (text.size() > kNameMax) {
    refuseName(text, "variable name longer than 255 characters");
    return std::nullopt;
  }
  return text;
}

}  // namespace runtime

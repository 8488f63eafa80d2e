// The 21 built-in functions, by the number the lexer gives their names.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "compiler/token.h"
#include "runtime/evaluator.h"
#include "runtime/run_context.h"

namespace runtime {

namespace {

// The generator every run of the platform's C library started from: a
// linear congruential generator seeded with 1, giving 15-bit numbers. Never
// seeded anew, so every run yields the same sequence, as scripts expect.
int nextRand(std::uint32_t& state) {
  state = state * 214013u + 2531011u;
  return static_cast<int>((state >> 16) & 0x7fff);
}

enum Fn : int {
  kAbs,
  kAcos,
  kAsin,
  kAtan,
  kAtan2,
  kCos,
  kCosh,
  kExp,
  kHypot,
  kInt,
  kLog,
  kLog10,
  kMod,
  kPow,
  kRand,
  kSin,
  kSinh,
  kSqrt,
  kTan,
  kTanh,
  kGetenv,
  kFnCount
};
static_assert(kFnCount == compiler::kFunctionCount, "one case per built-in name");

// The settings that hold the network's secrets. A script has no use for them
// (the process and its sub-interpreters connect with them from the
// environment), and one that read them could write them to the status page or
// the log, so getenv keeps them to itself and says so, once for each name.
bool isSecretSetting(const std::string& name) {
  return name == "SIMRIG_NATS_TOKEN" || name == "SIMRIG_NATS_PASSWORD" ||
         name == "SIMRIG_NATS_CREDS";
}

void warnSecretOnce(std::set<std::string>& warned, const std::string& name) {
  if (!warned.insert(name).second) return;
  std::fprintf(stderr, "vrk: getenv(\"%s\") is a secret setting and reads as an empty text\n",
               name.c_str());
  std::fflush(stderr);
}

}  // namespace

Value callBuiltin(RunContext& run, int number, const compiler::ExprNode* a) {
  Value first = evaluateNode(run, a);
  const double x = first.realValue;
  Value second;
  double y = 0.0;
  const bool hasSecond = a != nullptr && a->nextArg != nullptr;
  if (hasSecond) {
    second = evaluateNode(run, a->nextArg.get());
    y = second.realValue;
  }
  switch (number) {
    case kAbs:
      return Value::real(std::fabs(x));
    case kAcos:
      return Value::real(std::acos(x));
    case kAsin:
      return Value::real(std::asin(x));
    case kAtan:
      return Value::real(std::atan(x));
    case kAtan2:
      return Value::real(std::atan2(x, y));
    case kCos:
      return Value::real(std::cos(x));
    case kCosh:
      return Value::real(std::cosh(x));
    case kExp:
      return Value::real(std::exp(x));
    case kHypot:
      return Value::real(std::hypot(x, y));
    case kInt:
      return Value::real(static_cast<double>(truncateToInt32(x)));
    case kLog:
      return Value::real(std::log(x));
    case kLog10:
      return Value::real(std::log10(x));
    case kMod:
      return Value::real(std::fmod(x, y));
    case kPow:
      return Value::real(std::pow(x, y));
    case kRand:
      return Value::real(nextRand(run.randState));
    case kSin:
      return Value::real(std::sin(x));
    case kSinh:
      return Value::real(std::sinh(x));
    case kSqrt:
      return Value::real(std::sqrt(x));
    case kTan:
      return Value::real(std::tan(x));
    case kTanh:
      return Value::real(std::tanh(x));
    case kGetenv: {
      const Value& name = hasSecond ? second : first;
      if (!name.isString()) return Value::string("");
      if (isSecretSetting(name.text)) {
        warnSecretOnce(run.secretsWarned, name.text);
        return Value::string("");
      }
      const char* v = std::getenv(name.text.c_str());
      return Value::string(v != nullptr ? v : "");
    }
    default:
      return Value::zero();
  }
}

}  // namespace runtime

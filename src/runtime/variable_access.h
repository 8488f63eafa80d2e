// Reading and writing the variables of a run. Script variables live in the
// variable table; model variables live in the simulator and are read with
// value queries and written with set-value messages in the type the model
// expects. Names may hold parts in angle brackets, <i>, replaced by the
// current value of a script variable before the name is used.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "compiler/token.h"
#include "runtime/value.h"
#include "simlink/message_catalogue.h"
#include "simlink/model_link.h"
#include "simlink/variable_table.h"

namespace runtime {

class RunContext;

/// Longest variable name after expansion, and longest type-query text.
inline constexpr std::size_t kNameMax = simlink::kNameMax;

/// The model-variable check: queries every model variable whose kind is
/// still unknown, all at once, and collects the answers while dispatching
/// events, for at most about 20 s. Names still unknown afterwards are listed
/// on the error stream. True when every kind is known.
bool checkModelVariables(RunContext& run);

/// Assigns `value` to the variable the token names: a script variable is
/// stored in the table (and made on its first assignment); a model variable
/// is sent to the model in its kind, which a type query asks for when the
/// table does not know it (simlink::writeModelVariable); a number sent to a
/// string variable goes as the text the message command would print for it. A name that is too long
/// after expansion is refused with one line on the error stream, and nothing is assigned.
void setVariable(RunContext& run, const compiler::Token& token, const Value& value);

/// The value of an expression leaf: constants, "time", "status" (a blocking
/// time-and-status query), a script variable (zero when unknown), or a model
/// variable (from this evaluation's prefetch, else a blocking value query;
/// zero with "vrk: failed to get model variable" when no answer comes).
Value readVariable(RunContext& run, const compiler::Token& token);

/// The same as setVariable and readVariable for a plain name (an
/// Identifier token without <...>), with `*binding` caching its table entry
/// once it exists: the statements of a loop then skip the name search.
/// "time" and "status" are never bound; a null `binding` caches nothing.
void setVariableBound(RunContext& run, const compiler::Token& token, const Value& value,
                      simlink::ModelVariable** binding);
Value readVariableBound(RunContext& run, const compiler::Token& token,
                        simlink::ModelVariable** binding);

/// True for "time" and "status" in any case: names that read the simulation
/// clock, never a script variable.
bool isClockName(std::string_view name);

/// mramp's start value: the name is expanded first; a name the table holds
/// answers from the table without a query, any other name (one built with
/// <...>, which the table never holds) is asked of the model once, as
/// readVariable does. Zero for a token that is not a model variable or a
/// name that cannot be expanded.
Value rampStartValue(RunContext& run, const compiler::Token& token);

/// The name with every <x> replaced by the text of x ("%d" for integers,
/// "%g" for reals), left to right, searching again from the start after each
/// replacement. nullopt, after one line on the error stream, when the result
/// is longer than kNameMax or the replacements do not come to an end (a
/// value that holds its own reference).
std::optional<std::string> expandName(RunContext& run, std::string_view name);

/// The one way a model variable's value is read from the model (the
/// evaluator's prefetch and every read outside it): a blocking value query
/// for `key`, an expanded name, read as `entry`'s kind when the table holds
/// the variable and by the answer's item type when `entry` is null. nullopt
/// when no answer came ("vrk: failed to get model variable" on the error
/// stream) or the answer held no value of that kind.
std::optional<Value> queryModelVariable(RunContext& run, const std::string& key,
                                        const simlink::ModelVariable* entry);

/// The Value an answer carries (no kind gives zero).
Value answerValue(const simlink::AnswerValue& answer);

/// The value an entry holds, as it was stored (a kind not known yet gives
/// zero).
Value entryValue(const simlink::ModelVariable& v);
/// Stores a value into an entry: kind, both numeric views and the text.
void storeValue(simlink::ModelVariable& v, const Value& value);

/// Number of value queries of the current check still unanswered.
int checksOutstanding(const RunContext& run);

}  // namespace runtime

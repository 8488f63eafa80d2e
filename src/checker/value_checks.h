// What a statement writes where: a value of the other type to a model
// variable, a text where seconds are expected. Shared helpers of the
// checker's rules about values live here too.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "checker/checker.h"
#include "checker/source_scan.h"
#include "compiler/program.h"

namespace checker {

/// The name the model knows: `XYZ|name` without its sender tag.
std::string withoutSenderTag(const std::string& written);

/// True for a name built at run time with `<...>` (`{pump<i>.speed}`).
bool builtAtRunTime(const std::string& name);

/// Certainly a number at run time: a numeric constant, arithmetic, a
/// comparison or a function other than getenv (which gives text).
bool certainlyNumber(const compiler::ExprNode* n);

/// The argument list of a statement's expression, in order; empty for none.
std::vector<const compiler::ExprNode*> arguments(const compiler::Statement& s);

/// A warning about the source text [begin, end).
struct SpanFinding {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::string message;
  std::string hint;
};

/// The warnings about the values of one statement `s` (linked), written as
/// `st` in `source` as scanned into `scan`: a number assigned to a text model
/// variable or a text to a number one (types from options.modelTypes; none
/// without them), and a text constant where seconds are expected (wait,
/// ramp and mramp's duration and interval, at, after, every). Never fails.
std::vector<SpanFinding> valueChecks(std::string_view source, const SourceScan& scan,
                                     const compiler::Statement& s, const ScanStatement& st,
                                     const CheckOptions& options);

}  // namespace checker

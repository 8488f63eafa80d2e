// How pmxctl prints what it hears: messages, values and reals, for people
// and for scripts that read its output.
#pragma once

#include "platform/wire.h"

#include <string>

namespace pmxctl {

/// A real in the shortest form that reads back to exactly the same double
/// ("0.1", "4.8", "1e+300", "50"); "nan", "inf" and "-inf" for the rest.
/// Never fails.
std::string formatReal(double v);
/// The same for a single-precision real: the shortest form that reads back
/// to the same float ("0.1", not "0.10000000149011612").
std::string formatReal32(float v);

/// One message on one line: OPCODE "TAG" SENDER STAMP [ITEMS], items as
/// i5 r2.5 f0.5 s"text" l("a" "b"). Texts are escaped (line ends, controls,
/// bytes that are not UTF-8, quotes and backslashes), so whatever a peer
/// sent, the line is one line and cannot steer a terminal.
std::string describe(const platform::WireMessage& m);

/// One value as `get` and `watch` print it: an integer in decimal, a real as
/// formatReal, a text quoted and escaped as in describe ("auto"), a text
/// list as ["a" "b"].
std::string formatValue(const platform::Item& item);

}  // namespace pmxctl

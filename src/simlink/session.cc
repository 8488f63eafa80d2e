/*
 * Derives the sender tag and the bare variable name from a script's variable name, and reads the
 * saved argument vector; Session::senderTagFor passes `mid` to the free function, and
 * stripSenderTag uses the same prefix test, so a name's tag and its bare name always agree.
 */
#include "simlink/session.h"

#include <cstring>

namespace simlink {

namespace {

bool hasSenderTag(const char* name) {
  // "ABC|" is only four characters, so it has no tag: at least one character must follow the bar.
  return name != nullptr && std::strlen(name) >= 5 && name[3] == '|';
}

}  // namespace

std::string senderTagFor(const char* name, const std::string& mid) {
  if (!hasSenderTag(name)) return mid;
  return std::string(name, 3);
}

std::string Session::senderTagFor(const std::string& name) const {
  return simlink::senderTagFor(name.c_str(), mid);
}

std::string stripSenderTag(const std::string& name) {
  return hasSenderTag(name.c_str()) ? name.substr(4) : name;
}

const char* Session::sourceArgument() const {
  // argc stays 0 until the entry point saves the vector, so a fresh session gives "".
  return argc > 0 ? argv[argc - 1] : "";
}

std::vector<char*> Session::optionArguments() const {
  if (argc <= 1) return {};
  return std::vector<char*>(argv, argv + argc - 1);
}

}  // namespace simlink

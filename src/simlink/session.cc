#include "simlink/session.h"

#include <cstring>

namespace simlink {

Session theSession;

namespace {

bool hasSenderTag(const char* name) {
  return name != nullptr && std::strlen(name) >= 5 && name[3] == '|';
}

}  // namespace

std::string senderTagFor(const char* name) {
  if (!hasSenderTag(name)) return session().mid;
  return std::string(name, 3);
}

std::string stripSenderTag(const std::string& name) {
  return hasSenderTag(name.c_str()) ? name.substr(4) : name;
}

const char* sourceArgument() {
  const Session& s = session();
  return s.argc > 0 ? s.argv[s.argc - 1] : "";
}

std::vector<char*> optionArguments() {
  const Session& s = session();
  if (s.argc <= 1) return {};
  return std::vector<char*>(s.argv, s.argv + s.argc - 1);
}

void closeLogFile() {
  session().logFile.close();
}

}  // namespace simlink

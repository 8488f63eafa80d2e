/*
 * Reads argv into Options in one pass, matching names in any case. A value option reads the next
 * argument but does not skip it, so that argument is also examined as an option in its turn.
 */
#include "app/command_line.h"

#include <strings.h>

namespace app {

Options parseOptions(int argc, char* const* argv) {
  Options o;
  if (argc < 2) {
    o.usage = true;
    return o;
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    bool takesValue = strcasecmp(a, "-mid") == 0 || strcasecmp(a, "-persist") == 0 ||
                      strcasecmp(a, "-log") == 0 || strcasecmp(a, "-instance") == 0;
    // A value option as the last argument has nothing to read, which makes the whole line a usage
    // error.
    if (takesValue && i == argc - 1) {
      o.usage = true;
      return o;
    }
    const char* value = takesValue ? argv[i + 1] : nullptr;
    if (strcasecmp(a, "-parse") == 0) {
      o.parseOnly = true;
    } else if (strcasecmp(a, "-npstatus") == 0) {
      o.parseReport = true;
    } else if (strcasecmp(a, "-nomm") == 0) {
      o.statusDisplay = false;
    } else if (strcasecmp(a, "-notes") == 0) {
      o.notes = true;
    } else if (strcasecmp(a, "-mid") == 0) {
      // Keeps at most three characters: "ABCDE" gives "ABC".
      o.mid = std::string(value).substr(0, 3);
    } else if (strcasecmp(a, "-log") == 0) {
      o.hasLogFile = true;
      o.logFile = value;
    } else if (strcasecmp(a, "-instance") == 0) {
      if (strncasecmp(value, "opsc:", 5) == 0) o.operatorStation = true;
    }
    // -persist takes a number that nothing uses; -host is the network's.
  }
  return o;
}

}  // namespace app

// The vrk program's start-up sequence up to the end of the compile.
#include "app/vrk_app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/command_line.h"
#include "app/process.h"
#include "app/run_loop.h"
#include "app/termination.h"
#include "compiler/compile_driver.h"
#include "platform/bounded_file.h"
#include "platform/msgport.h"
#include "platform/network_settings.h"
#include "platform/toolkit.h"
#include "simlink/session.h"
#include "simlink/status_report.h"
#include "simlink/variable_table.h"
#include "tools/schedule_converter.h"

namespace app {

namespace {

// The largest script read (platform::kMaxScriptBytes, shared with
// vrk-check): several times the largest generated scenarios (a million lines
// is about 37 MiB), and small enough that any input ends in bounded time and
// memory.
constexpr long long kMaxScriptBytes = static_cast<long long>(platform::kMaxScriptBytes);

constexpr const char* kHelp =
    "usage: vrk [options] script.vrk|schedule.vrf\n"
    "\n"
    "Compiles the script and runs it against the SIMRIG model on the network.\n"
    "\n"
    "  -parse              only check the script: \"Compilation phase successful.\" and exit 0,\n"
    "                      or the first error and exit 1\n"
    "  -npstatus           with -parse (and after a failed compile): also report the\n"
    "                      outcome to a status display\n"
    "  -mid XXX            sender tag (at most three characters) of the messages about\n"
    "                      model variables (default three blanks)\n"
    "  -log FILE           write the output of the message command to FILE as well\n"
    "  -nomm               no status display: no listing and no progress reports\n"
    "  -persist N          accepted for older start scripts; has no effect\n"
    "  -instance simrig:NN the simulator instance to join; opsc:NN when started from the\n"
    "                      operator station (its messages then go there)\n"
    "  -host HOST[:PORT]   the NATS server (else SIMRIG_NATS_URL)\n"
    "  --help, --version   this text; the version (each alone on the command line)\n"
    "\n"
    "A .vrf schedule file is converted to a .vrk beside it first. Exit code 0 when\n"
    "the run is over or the check passed, 1 otherwise. VRK_EXIT_PAUSE sets the pause\n"
    "before an outcome exits (default 5 s).\n"
    "Documentation: docs/language.md (the language, running a script, how a run\n"
    "ends), docs/configuration.md, docs/protocol.md.\n";

}  // namespace

int runVrk(int argc, char** argv) {
  if (argc < 2) {
    std::printf("%s\n", kUsageLine);
    return 1;
  }
  // Options of people, not of the start scripts around vrk: only when alone,
  // so that every command line those scripts use means what it always did.
  if (argc == 2 && std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("vrk %s\n", VRK_VERSION);
    return 0;
  }
  Process& p = process();
  simlink::Session& state = p.session;
  state.argc = argc;
  state.argv = argv;
  Options options = parseOptions(argc, argv);
  if (options.usage) {
    std::printf("%s\n", kUsageLine);
    return 1;
  }
  state.mid = options.mid;

  // A schedule file becomes script source beside it; from here on every use
  // of the name sees the converted file.
  char* script = argv[argc - 1];
  std::size_t len = std::strlen(script);
  if (len > 4 && std::strcmp(script + len - 4, ".vrf") == 0) {
    if (!tools::convertSchedule(script)) return 1;
    std::memcpy(script + len - 4, ".vrk", 4);
  }

  // Only a regular file is a script: a directory would read as an empty one
  // (a mistake reported as success), a FIFO would block for ever, a device
  // such as /dev/zero would never end. The open itself must not block.
  std::FILE* source = nullptr;
  bool tooLarge = false;
  int fd = ::open(script, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd >= 0) {
    struct stat info {};
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode)) {
      tooLarge = info.st_size > kMaxScriptBytes;
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      if (!tooLarge) source = ::fdopen(fd, "r");
    }
    if (source == nullptr) ::close(fd);
  }
  if (tooLarge) {
    std::fprintf(stderr, "vrk: %s is larger than %lld MiB, the largest script vrk reads\n", script,
                 static_cast<long long>(kMaxScriptBytes >> 20));
    return 1;
  }
  if (source == nullptr) {
    std::fprintf(stderr, "Cannot open %s\n", script);
    return 1;
  }

  // The first port joins the network named on the command line; it connects
  // only when something is first sent, so checking a script needs no network.
  // A static, not a part of the process: it is closed by the normal exit
  // handlers, which hand what it still holds to the network.
  static platform::pmxMsgPort firstPort(argc, argv, platform::kTypeVrk, 1, 0, 1);

  compiler::Diagnostics diag(stdout);
  compiler::CompileContext ctx{diag, &p.variables};
  ctx.checkOnly = options.parseOnly;
  std::unique_ptr<compiler::Program> program = compiler::compileProgram(source, ctx);
  if (!program) {
    std::printf("Compilation phase failed.\n");
    std::fclose(source);
    if (options.parseReport) simlink::reportParseResult(false, script, diag);
    pauseBeforeExit();
    return 1;
  }
  if (options.parseOnly) {
    std::printf("Compilation phase successful.\n");
    std::fclose(source);
    if (options.parseReport) simlink::reportParseResult(true, script, diag);
    pauseBeforeExit();
    return 0;
  }

  startRun(std::move(program), source, script, options);
}

}  // namespace app

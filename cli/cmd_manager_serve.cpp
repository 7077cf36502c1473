// korvane manager serve: the manager and its console in a browser
// (sitemanager/site_manager.h, sitemanager/console_server.h).
#include <signal.h>
#include <sys/resource.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "cli/command.h"
#include "sitemanager/console_server.h"
#include "sitemanager/site_manager.h"

namespace cli {
namespace {

using nlohmann::ordered_json;

// Defaults of `manager serve`, written by CLI11 while parsing and read once by Serve; the
// console's default address is loopback, which Serve accepts without a token.
struct ServeOptions {
  std::string listen = "0.0.0.0:" + std::to_string(sitemanager::kDefaultManagerPort);
  std::string http = "127.0.0.1:" + std::to_string(sitemanager::kDefaultConsolePort);
  std::string token;
  std::string token_file;
  std::string control;
  int keepalive = sitemanager::kDefaultKeepAliveSeconds;
  // Seconds on the command line, milliseconds inside: Serve multiplies by 1000 and truncates, so
  // 0.15 becomes 150 ms.
  double timeout_seconds = sitemanager::kDefaultReplyTimeoutMs / 1000.0;
  bool json = false;
};

// "A:P" or "[A]:P" into its address and port; false when it is neither.
bool SplitAddress(const std::string& text, std::string* address, uint16_t* port) {
  // The last colon splits host from port, so colons inside a bracketed IPv6 host stay in the host:
  // "[::1]:8080" gives "::1" and 8080. A text with no colon, a leading colon or nothing after the
  // last colon is refused.
  size_t colon = text.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
  std::string host = text.substr(0, colon);
  // Brackets are stripped only as a pair: "[::1:8080" is refused because its host "[::1" does not
  // end in ']'.
  if (host.front() == '[') {
    if (host.back() != ']') return false;
    host = host.substr(1, host.size() - 2);
  }
  const std::string digits = text.substr(colon + 1);
  // At most five plain digits keeps stoul from throwing or overflowing, and a sign is refused;
  // "70000" still passes here and is caught by the range check below.
  if (digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long value = std::stoul(digits);
  if (value > 65535) return false;
  *address = host;
  *port = static_cast<uint16_t>(value);
  return true;
}

// Checks the options, starts the manager and then the console, prints the console's URL and blocks
// until SIGTERM, SIGINT or SIGHUP, then stops both; bad input returns kExitBadInput before
// anything is started.
int Serve(const ServeOptions& o) {
  const char* command = "manager serve";
  sitemanager::ManagerOptions manager_options;
  if (!SplitAddress(o.listen, &manager_options.address, &manager_options.port)) {
    return BadInput(command, "--listen takes ADDRESS:PORT, not '" + o.listen + "'");
  }
  sitemanager::ConsoleOptions console_options;
  if (!SplitAddress(o.http, &console_options.address, &console_options.port)) {
    return BadInput(command, "--http takes ADDRESS:PORT, not '" + o.http + "'");
  }
  console_options.token = o.token;
  console_options.reply_timeout_ms = static_cast<int>(o.timeout_seconds * 1000);
  // A token file replaces --http-token (CLI11 keeps the two exclusive); only its first line is
  // read.
  if (!o.token_file.empty()) {
    std::ifstream in(o.token_file);
    if (!in || !std::getline(in, console_options.token)) {
      std::fprintf(stderr, "korvane manager serve: cannot read the token file %s\n",
                   o.token_file.c_str());
      return kExitFailure;
    }
    // getline already drops the '\n'; trailing '\r' and spaces go too, so a line "abc \r" yields
    // "abc". Leading spaces are kept, and a line of only spaces ends up empty.
    while (!console_options.token.empty() &&
           (console_options.token.back() == '\r' || console_options.token.back() == ' ')) {
      console_options.token.pop_back();
    }
    if (console_options.token.empty()) {
      return BadInput(command, "the token file " + o.token_file + " holds no token");
    }
  }
  // A console reachable beyond loopback must have a token; this also catches an explicitly empty
  // --http-token.
  if (console_options.token.empty() && !sitemanager::IsLoopbackAddress(console_options.address)) {
    return BadInput(command, "--http " + o.http +
                                 " is not a loopback address: give --http-token or "
                                 "--http-token-file");
  }
  manager_options.keepalive_seconds = o.keepalive;
  manager_options.control_path =
      o.control.empty() ? sitemanager::DefaultControlPath(manager_options.port) : o.control;

  // Every station holds a socket: take all the open files the system allows.
  rlimit files{};
  // Raises the soft limit to the hard one, e.g. 1024 to 524288; a failing getrlimit or setrlimit
  // is ignored and the server keeps the limit it had.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  // Blocked in this thread before the manager and console start, so threads created afterwards
  // inherit the mask and these signals stay pending for the sigwait below instead of ending the
  // process. SIGPIPE is ignored just after, so a write to a closed peer fails with EPIPE instead
  // of killing the server.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  sitemanager::SiteManager manager;
  // The console holds a pointer to the manager; declared after it, it is destroyed before it.
  sitemanager::ConsoleServer console(&manager);
  const bool json = o.json;
  std::string error;
  // Each manager event goes to the console and to standard output, as one JSON line or as text,
  // flushed at once so a reader of a pipe sees it live.
  if (!manager.Start(
          manager_options,
          [json, &console](const ordered_json& event) {
            console.OnManagerEvent(event);
            if (json) {
              PrintJson(event);
            } else {
              std::printf("%s\n", sitemanager::EventText(event).c_str());
            }
            std::fflush(stdout);
          },
          &error)) {
    std::fprintf(stderr, "korvane manager serve: %s\n", error.c_str());
    return kExitFailure;
  }
  // If the console cannot start, the manager already running is stopped before the error is
  // reported.
  if (!console.Start(console_options, &error)) {
    manager.Stop();
    std::fprintf(stderr, "korvane manager serve: %s\n", error.c_str());
    return kExitFailure;
  }
  const std::string host = console_options.address.find(':') != std::string::npos
                               ? "[" + console_options.address + "]"
                               : console_options.address;
  // The port is the one the console reports once started, not the one parsed from --http.
  const std::string url = "http://" + host + ":" + std::to_string(console.port()) + "/";
  if (json) {
    // The JSON line tells only whether a token is needed, never the token itself.
    PrintJson({{"event", "console"}, {"url", url}, {"token", !console_options.token.empty()}});
  } else {
    std::printf("console on %s%s\n", url.c_str(),
                console_options.token.empty() ? "" : " (open it once as /?token=TOKEN)");
  }
  std::fflush(stdout);
  int sig = 0;
  // Returns on the first of the blocked signals; the console is stopped before the manager, the
  // reverse of starting.
  sigwait(&set, &sig);
  console.Stop();
  manager.Stop();
  return kExitOk;
}

}  // namespace

void AddManagerServeCommand(CLI::App* manager) {
  // Static so the capture-free callback can still reach the options after this function returns.
  static ServeOptions o;
  CLI::App* serve = manager->add_subcommand(
      "serve",
      "the manager with its console: every station in a browser, a JSON API and a live event "
      "stream, until interrupted");
  serve->add_option("--listen", o.listen,
                    "ADDRESS:PORT the stations connect to (default 0.0.0.0:25010)");
  serve->add_option("--http", o.http,
                    "ADDRESS:PORT of the console (default 127.0.0.1:8080); any address but "
                    "loopback needs a token");
  CLI::Option* token = serve->add_option(
      "--http-token", o.token,
      "the token every request must carry (Authorization: Bearer, or /?token= once in a "
      "browser); a token file keeps it out of the process list");
  CLI::Option* token_file = serve->add_option("--http-token-file", o.token_file,
                                              "a file whose first line is the token");
  // CLI11 rejects a command line that gives both token options.
  token->excludes(token_file);
  serve->add_option("--control", o.control,
                    "the control socket for `manager send` (default "
                    "/tmp/korvane-manager-UID-PORT.sock)");
  serve->add_option("--keepalive", o.keepalive,
                    "seconds between keep-alive requests; 0 never (default 20)")
      ->check(CLI::Range(0, 3600));
  // 0.1 to 600 seconds keeps Serve's millisecond value between 100 and 600000, well inside an int.
  serve->add_option("--timeout", o.timeout_seconds,
                    "seconds a command waits for a station's answer (default 10)")
      ->check(CLI::Range(0.1, 600.0));
  AddJsonFlag(serve, &o.json);
  serve->callback([] { SetExitCode(Serve(o)); });
}

}  // namespace cli

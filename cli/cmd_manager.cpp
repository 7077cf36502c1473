// korvane manager listen | send | clients: the administrator's manager, the other end of the
// service's TCP connection (sitemanager/site_manager.h).
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/command.h"
#include "machine/unix_socket.h"
#include "sitemanager/site_manager.h"

namespace cli {
namespace {

using nlohmann::ordered_json;

// Each subcommand has its own instance, filled by AddCommon's options.
struct ManagerCommonOptions {
  uint16_t port = sitemanager::kDefaultManagerPort;
  std::string control;
  bool json = false;
  // The default control socket depends on the port, so managers listening on different ports do
  // not share a socket.
  std::string ControlPath() const { return control.empty() ? sitemanager::DefaultControlPath(port) : control; }
};

void AddCommon(CLI::App* c, ManagerCommonOptions* o) {
  c->add_option("--port", o->port,
                "the manager's TCP port (default " + std::to_string(sitemanager::kDefaultManagerPort) +
                    "; the service's settings accept 25010 to 25792)")
      ->check(CLI::Range(1, 65535));
  c->add_option("--control", o->control,
                "the manager's control socket (default /tmp/korvane-manager-UID-PORT.sock)");
  AddJsonFlag(c, &o->json);
}

int Listen(const ManagerCommonOptions& o, const std::string& address, int keepalive) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&set, s);
  // The signals are blocked before the manager starts, so threads it creates inherit the mask and
  // the three signals stay pending until sigwait below takes them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  sitemanager::SiteManager manager;
  sitemanager::ManagerOptions options;
  options.address = address;
  options.port = o.port;
  options.keepalive_seconds = keepalive;
  options.control_path = o.ControlPath();
  const bool json = o.json;
  std::string error;
  if (!manager.Start(
          options,
          [json](const ordered_json& event) {
            if (json) {
              PrintJson(event);
            } else {
              std::printf("%s\n", sitemanager::EventText(event).c_str());
            }
            // The flush after each event lets a program reading from a pipe see every event as
            // soon as it happens.
            std::fflush(stdout);
          },
          &error)) {
    std::fprintf(stderr, "korvane manager listen: %s\n", error.c_str());
    return kExitFailure;
  }
  int sig = 0;
  // The main thread does nothing more than wait here; any one of SIGTERM, SIGINT or SIGHUP stops
  // the manager and exits with status 0.
  sigwait(&set, &sig);
  manager.Stop();
  return kExitOk;
}

// One request to the running manager and its reply; false with *error when none answers.
bool CallManager(const std::string& path, const ordered_json& request, int timeout_ms,
                 ordered_json* reply, std::string* error) {
  std::string why;
  // The connect allows 5 s more than the command's own time-out, so the manager's own wait for the
  // client can run out first.
  const int fd = machine::ConnectUnixSocket(path, timeout_ms + 5000, &why);
  if (fd < 0) {
    *error = "no manager answers on " + path + " (is `korvane manager listen` running?)";
    return false;
  }
  // The receive time-out is in whole seconds plus 5: timeout_ms 10000 gives 15 s, and 2500 gives 7
  // s.
  timeval t{timeout_ms / 1000 + 5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &t, sizeof t);
  const std::string text = request.dump() + "\n";
  // MSG_NOSIGNAL keeps a closed socket from raising SIGPIPE; a short send counts as a failure.
  if (::send(fd, text.data(), text.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(text.size())) {
    ::close(fd);
    *error = "the manager went away";
    return false;
  }
  std::string in;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // The loop stops when the manager closes the connection, on an error or receive time-out, or
    // once more than 4 MiB (1 << 22 bytes) has been received.
    if (n <= 0) break;
    in.append(chunk, static_cast<size_t>(n));
    if (in.size() > (1 << 22)) break;
  }
  ::close(fd);
  try {
    *reply = ordered_json::parse(in.substr(0, in.find('\n')));
  } catch (const std::exception&) {
    *error = "no reply from the manager";
    return false;
  }
  return true;
}

int SendCommand(const ManagerCommonOptions& o, const sitemanager::ManagerSend& s) {
  ordered_json request = {{"op", "send"}, {"to", s.to}, {"command", s.command},
                          {"args", s.args}, {"envelope", s.envelope},
                          {"timeout_ms", s.timeout_ms}};
  // A warn value of -1, the default, means no warning was given, and the key is then left out of
  // the request.
  if (s.warn_seconds >= 0) request["warn"] = s.warn_seconds;
  ordered_json reply;
  std::string error;
  if (!CallManager(o.ControlPath(), request, s.timeout_ms, &reply, &error)) {
    std::fprintf(stderr, "korvane manager send: %s\n", error.c_str());
    return kExitFailure;
  }
  // In JSON mode the whole reply is printed first, so a reply with an error still appears on
  // stdout before the failure exit status.
  if (o.json) PrintJson(reply);
  if (reply.contains("error")) {
    if (!o.json) std::fprintf(stderr, "korvane manager send: %s\n",
                              reply["error"].get<std::string>().c_str());
    return kExitFailure;
  }
  int code = kExitOk;
  for (const auto& r : reply["replies"]) {
    if (!o.json) std::printf("%s\n", sitemanager::EventText(r).c_str());
    // Not carried out, refused (a wrong password), or not known to be carried out.
    if (r.contains("error") || !r.value("done", true)) code = kExitFailure;
  }
  return code;
}

int ListClients(const ManagerCommonOptions& o) {
  ordered_json reply;
  std::string error;
  // The list request is given a 5 s time-out, which becomes a 10 s connect limit and a 10 s
  // receive limit in CallManager.
  if (!CallManager(o.ControlPath(), {{"op", "clients"}}, 5000, &reply, &error)) {
    std::fprintf(stderr, "korvane manager clients: %s\n", error.c_str());
    return kExitFailure;
  }
  const ordered_json clients = reply.value("clients", ordered_json::array());
  if (o.json) {
    PrintJson(clients);
    return kExitOk;
  }
  // Each column as wide as its widest value.
  std::vector<std::vector<std::string>> rows = {
      {"STATION", "NAME", "PEER", "NOW", "NEXT START", "KEEPALIVE"}};
  for (const auto& c : clients) {
    std::string age = "never";
    // A client that has never answered a keep-alive shows "never"; otherwise the age is cut to
    // whole seconds, so 12.7 prints as "12 s ago".
    if (!c["keepalive_age"].is_null()) {
      age = std::to_string(static_cast<long>(c["keepalive_age"].get<double>())) + " s ago";
    }
    rows.push_back({std::to_string(c.value("station", 0)), c.value("name", ""),
                    c.value("peer", ""),
                    sitemanager::StatusText(c.value("status_at_start", uint16_t{0})),
                    sitemanager::StatusText(c.value("next_boot", uint16_t{0})), age});
  }
  std::vector<size_t> widths(rows[0].size(), 0);
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      // Every column but the last is padded to its width plus two spaces: under a 7-wide STATION
      // heading, "3" is followed by 8 spaces.
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    std::printf("%s\n", line.c_str());
  }
  return kExitOk;
}

}  // namespace

void AddManagerCommands(CLI::App& app) {
  CLI::App* manager = app.add_subcommand(
      "manager", "the administrator's manager: the other end of the service's TCP connection");
  manager->require_subcommand(1);

  // The option values are static because the parser writes into them by address and the callbacks
  // read them after parsing, long after this function returns.
  static ManagerCommonOptions listen_options;
  static std::string address = "127.0.0.1";
  static int keepalive = sitemanager::kDefaultKeepAliveSeconds;
  CLI::App* listen = manager->add_subcommand(
      "listen", "take clients, keep them alive and print every event until interrupted");
  AddCommon(listen, &listen_options);
  listen->add_option("--address", address, "the IPv4 address to listen on (default 127.0.0.1)");
  listen->add_option("--keepalive", keepalive,
                     "seconds between keep-alive requests; 0 never (default 20)")
      ->check(CLI::Range(0, 3600));
  listen->callback([] { SetExitCode(Listen(listen_options, address, keepalive)); });

  static ManagerCommonOptions send_options;
  static sitemanager::ManagerSend send;
  static std::vector<std::string> words;
  static double timeout_seconds = sitemanager::kDefaultReplyTimeoutMs / 1000.0;
  static std::string raw;
  static int warn = -1;
  CLI::App* s = manager->add_subcommand(
      "send",
      "hand one command to the running manager and wait for the reply:\n"
      "  enable | disable PW | passwd OLD NEW | set-password NEW |\n"
      "  reboot [--warn S] | shutdown [--warn S] | cancel | nop | keepalive");
  AddCommon(s, &send_options);
  static bool to_all = false;
  CLI::Option* to = s->add_option("--to", send.to, "a client's name, station number, or all");
  CLI::Option* every = s->add_flag("--all", to_all, "send to every client (as --to all)");
  // --to and --all cannot be given together; --all is turned into "all" in the callback.
  to->excludes(every);
  s->add_option("--warn", warn, "reboot/shutdown after a warning of S seconds")
      ->check(CLI::Range(0, 2147483647));
  s->add_flag("--envelope", send.envelope, "wrap the command in the enciphered envelope");
  s->add_option("--raw", raw, "send these bytes (hexadecimal) as they are instead");
  s->add_option("--timeout", timeout_seconds, "seconds to wait for a reply (default 10); after a time-out the client is "
                "asked its state and given as long again (2 to 30 s) to answer")
      ->check(CLI::Range(0.0, 600.0));
  s->add_option("words", words, "the command and its arguments");
  s->callback([s] {
    // The parsed options are copied, so setting "all", the command and its arguments does not
    // change the statics bound to the parser.
    sitemanager::ManagerSend request = send;
    if (to_all) request.to = "all";
    if (request.to.empty()) {
      SetExitCode(BadInput("manager send", "to which client? give --to NAME|STATION|all or --all"));
      return;
    }
    if (!raw.empty()) {
      if (!words.empty()) {
        SetExitCode(BadInput("manager send", "--raw takes no command words"));
        return;
      }
      // Raw hex bytes travel as the command "raw" with a single argument.
      request.command = "raw";
      request.args = {raw};
    } else {
      if (words.empty()) {
        SetExitCode(BadInput("manager send", "which command? (see --help)"));
        return;
      }
      request.command = words[0];
      request.args.assign(words.begin() + 1, words.end());
    }
    request.warn_seconds = warn;
    // A warning is accepted only for reboot and shutdown.
    if (warn >= 0 && request.command != "reboot" && request.command != "shutdown") {
      SetExitCode(BadInput("manager send", "--warn goes with reboot or shutdown"));
      return;
    }
    // Seconds are converted to whole milliseconds: 2.5 becomes 2500; the 600 s upper limit keeps
    // the product within an int.
    request.timeout_ms = static_cast<int>(timeout_seconds * 1000);
    uint8_t awaits = 0;
    std::string error;
    // The command is built here only to check it: an empty result stops with bad input before the
    // manager is contacted, and the bytes themselves are not used.
    if (sitemanager::BuildManagerCommand(request, 1, &awaits, &error).empty()) {
      SetExitCode(BadInput("manager send", error));
      return;
    }
    (void)s;
    SetExitCode(SendCommand(send_options, request));
  });

  static ManagerCommonOptions clients_options;
  CLI::App* clients = manager->add_subcommand(
      "clients", "list the running manager's clients: station, name, peer, statuses, keep-alive");
  AddCommon(clients, &clients_options);
  clients->callback([] { SetExitCode(ListClients(clients_options)); });

  AddManagerServeCommand(manager);
}

}  // namespace cli

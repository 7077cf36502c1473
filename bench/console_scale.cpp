// The console at scale: N simulated stations on loopback against one `korvane manager serve`.
//
//   console_scale_bench --korvane build/bin/korvane [--stations 1000] [--keepalive 5]
//                       [--idle 20]
//
// The stations speak the wire protocol from this process (one poll loop): they announce
// themselves, answer keep-alive requests, and answer a disable as the service does. The manager
// runs as its own process so that its memory and CPU time are its own. With an event stream open
// (as a page would keep it) the program prints:
//   - the manager's resident memory before and after the stations connect, and per station;
//   - its CPU time while idle with keep-alives every K seconds;
//   - for one disable to every station through POST /api/actions/disable: the time until the
//     last station has it, until the HTTP reply, and until the last changed record has arrived on
//     the event stream (what a page shows).
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/message_framer.h"
#include "common/wire_message.h"

namespace {

using Clock = std::chrono::steady_clock;
// Status values the simulated stations send: kProtected in their announcement and keep-alives, and
// kNotProtected in the reply to a disable. kNotProtected is also the next_boot value that
// EventStream counts.
constexpr uint16_t kProtected = 0x1F;
constexpr uint16_t kNotProtected = 0x23;
constexpr const char* kPassword = "bench-password";

// Seconds since t on the steady clock, as a double: 1500 ms gives 1.5.
double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Binding with sin_port left at zero makes the kernel choose an unused loopback port, and
// getsockname reads that choice back before the socket is closed.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zero-initialised, so sin_port is 0 when bind runs.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Resident memory in KiB, read from the VmRSS line of /proc/<pid>/status, or -1 if no such line is
// read.
long RssKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // std::stol skips the spaces after "VmRSS:" and stops at " kB", so "VmRSS:   12345 kB" gives
    // 12345.
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

// User plus system CPU time of the process, converted from clock ticks to seconds with
// _SC_CLK_TCK.
double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name between parentheses may hold spaces or ')', so fields are split only after
  // the last ')'. close + 2 skips the ')' and the space that follows it.
  const size_t close = text.rfind(')');
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    fields.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  // utime and stime are fields 14 and 15 of the line, 12 and 13 after the name.
  return static_cast<double>(std::stoull(fields.at(11)) + std::stoull(fields.at(12))) /
         static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One simulated station: its socket, the number the manager gave it in an identify command, a
// framer that joins messages split across recv calls, and the time of its last disable, which
// stays zero until one arrives.
struct Sim {
  int fd = -1;
  uint16_t station = 0;
  kvt::MessageFramer framer;
  // Written by the poll thread and read by LastDisable on the main thread, so both sides take
  // lock_.
  Clock::time_point disabled_at{};
};

class Stations {
 public:
  // All connections and announcements happen on the constructing thread before the poll thread
  // starts. A single failed connect ends the whole process.
  Stations(uint16_t port, int count) : sims_(static_cast<size_t>(count)) {
    for (int i = 0; i < count; ++i) {
      Sim& s = sims_[static_cast<size_t>(i)];
      s.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(s.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::fprintf(stderr, "station %d cannot connect: %s\n", i, std::strerror(errno));
        std::exit(1);
      }
      // 16 bytes is room enough: the largest name allowed by the 20000 limit is "LAB19999", which
      // takes 9 bytes with the terminator.
      char name[16];
      std::snprintf(name, sizeof name, "LAB%04d", i);
      names_.push_back(name);
      Write(s, kvt::BuildClientInfo(name, {kProtected, kProtected}));
    }
    thread_ = std::thread([this] { Run(); });
  }
  // Run sees stop_ within one 100 ms poll timeout. The sockets are closed only after join, so the
  // thread never polls a closed descriptor.
  ~Stations() {
    stop_ = true;
    thread_.join();
    for (Sim& s : sims_) ::close(s.fd);
  }
  const std::vector<std::string>& names() const { return names_; }
  int identified() const { return identified_; }
  int disabled() const { return disabled_; }
  int keepalives() const { return keepalives_; }
  // Latest disabled_at over all stations. Stations without a disable keep the zero time_point and
  // so never raise the maximum.
  Clock::time_point LastDisable() {
    std::lock_guard<std::mutex> hold(lock_);
    Clock::time_point last{};
    for (const Sim& s : sims_) last = std::max(last, s.disabled_at);
    return last;
  }

 private:
  // A short or failed send is reported but not retried. MSG_NOSIGNAL keeps a closed peer from
  // raising SIGPIPE.
  static void Write(Sim& s, const std::vector<uint8_t>& m) {
    if (::send(s.fd, m.data(), m.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(m.size())) {
      std::fprintf(stderr, "a station could not write\n");
    }
  }
  // fds is built in the same order as sims_, so fds[i] belongs to sims_[i].
  void Run() {
    std::vector<pollfd> fds;
    for (const Sim& s : sims_) fds.push_back({s.fd, POLLIN, 0});
    uint8_t chunk[4096];
    while (!stop_) {
      if (::poll(fds.data(), fds.size(), 100) <= 0) continue;
      for (size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Sim& s = sims_[i];
        // MSG_DONTWAIT keeps the single thread from blocking on a socket with nothing to read. A
        // closed peer (0) or an error skips the station for this round.
        const ssize_t n = ::recv(s.fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n <= 0) continue;
        s.framer.Append(chunk, static_cast<size_t>(n));
        // One recv may carry several messages or only part of one, so every complete message is
        // taken and handled before the next poll.
        std::vector<uint8_t> m;
        while (s.framer.Take(&m) == kvt::MessageFramer::Next::kMessage) Handle(s, m);
      }
    }
  }
  // Answers as the service would. Identify stores the assigned number. A keep-alive request gets a
  // keep-alive with both values kProtected. A disable is timestamped and answered with a state
  // reply of kNotProtected. Other kinds are ignored.
  void Handle(Sim& s, const std::vector<uint8_t>& m) {
    const kvt::ManagerCommand c = kvt::ParseManagerCommand(m.data(), m.size());
    using K = kvt::ManagerCommand::Kind;
    if (c.kind == K::kIdentify) {
      s.station = c.station;
      ++identified_;
    } else if (c.kind == K::kKeepAliveRequest) {
      ++keepalives_;
      Write(s, kvt::BuildKeepAlive(s.station, {kProtected, kProtected}));
    } else if (c.kind == K::kDisable) {
      {
        std::lock_guard<std::mutex> hold(lock_);
        // The timestamp is taken before the reply is written, so it marks when the disable reached
        // the station.
        s.disabled_at = Clock::now();
      }
      ++disabled_;
      Write(s, kvt::BuildStateReply(s.station, kNotProtected));
    }
  }

  std::vector<Sim> sims_;
  std::vector<std::string> names_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> identified_{0};
  std::atomic<int> disabled_{0};
  std::atomic<int> keepalives_{0};
  std::mutex lock_;
};

// The event stream as a page reads it: counts the stations whose record arrived with the next
// start unprotected, and when the last one did.
class EventStream {
 public:
  // The GET runs on its own thread for as long as the object lives. Incoming chunks are appended
  // to buffer_ and cut into server-sent-event frames at each blank line.
  explicit EventStream(uint16_t http) : client_("127.0.0.1", http) {
    client_.set_read_timeout(120);
    thread_ = std::thread([this] {
      client_.Get("/api/events", [this](const char* data, size_t n) {
        buffer_.append(data, n);
        size_t end;
        while ((end = buffer_.find("\n\n")) != std::string::npos) {
          // A frame may span several chunks, and one chunk may hold several frames. Whatever
          // follows the last "\n\n" stays in buffer_ for the next chunk.
          Frame(buffer_.substr(0, end));
          buffer_.erase(0, end + 2);
        }
        // Returning false from the receiver ends the GET, which lets the thread finish once the
        // destructor sets stop_.
        return !stop_;
      });
    });
  }
  ~EventStream() {
    stop_ = true;
    // stop() ends the open request, so join does not wait for a read that is blocked on the next
    // event.
    client_.stop();
    thread_.join();
  }
  size_t unprotected() {
    std::lock_guard<std::mutex> hold(lock_);
    return unprotected_.size();
  }
  Clock::time_point last() {
    std::lock_guard<std::mutex> hold(lock_);
    return last_;
  }
  long frames() const { return frames_; }

 private:
  // Each name is inserted once, and last_ moves only on a new name. Later records for the same
  // station therefore do not push the time later.
  void Frame(const std::string& frame) {
    ++frames_;
    if (frame.rfind("event: station\n", 0) != 0) return;
    // Parsed without exceptions, so malformed data comes back as a discarded value and is skipped.
    // A missing next_boot defaults to 0 and is skipped too.
    const auto j = nlohmann::json::parse(frame.substr(frame.find("data: ") + 6), nullptr, false);
    if (j.is_discarded() || j.value("next_boot", 0) != kNotProtected) return;
    std::lock_guard<std::mutex> hold(lock_);
    if (unprotected_.insert(j.value("name", "")).second) last_ = Clock::now();
  }

  httplib::Client client_;
  std::thread thread_;
  std::string buffer_;
  std::atomic<bool> stop_{false};
  std::atomic<long> frames_{0};
  std::mutex lock_;
  std::set<std::string> unprotected_;
  Clock::time_point last_{};
};

// Checks done every 10 ms and returns false once more than `seconds` have passed. Its answer can
// lag the condition by up to 10 ms.
template <typename F>
bool WaitFor(F done, double seconds) {
  const auto start = Clock::now();
  while (!done()) {
    if (Since(start) > seconds) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string korvane;
  int count = 1000;
  int keepalive = 5;
  int idle = 20;
  // Options are read in flag/value pairs. Unknown flags are skipped together with their value, and
  // a final flag that has no value is ignored.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--korvane") korvane = argv[i + 1];
    else if (a == "--stations") count = std::stoi(argv[i + 1]);
    else if (a == "--keepalive") keepalive = std::stoi(argv[i + 1]);
    else if (a == "--idle") idle = std::stoi(argv[i + 1]);
  }
  if (korvane.empty() || count < 1 || count > 20000 || keepalive < 1 || idle < 1) {
    std::fprintf(stderr,
                 "usage: console_scale_bench --korvane PATH [--stations N] [--keepalive S] "
                 "[--idle S]\n");
    return 2;
  }
  // Each station holds a socket in this process, so the soft open-file limit is raised to the hard
  // one. The extra 64 leave room for the HTTP clients and other descriptors: 1000 stations need a
  // limit of 1064.
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (files.rlim_cur < static_cast<rlim_t>(count) + 64) {
    std::fprintf(stderr, "this needs %d open files; the limit is %lu\n", count + 64,
                 static_cast<unsigned long>(files.rlim_cur));
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);
  const uint16_t port = FreePort();
  const uint16_t http = FreePort();
  // The pid in the name keeps concurrent runs from sharing a control socket.
  const std::string control = "/tmp/korvane-console-bench-" + std::to_string(::getpid()) +
                              ".sock";
  const pid_t child = ::fork();
  if (child == 0) {
    // The manager's stdout goes to /dev/null so it does not mix with the printed results, while
    // its stderr still shows.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    const std::string listen = "127.0.0.1:" + std::to_string(port);
    const std::string web = "127.0.0.1:" + std::to_string(http);
    const std::string ka = std::to_string(keepalive);
    ::execl(korvane.c_str(), korvane.c_str(), "manager", "serve", "--listen", listen.c_str(),
            "--http", web.c_str(), "--keepalive", ka.c_str(), "--control", control.c_str(),
            "--timeout", "60", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit avoids flushing stdio buffers copied from the parent.
    _exit(127);
  }
  httplib::Client api("127.0.0.1", http);
  api.set_read_timeout(120);
  // Any HTTP reply counts as the console being up, whatever its status.
  if (!WaitFor([&] { return static_cast<bool>(api.Get("/api/stations")); }, 15)) {
    std::fprintf(stderr, "the console did not answer\n");
    ::kill(child, SIGTERM);
    return 1;
  }
  int code = 0;
  {
    // Opened before any station connects, as a page would be. It is scoped to this block so it
    // closes before the manager is killed.
    EventStream events(http);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const long rss_empty = RssKiB(child);
    auto t = Clock::now();
    const double cpu_start = CpuSeconds(child);
    // connect_s covers connecting and announcing every station plus the wait for each identify.
    Stations stations(port, count);
    // On a timeout the run still goes on and reports, but the program exits with 1.
    if (!WaitFor([&] { return stations.identified() == count; }, 60)) {
      std::fprintf(stderr, "only %d of %d stations were identified\n", stations.identified(),
                   count);
      code = 1;
    }
    const double connect_s = Since(t);
    const double connect_cpu = CpuSeconds(child) - cpu_start;
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long rss_full = RssKiB(child);

    // keepalives_ counts requests answered, not rounds. If each station is asked every 5 s, 20 s
    // of idle gives about 4 per station, about 4000 for 1000 stations.
    const int ka_before = stations.keepalives();
    const double cpu_before = CpuSeconds(child);
    std::this_thread::sleep_for(std::chrono::seconds(idle));
    const double cpu_idle = CpuSeconds(child) - cpu_before;
    const int ka_rounds = stations.keepalives() - ka_before;

    t = Clock::now();
    const auto listing = api.Get("/api/stations");
    const double list_s = Since(t);

    nlohmann::json body = {{"stations", stations.names()}, {"password", kPassword}};
    t = Clock::now();
    const auto reply = api.Post("/api/actions/disable", body.dump(), "application/json");
    const double reply_s = Since(t);
    // Waits up to 60 s for every station's record. The result is not checked, because the counts
    // are compared below.
    WaitFor([&] { return events.unprotected() == static_cast<size_t>(count); }, 60);
    const double reach_s =
        std::chrono::duration<double>(stations.LastDisable() - t).count();
    const double shown_s = std::chrono::duration<double>(events.last() - t).count();
    size_t ok = 0;
    // ok counts the results entries whose "ok" is true. A missing or non-200 reply leaves ok at 0.
    if (!reply || reply->status != 200) {
      // The temporary string lives until the end of the whole fprintf call, so its c_str() stays
      // valid while it is printed.
      std::fprintf(stderr, "POST /api/actions/disable: %s\n",
                   reply ? (std::to_string(reply->status) + " " + reply->body).c_str()
                         : "no reply");
    } else {
      const nlohmann::json answer = nlohmann::json::parse(reply->body, nullptr, false);
      if (answer.is_object() && answer.contains("results")) {
        for (const auto& r : answer["results"]) ok += r.value("ok", false) ? 1 : 0;
      }
    }

    std::printf("stations                       %d (connected and identified in %.2f s, "
                "manager CPU %.2f s)\n",
                count, connect_s, connect_cpu);
    std::printf("manager memory                 %.1f MiB empty, %.1f MiB with %d stations\n",
                static_cast<double>(rss_empty) / 1024.0, static_cast<double>(rss_full) / 1024.0,
                count);
    // 20 MiB more with 1000 stations gives 20480 / 1000 = 20.5 KiB per station.
    std::printf("memory per station             %.1f KiB\n",
                static_cast<double>(rss_full - rss_empty) / count);
    // 0.2 s of CPU over 20 s of idle prints 1.00 % of one core.
    std::printf("CPU at idle                    %.2f %% of one core over %d s (keep-alive every "
                "%d s: %d answered)\n",
                100.0 * cpu_idle / idle, idle, keepalive, ka_rounds);
    std::printf("CPU per keep-alive             %.1f us\n",
                ka_rounds > 0 ? 1e6 * cpu_idle / ka_rounds : 0.0);
    std::printf("GET /api/stations              %.1f ms, %zu bytes\n", list_s * 1000,
                listing ? listing->body.size() : 0);
    std::printf("disable to all: on every wire  %.3f s\n", reach_s);
    std::printf("disable to all: HTTP reply     %.3f s (%zu of %d took it)\n", reply_s, ok,
                count);
    std::printf("disable to all: all shown      %.3f s (%zu records on the event stream)\n",
                shown_s, events.unprotected());
    // The run succeeds only if the reply says every station took the disable and every name showed
    // up on the event stream.
    if (ok != static_cast<size_t>(count) || events.unprotected() != static_cast<size_t>(count)) {
      code = 1;
    }
  }
  ::kill(child, SIGTERM);
  // waitpid reaps the manager after SIGTERM, and its exit status is not used.
  int status = 0;
  ::waitpid(child, &status, 0);
  return code;
}

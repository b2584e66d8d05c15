// fake_uci: a UCI engine for tests that plays no chess. It speaks the
// protocol and, for every "go", writes what a script says for the position
// set last, so tests can make an engine do on demand what real ones do only
// by accident: hang, exit mid-search, answer "(none)", write bytes that are
// not UTF-8, flood "info" lines, never answer "isready", or answer it
// before the "bestmove" of a stopped search, stop reading its input, die
// on an option, or ignore "quit".
//
// Usage: fake_uci [SCRIPT]. Without an argument the script is the file named
// by the environment variable FAKE_UCI_SCRIPT; with neither, every search
// just answers "bestmove 0000". (Engines are started without arguments, so
// tests usually start a two-line shell script that execs fake_uci SCRIPT.)
//
// The script: one directive per line; blank lines and lines starting with
// "#" are ignored. TEXT may hold the escapes \xHH (any byte), \r, \t and \\.
//
// Directives for the whole run (anywhere in the script):
//   log PATH          append every byte read from standard input to PATH
//   pidfile PATH      write the process id to PATH at start
//   status PATH       copy /proc/self/status to PATH at start, before the
//                     fake sets any signal of its own (what it inherited)
//   readyok never     never answer "isready"
//   readyok skip N    leave the first N "isready" unanswered
//   readyok until_stop  answer "isready" until a "stop" was read, then never
//   freeze_after N    the search after the first N freezes (as the action)
//   term ignore       ignore SIGTERM (only SIGKILL ends it)
//   term log          on SIGTERM append "SIGTERM" to the log, then end
//   quit ignore       ignore "quit" and the end of its input: run on until
//                     a signal ends it (an engine too busy to listen)
//   exit_on TEXT      end the process at once on reading the line TEXT
//   exit_on_go_after TEXT  end the process at the first "go" after the line
//                     TEXT was read (an option that fails only on use)
//   stop_delay MS     a stopped search answers MS milliseconds after "stop"
//                     (meanwhile "isready" is answered at once)
//   startup TEXT      write the line TEXT when started (repeatable)
//   option TEXT       declare an option: answer "uci" with the line
//                     "option TEXT" before "uciok" (repeatable, in order)
//   mute              answer nothing at all, "uci" and "isready" included
//   chatter TEXT      write the line TEXT over and over for the whole run,
//                     beside everything else (an engine that floods)
//
// Sections: "fen FEN" starts the section for the position whose FEN (the
// text after "position fen ", before any " moves") is exactly FEN; "fen *"
// serves every position without a section of its own. A "go" runs the
// section's actions in order:
//   info TEXT         write "info TEXT"
//   line TEXT         write TEXT as a line
//   flood N TEXT      write "info TEXT" N times; "{i}" in TEXT counts 1..N
//   flood_for MS TEXT write "info TEXT" as fast as the pipe takes it for MS
//                     milliseconds; "{i}" in TEXT counts 1, 2, ...
//   sleep MS          stop everything (reading included) for MS milliseconds
//   exit CODE         end the process at once
//   freeze            never read or write anything again (the process stays)
//   hang              the search never ends; "stop" is ignored
//   repeat MS TEXT    write "info TEXT" every MS milliseconds from now on,
//                     whatever the engine is told (a search talking on)
//   delay MS          a finite search answers MS milliseconds after "go"
//   bestmove TEXT     the answer is "bestmove TEXT" (default "bestmove 0000")
//   answer TEXT       the answer is the line TEXT, exactly
// A finite search ("go movetime", "go depth", ...) answers after its actions
// (and any delay); "go infinite" answers on "stop". "stop" also ends a
// finite search that is still delaying. Like real engines, a stopped search
// repeats its last "info" line before its answer, and a "go" that arrives
// while a stopped search has not answered yet first lets it answer. Every
// other command ("uci" gets "id name fake_uci", the declared options and
// "uciok", "quit" ends the run unless ignored) is only logged. Output that cannot be written (our reader is gone)
// is dropped; the fake runs on until its input closes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Action {
  std::string verb;
  std::string arg;
};

struct Script {
  std::string log_path;
  std::string pid_path;
  std::string status_path;
  bool readyok_never = false;
  bool readyok_until_stop = false;
  long readyok_skip = 0;
  long freeze_after = -1;
  bool term_ignore = false;
  bool term_log = false;
  bool quit_ignore = false;
  std::vector<std::string> exit_on;
  std::vector<std::string> exit_on_go_after;
  long stop_delay_ms = 0;
  std::vector<std::string> startup;
  std::vector<std::string> options;
  bool mute = false;
  std::optional<std::string> chatter;
  std::map<std::string, std::vector<Action>> sections;
};

std::string unescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 >= s.size()) {
      out += s[i];
      continue;
    }
    const char c = s[++i];
    if (c == 'x' && i + 2 < s.size()) {
      out += static_cast<char>(std::strtol(s.substr(i + 1, 2).c_str(), nullptr, 16));
      i += 2;
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else {
      out += c;
    }
  }
  return out;
}

Script read_script(const char* path) {
  Script script;
  if (!path) return script;
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "fake_uci: cannot read %s\n", path);
    std::exit(2);
  }
  std::string line;
  std::vector<Action>* section = nullptr;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string arg = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "log") script.log_path = arg;
    else if (verb == "pidfile") script.pid_path = arg;
    else if (verb == "status") script.status_path = arg;
    else if (verb == "readyok" && arg == "never") script.readyok_never = true;
    else if (verb == "readyok" && arg.starts_with("skip ")) script.readyok_skip = std::stol(arg.substr(5));
    else if (verb == "readyok" && arg == "until_stop") script.readyok_until_stop = true;
    else if (verb == "freeze_after") script.freeze_after = std::stol(arg);
    else if (verb == "term" && arg == "ignore") script.term_ignore = true;
    else if (verb == "term" && arg == "log") script.term_log = true;
    else if (verb == "quit" && arg == "ignore") script.quit_ignore = true;
    else if (verb == "exit_on") script.exit_on.push_back(arg);
    else if (verb == "exit_on_go_after") script.exit_on_go_after.push_back(arg);
    else if (verb == "stop_delay") script.stop_delay_ms = std::stol(arg);
    else if (verb == "startup") script.startup.push_back(unescape(arg));
    else if (verb == "option") script.options.push_back("option " + unescape(arg));
    else if (verb == "mute") script.mute = true;
    else if (verb == "chatter") script.chatter = unescape(arg);
    else if (verb == "fen") section = &script.sections[arg];
    else if (section) section->push_back({verb, arg});
    else {
      std::fprintf(stderr, "fake_uci: action outside a section: %s\n", line.c_str());
      std::exit(2);
    }
  }
  return script;
}

// The log's descriptor for the SIGTERM handler, which may only write.
int term_log_fd = -1;

void log_term(int) {
  [[maybe_unused]] const ssize_t n = ::write(term_log_fd, "SIGTERM\n", 8);
  ::_exit(143);
}

// False when the line could not be written (our reader is gone).
bool write_line(const std::string& text) {
  std::string bytes = text + "\n";
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

class Fake {
 public:
  explicit Fake(Script script) : script_(std::move(script)) {
    if (!script_.log_path.empty()) log_ = std::fopen(script_.log_path.c_str(), "ab");
  }

  int run() {
    if (script_.term_ignore) ::signal(SIGTERM, SIG_IGN);
    if (script_.term_log && log_) {
      term_log_fd = ::fileno(log_);
      ::signal(SIGTERM, log_term);
    }
    if (!script_.pid_path.empty()) {
      if (std::FILE* f = std::fopen(script_.pid_path.c_str(), "w")) {
        std::fprintf(f, "%d", static_cast<int>(::getpid()));
        std::fclose(f);
      }
    }
    for (const auto& line : script_.startup) write_line(line);
    if (script_.chatter) {
      // Lines shorter than a pipe's atomic write never mix with the others.
      std::thread([line = *script_.chatter] {
        while (write_line(line)) {
        }
      }).detach();
    }
    std::string pending;
    for (;;) {
      int wait_ms = -1;
      if (due_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due_ - Clock::now()).count();
        wait_ms = left > 0 ? static_cast<int>(left) : 0;
      }
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int ready = ::poll(&p, 1, wait_ms);
      if (due_ && Clock::now() >= *due_) answer();
      if (ready <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0 && script_.quit_ignore) freeze();
      if (n <= 0) return 0;  // our input closed
      if (log_) {
        std::fwrite(buf, 1, static_cast<std::size_t>(n), log_);
        std::fflush(log_);
      }
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
        std::string command = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (!command.empty() && command.back() == '\r') command.pop_back();
        if (!handle(command)) return 0;
      }
    }
  }

 private:
  bool handle(const std::string& command) {
    if (command == "quit") return script_.quit_ignore;
    for (const auto& line : script_.exit_on)
      if (command == line) std::exit(1);
    for (const auto& line : script_.exit_on_go_after)
      if (command == line) doomed_ = true;
    if (script_.mute) return true;
    if (command == "uci") {
      write_line("id name fake_uci");
      for (const auto& line : script_.options) write_line(line);
      write_line("uciok");
    } else if (command == "isready") {
      if (script_.readyok_never || (script_.readyok_until_stop && stop_seen_)) return true;
      if (script_.readyok_skip > 0) {
        --script_.readyok_skip;
        return true;
      }
      write_line("readyok");
    } else if (command.starts_with("position fen ")) {
      fen_ = command.substr(13);
      if (auto moves = fen_.find(" moves"); moves != std::string::npos) fen_.resize(moves);
    } else if (command.starts_with("go")) {
      go(command.find("infinite") != std::string::npos);
    } else if (command == "stop") {
      stop_seen_ = true;
      if (searching_ && !hung_ && !stopped_) {
        stopped_ = true;
        due_ = Clock::now() + std::chrono::milliseconds(script_.stop_delay_ms);
      }
    } else if (command == "quit") {
      return false;
    }
    return true;
  }

  void go(bool infinite) {
    if (doomed_) std::exit(1);
    if (script_.freeze_after >= 0 && searches_++ >= script_.freeze_after) freeze();
    if (searching_ && stopped_) answer();  // the stopped search ends first
    searching_ = true;
    stopped_ = false;
    hung_ = false;
    last_info_.clear();
    answer_ = "bestmove 0000";
    due_.reset();
    long delay_ms = 0;
    auto section = script_.sections.find(fen_);
    if (section == script_.sections.end()) section = script_.sections.find("*");
    if (section != script_.sections.end()) {
      for (const Action& a : section->second) {
        if (a.verb == "info") write_line(last_info_ = "info " + unescape(a.arg));
        else if (a.verb == "line") write_line(unescape(a.arg));
        else if (a.verb == "flood") flood(a.arg);
        else if (a.verb == "flood_for") flood_for(a.arg);
        else if (a.verb == "sleep") std::this_thread::sleep_for(std::chrono::milliseconds(std::stol(a.arg)));
        else if (a.verb == "exit") std::exit(std::atoi(a.arg.c_str()));
        else if (a.verb == "freeze") freeze();
        else if (a.verb == "hang") hung_ = true;
        else if (a.verb == "repeat") repeat(a.arg);
        else if (a.verb == "delay") delay_ms = std::stol(a.arg);
        else if (a.verb == "bestmove") answer_ = "bestmove " + unescape(a.arg);
        else if (a.verb == "answer") answer_ = unescape(a.arg);
      }
    }
    if (!infinite && !hung_) due_ = Clock::now() + std::chrono::milliseconds(delay_ms);
  }

  void flood(const std::string& arg) {
    const std::size_t space = arg.find(' ');
    const long n = std::stol(arg.substr(0, space));
    const std::string text = unescape(space == std::string::npos ? "" : arg.substr(space + 1));
    std::string block;
    for (long i = 1; i <= n; ++i) {
      std::string line = "info " + text;
      for (std::size_t at; (at = line.find("{i}")) != std::string::npos;) line.replace(at, 3, std::to_string(i));
      block += line + "\n";
      if (i == n) last_info_ = line;
      if (block.size() > 65536 || i == n) {
        block.pop_back();
        write_line(block);
        block.clear();
      }
    }
  }

  void repeat(const std::string& arg) {
    const std::size_t space = arg.find(' ');
    const long ms = std::stol(arg.substr(0, space));
    const std::string line = "info " + unescape(space == std::string::npos ? "" : arg.substr(space + 1));
    std::thread([ms, line] {
      while (write_line(line)) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }).detach();
  }

  void flood_for(const std::string& arg) {
    const std::size_t space = arg.find(' ');
    const auto end = Clock::now() + std::chrono::milliseconds(std::stol(arg.substr(0, space)));
    const std::string text = unescape(space == std::string::npos ? "" : arg.substr(space + 1));
    std::string block;
    for (long i = 1; Clock::now() < end; ++i) {
      std::string line = "info " + text;
      for (std::size_t at; (at = line.find("{i}")) != std::string::npos;) line.replace(at, 3, std::to_string(i));
      block += line + "\n";
      last_info_ = std::move(line);
      if (block.size() > 16384) {
        block.pop_back();
        if (!write_line(block)) return;
        block.clear();
      }
    }
    if (!block.empty()) {
      block.pop_back();
      write_line(block);
    }
  }

  [[noreturn]] void freeze() {
    for (;;) ::pause();
  }

  void answer() {
    due_.reset();
    if (!searching_ || hung_) return;
    searching_ = false;
    if (stopped_ && !last_info_.empty()) write_line(last_info_);
    write_line(answer_);
  }

  Script script_;
  std::FILE* log_ = nullptr;
  std::string fen_;
  bool searching_ = false;
  bool hung_ = false;
  bool stopped_ = false;
  bool stop_seen_ = false;
  bool doomed_ = false;
  long searches_ = 0;
  std::string last_info_;
  std::string answer_;
  std::optional<Clock::time_point> due_;
};

}  // namespace

// Copies what the process inherited, before anything here changes it.
void copy_status(const std::string& path) {
  std::ifstream in("/proc/self/status");
  std::ofstream out(path + ".tmp");
  out << in.rdbuf();
  out.close();
  std::rename((path + ".tmp").c_str(), path.c_str());
}

int main(int argc, char** argv) {
  const char* path = argc > 1 ? argv[1] : std::getenv("FAKE_UCI_SCRIPT");
  Script script = read_script(path);
  if (!script.status_path.empty()) copy_status(script.status_path);
  ::signal(SIGPIPE, SIG_IGN);
  return Fake(std::move(script)).run();
}

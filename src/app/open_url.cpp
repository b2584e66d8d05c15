// The command open_url: hands a web address to the desktop's URL handler,
// xdg-open, found through PATH. The text comes from the page, so only an
// absolute http or https address is passed on: anything else could make
// the handler open a local file or program, and a text starting with "-"
// would be read as one of its options. The child is started without a
// shell, with the signal state of a fresh program (nothing blocked, every
// disposition the default: the program ignores SIGPIPE), and reaped by a
// small thread, so no zombie is left behind.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "app/args.h"
#include "app/commands.h"

extern char** environ;

namespace app {

// True for "http://" or "https://" (scheme in any letter case) followed by
// a host, with no white space or control character anywhere.
bool is_web_address(std::string_view url) {
  auto lower_starts = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
      char c = url[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != prefix[i]) return false;
    }
    return true;
  };
  std::size_t rest;
  if (lower_starts("http://")) rest = 7;
  else if (lower_starts("https://")) rest = 8;
  else return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return false;
  // A host must follow: not empty, not starting with a path, query or fragment.
  return rest < url.size() && url[rest] != '/' && url[rest] != '?' && url[rest] != '#';
}

namespace commands {

void open_url(App&, CommandCall& call) {
  const Args args("open_url", call.args);
  auto url = args.text("url");
  if (!url) return call.resolver.fail(std::move(url).error());
  if (!is_web_address(*url)) return call.resolver.fail("alleen http- en https-adressen kunnen geopend worden");

  std::string program = "xdg-open";
  char* argv[] = {program.data(), url->data(), nullptr};
  // Whatever the calling thread blocks and the program ignores is not the
  // handler's (nor that of the browser it starts).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  ::posix_spawnattr_setsigmask(&attributes, &none);
  ::posix_spawnattr_setsigdefault(&attributes, &all);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, &attributes, argv, environ);
  ::posix_spawnattr_destroy(&attributes);
  if (rc != 0) return call.resolver.fail(std::error_code(rc, std::generic_category()).message());
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  call.resolver.reply("null");
}

}  // namespace commands

}  // namespace app

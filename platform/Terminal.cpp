/*
 * Reads one line of a secret from standard input. When standard input is a terminal, the prompt
 * goes to stderr and a scoped guard turns echo off for the read, then restores the saved settings.
 */
#include "platform/Terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>

namespace platform {
namespace {

// Echo off while it lives, back as it was afterwards.
class EchoOff {
 public:
  EchoOff() {
    // If the settings cannot be read, nothing is changed and active_ stays false, so the
    // destructor restores nothing.
    if (::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    // TCSAFLUSH also drops typed input that has not been read yet, so only what is typed after the
    // prompt counts.
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~EchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  termios saved_{};
  bool active_ = false;
};

}  // namespace

bool StandardInputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

std::optional<std::string> ReadSecretLine(const char* prompt) {
  const bool terminal = StandardInputIsTerminal();
  if (terminal) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
  }
  std::string line;
  bool any = false;
  {
    // The guard ends before the newline below is written, so echo is back on by then.
    std::optional<EchoOff> quiet;
    if (terminal) quiet.emplace();
    for (int c; (c = std::getchar()) != EOF;) {
      // A lone Enter still counts as input, so an empty line returns "" and not nullopt.
      any = true;
      if (c == '\n') break;
      line += static_cast<char>(c);
    }
  }
  // The newline is written here because the user's Enter was not echoed.
  if (terminal) std::fputs("\n", stderr);
  if (!any) return std::nullopt;
  // Input with CR LF line ends would otherwise keep the CR in the secret.
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace platform

#include <gtest/gtest.h>

#include <cerrno>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "common/printer.hpp"
#include "common/terminal.hpp"

using namespace vellumgrid::common;

namespace {

// Reads from the terminal's master side until `want` shows up or the child is gone.
std::string read_until(int master, const std::string& want, std::string& all) {
  char buf[512];
  while (all.find(want) == std::string::npos) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;  // EIO once the child has closed its side
    all.append(buf, static_cast<std::size_t>(n));
  }
  return all;
}

TEST(Terminal, SecretIsNotEchoedOnARealTerminal) {
  int master = -1;
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The terminal is this process's standard input and output.
    const auto secret = input_secret("Key: ");
    termios t{};
    ::tcgetattr(STDIN_FILENO, &t);
    print_line("got=[" + secret.value_or("<eof>") + "]");
    print_line(std::string("echo=") + ((t.c_lflag & ECHO) ? "on" : "off"));
    const auto plain = input_line("Name: ");
    print_line("name=[" + plain.value_or("<eof>") + "]");
    ::_exit(0);
  }
  std::string out;
  read_until(master, "Key: ", out);
  ASSERT_NE(out.find("Key: "), std::string::npos) << out;
  ASSERT_EQ(::write(master, "s3cret-value\n", 13), 13);
  read_until(master, "Name: ", out);
  ASSERT_EQ(::write(master, "visible\n", 8), 8);
  read_until(master, "name=[", out);
  read_until(master, "]\r\n", out);
  int st = 0;
  ::waitpid(pid, &st, 0);
  ::close(master);

  EXPECT_NE(out.find("got=[s3cret-value]"), std::string::npos) << out;
  // Only the program's own line shows the secret: the terminal did not echo it.
  EXPECT_EQ(out.find("s3cret-value"), out.find("got=[s3cret-value]") + 5) << out;
  EXPECT_NE(out.find("echo=on"), std::string::npos) << out;  // settings restored
  EXPECT_NE(out.find("Name: visible"), std::string::npos) << out;  // ordinary input echoes
  EXPECT_NE(out.find("name=[visible]"), std::string::npos) << out;
}

}  // namespace

#pragma once

#ifndef _WIN32

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace varnok::testing {

// Runs `check` with the rights of an ordinary user and returns what it returned: root reads
// every folder, so a folder's lack of rights shows only to someone else. As root it runs in a
// child that has become `nobody`; as anyone else, here.
inline std::string without_root(const std::function<std::string()>& check) {
  if (::geteuid() != 0)
    return check();
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0)
    return "cannot make a pipe";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    constexpr uid_t kNobody = 65534;
    std::string result = "cannot become nobody";
    if (::setresgid(kNobody, kNobody, kNobody) == 0 && ::setresuid(kNobody, kNobody, kNobody) == 0)
      result = check();
    (void)!::write(pipe_ends[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string result;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;)
    result.append(buffer, static_cast<std::size_t>(got));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return result;
}

}  // namespace varnok::testing

#endif

#include "tests/harness.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "internal/util/paths.h"

namespace e2e {

namespace {

// Every end-to-end test process runs in a mount namespace of its own whose
// /run is the host's under a private writable layer: what zol-cli makes or
// removes there (run directories, and the leftovers of killed runs that "run"
// and "uninstall" sweep) never reaches the host's /run, which everything
// still reads as it is. Without the privilege there is nothing to protect:
// zol-cli then refuses those commands.
struct PrivateRun {
  // Runs only as root, and only once unshare and the recursive MS_PRIVATE remount both succeed;
  // otherwise /run is left as the host's. The private remount keeps the tmpfs and overlay below
  // from propagating back to the host.
  PrivateRun() {
    if (::geteuid() != 0 || ::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return;
    }
    // The O_PATH descriptor is taken before the tmpfs covers /run, so lowerdir can still reach the
    // host's directory through /proc/self/fd after "/run" itself names the tmpfs.
    int host_run = ::open("/run", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (host_run < 0) return;
    // The layer's own directories live on a tmpfs that the overlay then
    // covers, so nothing of them shows anywhere.
    const std::string layers =
        "lowerdir=/proc/self/fd/" + std::to_string(host_run) + ",upperdir=/run/.upper,workdir=/run/.work";
    // If the tmpfs cannot be mounted, nothing was changed and /run stays the host's without a
    // message.
    if (::mount("none", "/run", "tmpfs", 0, "mode=0755") == 0) {
      if (::mkdir("/run/.upper", 0755) != 0 || ::mkdir("/run/.work", 0755) != 0 ||
          ::mount("overlay", "/run", "overlay", 0, layers.c_str()) != 0) {
        // Detaching the tmpfs makes the host's /run show again, so a failed overlay leaves no
        // empty /run behind.
        std::fprintf(stderr, "harness: /run stays the host's: overlay: %s\n", std::strerror(errno));
        ::umount2("/run", MNT_DETACH);
      }
    }
    ::close(host_run);
  }
} private_run;

// The pointers point into v's strings, so they stay valid only while v lives unchanged. The
// closing nullptr ends the array as exec needs.
std::vector<char*> CStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

RunResult RunArgv(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                  const std::string& input, const std::string& cwd) {
  int in[2], out[2], err[2];
  // O_CLOEXEC keeps the child's copies of every pipe end from surviving exec; dup2 clears the flag
  // only on descriptors 0, 1 and 2.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  auto cargv = CStrings(argv);
  auto cenv = CStrings(env);
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Status 126 means the directory change failed and 127 means exec failed, so the caller can
    // tell these apart from the program's own exit codes.
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    if (argv[0].find('/') == std::string::npos) {
      // Resolve through the child's PATH like a shell would.
      for (const auto& e : env) {
        // execvpe searches the calling process's PATH, not the one in envp, so the child first
        // takes the PATH given in env.
        if (e.rfind("PATH=", 0) == 0) setenv("PATH", e.c_str() + 5, 1);
      }
      execvpe(cargv[0], cargv.data(), cenv.data());
    } else {
      execve(cargv[0], cargv.data(), cenv.data());
    }
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  close(err[1]);
  RunResult r;
  size_t written = 0;
  // With no input, the write end is closed at once so the child reads EOF. Setting the descriptor
  // to -1 makes poll skip that entry.
  if (input.empty()) {
    close(in[1]);
    in[1] = -1;
  }
  // Reading and writing in one poll loop means the child can fill an output pipe while input is
  // still being fed without either side blocking for good.
  struct pollfd fds[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
  int open_reads = 2;
  char buf[65536];
  // The loop ends once both outputs have reached EOF and the input has been fully written or
  // dropped. A poll error other than EINTR also ends it.
  while (open_reads > 0 || fds[2].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        // A read that returns 0 or fails closes that stream for good.
        if (n <= 0) {
          close(fds[i].fd);
          fds[i].fd = -1;
          --open_reads;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (fds[2].fd >= 0 && (fds[2].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = write(fds[2].fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      // A short write keeps the rest for the next round. A failed write drops the remaining input
      // and closes the pipe, which the child reads as EOF.
      if (n <= 0 || written == input.size()) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  int status = 0;
  struct rusage usage {};
  // wait4 is retried on EINTR. Its rusage covers the child and the descendants it waited for.
  while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  // User and system times are added. For example, 1 s 600000 µs of user time and 0 s 500000 µs of
  // system time give 1 + 1100000/1e6 = 2.1.
  r.cpu_seconds = static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                  static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  r.max_rss_kib = usage.ru_maxrss;
  // Death by signal is reported as a shell reports it; for example, SIGKILL (9) becomes 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

// Unlike Sandbox::Env, the script gets this process's whole environment.
RunResult Sh(const std::string& script) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  return RunArgv({"/bin/sh", "-c", script}, env);
}

std::string ShOut(const std::string& script) {
  RunResult r = Sh(script);
  // The check is non-fatal, so the output is returned even when the script failed.
  EXPECT_EQ(r.status, 0) << script << "\n" << r.err;
  return r.out;
}

// Nothing inside s is escaped.
std::string Q(const std::string& s) { return "'" + s + "'"; }

bool PathExists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

mode_t ModeOf(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode : 0;
}

bool IsDir(const std::string& path) { return S_ISDIR(ModeOf(path)); }

bool EnterOwnMountNamespace() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// For example, "a\n\nb" gives "a", "", "b"; "a\n" gives only "a"; "" gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

::testing::AssertionResult InOrder(const std::string& text, const std::vector<std::string>& parts) {
  // Each search starts where the last part was found, not after it. A part can therefore overlap
  // the one before it, and the same part listed twice matches the same occurrence.
  size_t at = 0;
  for (const std::string& part : parts) {
    const size_t found = text.find(part, at);
    if (found == std::string::npos) return ::testing::AssertionFailure() << part << "\n" << text;
    at = found;
  }
  return ::testing::AssertionSuccess();
}

std::string ZolBin() {
  const char* b = std::getenv("ZOL_BIN");
  // An empty ZOL_BIN counts as unset.
  if (b != nullptr && *b != '\0') return b;
  return std::string(ZOL_BINARY_DIR) + "/zol-cli";
}

Sandbox::Sandbox() {
  const char* base = std::getenv("ZOL_TEST_TMP");
  // mkdtemp replaces the XXXXXX in place and creates the directory. Only tmp and home are created
  // below it; the other members are just paths.
  std::string tmpl = std::string(base != nullptr && *base ? base : "/tmp") + "/zol-e2e-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
  root = tmpl;
  app_dir = root + "/apps";
  runtime_dir = root + "/runtimes";
  db_file = root + "/db/installed.json";
  log_dir = root + "/log";
  audit_dir = root + "/audit";
  metrics_path = root + "/metrics.prom";
  tmp = root + "/tmp";
  home = root + "/home";
  mkdir(tmp.c_str(), 0755);
  mkdir(home.c_str(), 0755);
}

// --one-file-system keeps rm from crossing into anything still mounted below root.
Sandbox::~Sandbox() {
  // The audit file may carry the append-only attribute; clear every such
  // attribute first or the tree cannot be removed.
  Sh("chattr -R -a -i '" + root + "' >/dev/null 2>&1; rm -rf --one-file-system '" + root + "'");
}

// Because the map is ordered, the entries come out sorted by name, and an extra entry replaces a
// default of the same name.
std::vector<std::string> Sandbox::Env(const std::map<std::string, std::string>& extra) const {
  std::map<std::string, std::string> m = {
      {"PATH", "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"DRAV_APP_DIR", app_dir},
      {"DRAV_RUNTIME_DIR", runtime_dir},
      {"DRAV_DB_FILE", db_file},
      {"DRAV_LOG_DIR", log_dir},
      {"DRAV_AUDIT_DIR", audit_dir},
      {"DRAV_METRICS_PATH", metrics_path},
      {"TMPDIR", tmp},
      {"HOME", home},
      {"USER", "root"},
  };
  for (const auto& [k, v] : extra) m[k] = v;
  std::vector<std::string> env;
  for (const auto& [k, v] : m) env.push_back(k + "=" + v);
  return env;
}

RunResult Sandbox::Zol(const std::vector<std::string>& args, const std::map<std::string, std::string>& extra,
                       const std::string& input) const {
  // The program runs in this process's current directory.
  std::vector<std::string> argv = {ZolBin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunArgv(argv, Env(extra), input);
}

RunResult ShWithStandIns(const Sandbox& sb, const std::string& body, const StandIns& opts) {
  const std::string s = sb.root + "/standin";
  // The outer set -e stops the script if any setup step or mount fails. set +e then leaves the
  // resulting status to the body. The body arrives through ZOL_STANDIN_BODY, so it needs no
  // quoting inside the single-quoted inner script, and it is unset before eval so the body's own
  // programs never see it.
  const std::string script =
      "set -e; export S=" + Q(s) + "; mkdir -p \"$S/home/user\" \"$S/run\"\n"
      "echo mine > \"$S/home/user/keep\"; touch \"$S/home/.standin\"\n"
      "echo STANDIN-SHADOW-7f3a > \"$S/shadow\"; echo STANDIN-SHADOW-7f3a > \"$S/gshadow\"\n"
      "echo 'nameserver 192.0.2.53' > \"$S/resolv.conf\"\n"
      // The stand-in /home hides a checkout there, so what the body runs
      // always comes from beside the stand-ins, wherever the build tree is:
      // a test then takes the same road on every machine.
      "cp \"$ZOL\" \"$S/zol-cli\"; export ZOL=\"$S/zol-cli\"\n"
      "cp \"$PROBE\" \"$S/probe\"; export PROBE=\"$S/probe\"\n"
      "mkdir -p \"$S/shims\"; cp \"$SHIMS\"/libzol_*_shim.so \"$S/shims/\"; export SHIMS=\"$S/shims\"\n"
      "exec unshare -m sh -c '\n"
      "set -e; [ -n \"$S\" ]\n"
      "mount --make-rprivate /\n"
      "mount --bind \"$S/home\" /home\n" +
      std::string(opts.run_on_tmpfs ? "mount -t tmpfs none /run\n" : "mount --bind \"$S/run\" /run\n") +
      "mount --bind \"$S/shadow\" /etc/shadow\n"
      "mount --bind \"$S/gshadow\" /etc/gshadow\n"
      "mount --bind \"$S/resolv.conf\" /etc/resolv.conf\n"
      "test -f /home/.standin\n"  // never the real /home
      "set +e\n"
      "b=$ZOL_STANDIN_BODY; unset ZOL_STANDIN_BODY; eval \"$b\"'";
  // ZOL, PROBE, SHIMS and ZOL_STANDIN_BODY are set after the caller's entries, so opts.env cannot
  // override them.
  std::map<std::string, std::string> env = opts.env;
  env["ZOL"] = ZolBin();
  env["PROBE"] = ZOL_PROBE;
  // Every libzol_*_shim.so in the directory of the EIO shim is copied.
  env["SHIMS"] = util::DirName(ZOL_EIO_SHIM);
  env["ZOL_STANDIN_BODY"] = body;
  return RunArgv({"/bin/sh", "-c", script}, sb.Env(env));
}

std::string StandInZolBin(const Sandbox& sb) { return sb.root + "/standin/zol-cli"; }

RunResult ZolWithStandIns(const Sandbox& sb, const std::vector<std::string>& args, const StandIns& opts) {
  // Nothing of the stand-ins' own reaches the program's environment.
  std::string body = "z=$ZOL; unset ZOL S PROBE SHIMS; exec \"$z\"";
  // A single quote would end Q's quoting early, since Q does not escape it.
  for (const std::string& a : args) {
    if (a.find('\'') != std::string::npos) throw std::invalid_argument("stand-in run argument with a quote: " + a);
    body += ' ';
    body += Q(a);
  }
  return ShWithStandIns(sb, body, opts);
}

int ForEachPlantPoint(const Sandbox& sb, const std::string& match, const std::function<std::string()>& prepare,
                      const std::function<RunResult(const std::map<std::string, std::string>& env)>& run,
                      const std::function<void(const std::string& where, const RunResult& r)>& check) {
  // The log is removed before each run. If no log exists afterwards, the shim reached no point in
  // that run, and its first line names the opened path.
  const std::string log = sb.Path("plant.log");
  int reached = 0;
  // At most 63 points are tried. The loop stops at the first index where neither "before" nor
  // "after" wrote a log.
  for (int at = 1; at < 64; ++at) {
    bool any = false;
    for (const char* when : {"before", "after"}) {
      ::unlink(log.c_str());
      const std::string from = prepare();
      RunResult r = run({{"LD_PRELOAD", ZOL_PLANT_SHIM},
                         {"ZOL_SHIM_PLANT_MATCH", match},
                         {"ZOL_SHIM_PLANT_AT", std::to_string(at)},
                         {"ZOL_SHIM_PLANT_WHEN", when},
                         {"ZOL_SHIM_PLANT_FROM", from},
                         {"ZOL_SHIM_PLANT_LOG", log},
                         {"ASAN_OPTIONS", "verify_asan_link_order=0"}});
      const std::vector<std::string> planted = Lines(PathExists(log) ? Slurp(log) : "");
      // A run that never reached its point is not passed to check and is not counted.
      if (planted.empty()) continue;
      any = true;
      ++reached;
      check(std::string(when) + " open #" + std::to_string(at) + " of " + planted[0], r);
    }
    if (!any) break;
  }
  return reached;
}

std::map<std::string, int> TracedOpens(const std::string& trace, const std::string& pattern) {
  std::map<std::string, int> opens;
  for (const std::string& line : Lines(trace)) {
    // "PID NAME(ARGS) = FD<PATH>", or "PID <... NAME resumed>...) = FD<PATH>"
    // for a call that another thread's interrupted; -y shows the path.
    size_t at = line.find_first_not_of("0123456789 ");
    if (at == std::string::npos) continue;
    if (line.compare(at, 5, "<... ") == 0) at += 5;
    // The name runs until "(" or a space, so a resumed line such as "<... openat resumed>" gives
    // "openat".
    const std::string name = line.substr(at, line.find_first_of("( ", at) - at);
    if (name != "open" && name != "openat" && name != "openat2") continue;
    const size_t result = line.rfind(" = ");
    if (result == std::string::npos) continue;
    const size_t fd_end = line.find_first_not_of("0123456789", result + 3);
    // Only a result that is all digits followed by "<path>" at the end of the line counts. A
    // failed call such as "= -1 ENOENT" is skipped because "-" is not a digit.
    if (fd_end == result + 3 || fd_end == std::string::npos || line[fd_end] != '<' || line.back() != '>') continue;
    const std::string path = line.substr(fd_end + 1, line.size() - fd_end - 2);
    const size_t slash = path.rfind('/');
    // Only the last component is matched; for example, "*.json" matches "/x/db/installed.json"
    // through "installed.json".
    if (::fnmatch(pattern.c_str(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1), 0) == 0) {
      ++opens[path];
    }
  }
  return opens;
}

}  // namespace e2e

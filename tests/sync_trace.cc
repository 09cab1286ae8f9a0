/*
 * Decides from an strace log whether a command's renames expose data that is not yet on disk.
 * SyncTraceArgv builds the strace command line, and RunSyncTraced runs it and hands the log to
 * CheckSyncTrace. ParseTrace splits the log into Calls, joining halves that another process's line
 * interrupted. A Model then takes every Call in trace order through Apply. Apply follows each
 * pid's working directory, the paths changed since their last sync (unsynced_) and the directories
 * a rename left waiting for a sync (pending_). Finish must come after the last Apply and before
 * Result, because it turns the obligations still pending into breaches.
 */
#include "tests/sync_trace.h"

#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <optional>
#include <string_view>

#include "internal/util/paths.h"

namespace e2e {

namespace {

// Every call that changes, syncs or names what the rules look at; a "?"
// lets strace pass over a call this architecture does not have.
constexpr const char* kTraced[] = {
    "open",     "openat",    "openat2", "creat",  "write",    "pwrite64",  "writev",    "pwritev",
    "pwritev2", "ftruncate", "truncate", "fallocate", "copy_file_range", "sendfile", "splice", "mkdir",
    "mkdirat",  "mknod",     "mknodat", "symlink", "symlinkat", "link",     "linkat",    "unlink",
    "unlinkat", "rmdir",     "rename",  "renameat", "renameat2", "fsync",   "fdatasync", "syncfs",
    "sync",     "chdir",     "fchdir",  "clone",  "clone3",   "fork",      "vfork"};

// True when path is dir itself or lies below it at a component boundary. Under("/a/bc", "/a/b") is
// false because the character after the prefix is 'c', not '/'. With dir "/", every longer path
// starting with "/" matches.
bool Under(const std::string& path, const std::string& dir) {
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         (dir == "/" || path[dir.size()] == '/'));
}

// strace's quoting undone: \\ \" \n \t \r \v \f, \xHH and octal.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A lone backslash at the very end of the text is kept as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    // Consumes the character after the backslash; the cases below decide what it stands for.
    const char c = s[++i];
    switch (c) {
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case 'v': out += '\v'; break;
      case 'f': out += '\f'; break;
      case 'x': {
        int v = 0, n = 0;
        // Takes at most two hex digits. With no digits at all, "\x" yields a zero byte.
        while (n < 2 && i + 1 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1]))) {
          const char h = s[++i];
          // OR-ing with 0x20 lowercases A-F, so both cases map to 10-15. For example, "4f" gives
          // 4*16+15 = 79.
          v = v * 16 + (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
          ++n;
        }
        out += static_cast<char>(v);
        break;
      }
      default:
        // Takes up to three octal digits: "\101" gives 1*64+0*8+1 = 65.
        if (c >= '0' && c <= '7') {
          int v = c - '0', n = 1;
          while (n < 3 && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '7') {
            v = v * 8 + (s[++i] - '0');
            ++n;
          }
          out += static_cast<char>(v);
        } else {
          // Any other escaped character stands for itself, including the backslash and the double
          // quote.
          out += c;
        }
    }
  }
  return out;
}

// A quoted string argument's text; nullopt for anything else (a NULL, say).
std::optional<std::string> StringArg(const std::string& token) {
  // Only a token that starts with a double quote is a string; a NULL or a number gives no path.
  if (token.size() < 2 || token[0] != '"') return std::nullopt;
  size_t end = 1;
  while (end < token.size() && token[end] != '"') end += token[end] == '\\' ? 2 : 1;
  return Unescape(std::string_view(token).substr(1, end - 1));
}

// The path strace shows after a descriptor ("3</a/b>", "AT_FDCWD</cwd>"), or
// "" when there is none, or the file is gone or is no file of a tree.
std::string FdPath(const std::string& token) {
  // Uses the first '<' and the last '>', so a path that contains '>' stays whole.
  const size_t open = token.find('<');
  const size_t close = token.rfind('>');
  if (open == std::string::npos || close == std::string::npos || close < open) return "";
  std::string path = Unescape(std::string_view(token).substr(open + 1, close - open - 1));
  // Rejects descriptors that are not absolute paths, such as pipes and sockets, and files strace
  // marks as removed.
  if (path.empty() || path[0] != '/' || util::HasSuffix(path, " (deleted)")) return "";
  if (Under(path, "/dev") || Under(path, "/proc") || Under(path, "/sys")) return "";
  return path;
}

// One traced call. line is the trace line that completed it, which is the "resumed" line when the
// call was split.
struct Call {
  int line = 0;
  long pid = 0;
  std::string name;
  std::vector<std::string> args;  // top-level arguments as printed
  std::string ret;                // what follows " = "
};

// The top-level arguments from just after "(" to the matching ")"; the
// position after it in *end.
bool SplitArgs(const std::string& s, size_t start, std::vector<std::string>* args, size_t* end) {
  // depth counts the brackets that are open. A comma or ')' ends an argument only at depth 0.
  int depth = 0;
  bool quoted = false, decorated = false;
  std::string cur;
  // Trims spaces from the argument. An argument that is empty or only spaces is dropped, so "()"
  // gives no arguments.
  auto push = [&] {
    const size_t b = cur.find_first_not_of(' ');
    if (b != std::string::npos) args->push_back(cur.substr(b, cur.find_last_not_of(' ') - b + 1));
    cur.clear();
  };
  for (size_t i = start; i < s.size(); ++i) {
    const char c = s[i];
    // Inside a quoted string, each escape is copied as a pair, so an escaped quote does not close
    // the string.
    if (quoted) {
      cur += c;
      if (c == '\\' && i + 1 < s.size()) {
        cur += s[++i];
      } else if (c == '"') {
        quoted = false;
      }
      continue;
    }
    // After a '<', everything up to '>' is copied verbatim. A path shown after a descriptor may
    // contain commas, brackets or quotes, and this keeps it one argument.
    if (decorated) {
      cur += c;
      decorated = c != '>';
      continue;
    }
    switch (c) {
      case '"': quoted = true; break;
      case '<': decorated = true; break;
      // Commas inside structs, arrays and nested parentheses do not split the argument. A ')' at
      // depth above 0 closes any of these brackets.
      case '(': case '[': case '{': ++depth; break;
      case ']': case '}': --depth; break;
      case ')':
        if (depth == 0) {
          push();
          *end = i + 1;
          return true;
        }
        --depth;
        break;
      // At depth 0 the comma ends the argument and is not copied into the next one.
      case ',':
        if (depth == 0) {
          push();
          continue;
        }
        break;
      default: break;
    }
    cur += c;
  }
  // The line ended before the matching ')'; ParseTrace drops such a call.
  return false;
}

// The calls of a trace, a call split by another process's put together again.
std::vector<Call> ParseTrace(const std::string& text) {
  std::vector<Call> calls;
  // Keyed by pid: the first half of a call that another process's line interrupted, waiting for
  // its "<... resumed>" line. A second unfinished call from the same pid replaces the first.
  std::map<long, std::string> unfinished;
  int line_no = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    // With -f, each line starts with the pid. A line without one gets pid 0.
    long pid = 0;
    size_t at = 0;
    while (at < line.size() && std::isdigit(static_cast<unsigned char>(line[at]))) pid = pid * 10 + (line[at++] - '0');
    while (at < line.size() && line[at] == ' ') ++at;
    std::string rest = line.substr(at);
    // Exit and signal lines are not calls.
    if (util::HasPrefix(rest, "+++") || util::HasPrefix(rest, "---")) continue;
    constexpr std::string_view kUnfinished = " <unfinished ...>";
    if (util::HasSuffix(rest, kUnfinished)) {
      unfinished[pid] = rest.substr(0, rest.size() - kUnfinished.size());
      continue;
    }
    if (util::HasPrefix(rest, "<... ")) {
      const size_t resumed = rest.find(" resumed>");
      auto it = unfinished.find(pid);
      if (resumed == std::string::npos || it == unfinished.end()) continue;
      // Joins the stored half with what follows " resumed>" (9 characters). A resumed line with no
      // stored half is dropped.
      rest = it->second + rest.substr(resumed + 9);
      unfinished.erase(it);
    }
    const size_t paren = rest.find('(');
    if (paren == std::string::npos) continue;
    Call call;
    call.line = line_no;
    call.pid = pid;
    call.name = rest.substr(0, paren);
    size_t end = 0;
    if (!SplitArgs(rest, paren + 1, &call.args, &end)) continue;
    // "= " is looked for only after the closing parenthesis, so text inside the arguments cannot
    // be taken for the result. ret holds everything after it, for example "3</d/x>", or "-1 ENOENT
    // (...)" on failure.
    const size_t eq = rest.find("= ", end);
    if (eq == std::string::npos) continue;
    call.ret = rest.substr(eq + 2);
    calls.push_back(std::move(call));
  }
  return calls;
}

// Replays calls against what is changed but not yet synced, and collects each breach as a line of
// text.
class Model {
 public:
  explicit Model(const SyncTraceOptions& options) : options_(options) {
    // Scratch roots are cleaned so that Under compares them with the cleaned paths that Path
    // produces.
    for (std::string& s : options_.scratch) s = util::CleanPath(s);
    if (!options_.transient) options_.transient = IsTransientName;
  }

  // Any AT_FDCWD<dir> argument records that directory as the pid's working directory. This happens
  // even for a failed call, because strace shows the directory that was current when the call was
  // made.
  void Apply(const Call& c) {
    for (const std::string& a : c.args) {
      if (util::HasPrefix(a, "AT_FDCWD<")) {
        if (std::string cwd = FdPath(a); !cwd.empty()) cwd_[c.pid] = cwd;
      }
    }
    // Calls that failed ('-') or never returned ('?') change nothing in the model.
    if (c.ret.empty() || c.ret[0] == '-' || c.ret[0] == '?') return;
    const std::string& n = c.name;
    // An index past the end gives an empty token, which StringArg and FdPath turn into no path.
    auto arg = [&](size_t i) -> const std::string& {
      static const std::string none;
      return i < c.args.size() ? c.args[i] : none;
    };
    if (n == "clone" || n == "clone3" || n == "fork" || n == "vfork") {
      const long child = std::atol(c.ret.c_str());
      // The child inherits the parent's working directory. emplace keeps any entry the child
      // already has, because under -f the child's own lines may come before the parent's clone
      // returns.
      if (child > 0 && cwd_.count(c.pid) != 0) cwd_.emplace(child, cwd_[c.pid]);
    } else if (n == "chdir") {
      if (std::optional<std::string> p = Path(c, "", arg(0))) cwd_[c.pid] = *p;
    } else if (n == "fchdir") {
      if (std::string p = FdPath(arg(0)); !p.empty()) cwd_[c.pid] = p;
    } else if (n == "open" || n == "openat" || n == "openat2" || n == "creat") {
      const bool at = n == "openat" || n == "openat2";
      // creat is treated as O_CREAT|O_TRUNC. openat2 prints its flags inside a struct, which the
      // substring search still finds.
      const std::string& flags = n == "creat" ? std::string("O_CREAT|O_TRUNC") : arg(at ? 2 : 1);
      std::string p = FdPath(c.ret);
      // The path strace shows for the returned descriptor comes first. The named path is used only
      // for O_CREAT, to mark the parent even when no path was shown.
      if (p.empty() && flags.find("O_CREAT") != std::string::npos) {
        p = Path(c, at ? arg(0) : "", arg(at ? 1 : 0)).value_or("");
      }
      if (p.empty()) return;
      // O_CREAT marks the parent directory dirty whether or not the file already existed. O_TRUNC
      // marks the file itself.
      if (flags.find("O_CREAT") != std::string::npos) Dirty(util::DirName(p), c.line);
      if (flags.find("O_TRUNC") != std::string::npos) Dirty(p, c.line);
    } else if (n == "write" || n == "pwrite64" || n == "writev" || n == "pwritev" || n == "pwritev2" ||
               n == "ftruncate" || n == "fallocate" || n == "sendfile") {
      Dirty(FdPath(arg(0)), c.line);
    } else if (n == "copy_file_range" || n == "splice") {
      // The destination descriptor of copy_file_range and splice is their third argument.
      Dirty(FdPath(arg(2)), c.line);
    } else if (n == "truncate") {
      Dirty(Path(c, "", arg(0)).value_or(""), c.line);
    } else if (n == "mkdir" || n == "mknod" || n == "unlink" || n == "rmdir") {
      Entry(Path(c, "", arg(0)), n == "unlink" || n == "rmdir", c.line);
    } else if (n == "mkdirat" || n == "mknodat" || n == "unlinkat") {
      Entry(Path(c, arg(0), arg(1)), n == "unlinkat", c.line);
    } else if (n == "symlink") {
      // The new name is what changes a directory; the symlink's target and link's existing file
      // are not touched.
      Entry(Path(c, "", arg(1)), false, c.line);
    } else if (n == "symlinkat") {
      Entry(Path(c, arg(1), arg(2)), false, c.line);
    } else if (n == "link") {
      Entry(Path(c, "", arg(1)), false, c.line);
    } else if (n == "linkat") {
      Entry(Path(c, arg(2), arg(3)), false, c.line);
    } else if (n == "rename") {
      Rename(c, Path(c, "", arg(0)), Path(c, "", arg(1)), false);
    } else if (n == "renameat" || n == "renameat2") {
      Rename(c, Path(c, arg(0), arg(1)), Path(c, arg(2), arg(3)),
             n == "renameat2" && arg(4).find("RENAME_EXCHANGE") != std::string::npos);
    } else if (n == "fsync" || n == "fdatasync") {
      // Only the exact path is cleared: syncing a directory does not sync the files below it.
      const std::string p = FdPath(arg(0));
      unsynced_.erase(p);
      pending_.erase(p);
    } else if (n == "syncfs") {
      SyncFileSystem(FdPath(arg(0)));
    } else if (n == "sync") {
      unsynced_.clear();
      pending_.clear();
    }
  }

  // Rule 2, once the trace has ended.
  void Finish() {
    // Every obligation still pending breaks rule 2 and is reported at the line of its rename.
    for (const auto& [dir, why] : pending_) {
      Breach(why.line, "the directory " + dir + ", changed by the rename " + why.from + " -> " + why.to +
                           ", is never synced");
    }
  }

  ::testing::AssertionResult Result() const {
    // The breaches are counted in full, but at most the first 20 are listed.
    if (breaches_.empty()) return ::testing::AssertionSuccess();
    ::testing::AssertionResult r = ::testing::AssertionFailure();
    r << breaches_.size() << " breach(es) of durable order:";
    for (size_t i = 0; i < breaches_.size() && i < 20; ++i) r << "\n  " << breaches_[i];
    return r;
  }

 private:
  // The rename that last set a directory's obligation. publishing records whether that rename put
  // something at a final name, which rule 3 checks.
  struct Obligation {
    int line;
    std::string from, to;
    bool publishing;
  };

  void Breach(int line, const std::string& what) {
    breaches_.push_back("trace line " + std::to_string(line) + ": " + what);
  }

  // The path a call names: absolute as given, else beneath the directory
  // shown for `dir_token`, else beneath the process's working directory.
  std::optional<std::string> Path(const Call& c, const std::string& dir_token, const std::string& token) {
    // A token that is not a quoted string, such as a NULL, gives no path. The caller then skips
    // the call.
    std::optional<std::string> p = StringArg(token);
    if (!p.has_value()) return std::nullopt;
    if (util::IsAbs(*p)) return util::CleanPath(*p);
    std::string base = dir_token.empty() ? "" : FdPath(dir_token);
    if (base.empty()) {
      auto it = cwd_.find(c.pid);
      if (it == cwd_.end()) {
        // A relative path that cannot be placed is itself a breach, because the call cannot be
        // checked.
        Breach(c.line, "cannot place the relative path " + *p + ": the working directory of " +
                           std::to_string(c.pid) + " is unknown");
        return std::nullopt;
      }
      base = it->second;
    }
    return util::JoinPath(base, *p);
  }

  bool InScratch(const std::string& p) const {
    for (const std::string& s : options_.scratch) {
      if (Under(p, s)) return true;
    }
    return false;
  }

  void Dirty(const std::string& path, int line) {
    // emplace keeps the earliest line, so a report names the first change left unsynced. An empty
    // path (a descriptor with no shown path) is ignored.
    if (!path.empty()) unsynced_.emplace(path, line);
  }

  // A name made or removed: the directory holding it changed; what was
  // below a removed name is gone and needs nothing more.
  void Entry(const std::optional<std::string>& path, bool removed, int line) {
    if (!path.has_value()) return;
    if (removed) {
      // A removed name takes with it every obligation at or below it.
      Drop(&unsynced_, *path);
      Drop(&pending_, *path);
    }
    Dirty(util::DirName(*path), line);
  }

  template <class V>
  static std::map<std::string, V> Take(std::map<std::string, V>* m, const std::string& root) {
    std::map<std::string, V> out;
    // Keys that begin with root as a string sort together from lower_bound(root), so the loop
    // stops at the first key without that prefix. Under then skips siblings such as "/a/bc" for
    // the root "/a/b".
    for (auto it = m->lower_bound(root); it != m->end() && util::HasPrefix(it->first, root);) {
      if (Under(it->first, root)) {
        out.insert(*it);
        it = m->erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  template <class V>
  static void Drop(std::map<std::string, V>* m, const std::string& root) {
    Take(m, root);
  }
  template <class V>
  static void Move(std::map<std::string, V>* m, const std::string& from, const std::string& to, bool exchange) {
    // Moving "/s/x" to "/d/x" turns the key "/s/x/f" into "/d/x/f". Entries already under the
    // destination were replaced by the rename and are dropped, unless the two sides were
    // exchanged.
    std::map<std::string, V> moving = Take(m, from);
    std::map<std::string, V> replaced = Take(m, to);
    for (auto& [p, v] : moving) m->insert_or_assign(to + p.substr(from.size()), v);
    if (exchange) {
      for (auto& [p, v] : replaced) m->insert_or_assign(from + p.substr(to.size()), v);
    }
  }

  void Rename(const Call& c, const std::optional<std::string>& from, const std::optional<std::string>& to,
              bool exchange) {
    // A side that cannot be placed makes the whole rename ignored.
    if (!from.has_value() || !to.has_value()) return;
    // A move wholly inside scratch carries its state along but creates no obligations.
    if (InScratch(*from) && InScratch(*to)) {
      Move(&unsynced_, *from, *to, exchange);
      Move(&pending_, *from, *to, exchange);
      return;
    }
    // An exchange publishes in both directions.
    bool publishing = false;
    // Rules 1 and 3 are checked before the state moves, while unsynced entries still sit under the
    // source.
    if (!InScratch(*to) && !options_.transient(*to)) {
      publishing = true;
      Publish(c, *from, *to);
    }
    if (exchange && !InScratch(*from) && !options_.transient(*from)) {
      publishing = true;
      Publish(c, *to, *from);
    }
    Move(&unsynced_, *from, *to, exchange);
    Move(&pending_, *from, *to, exchange);
    // Both parent directories change. Outside scratch, each one needs a sync. emplace keeps the
    // first obligation and replaces it only to mark it publishing, so rule 3 still sees it.
    for (const std::string& dir : {util::DirName(*from), util::DirName(*to)}) {
      Dirty(dir, c.line);
      if (InScratch(dir)) continue;
      auto [it, fresh] = pending_.emplace(dir, Obligation{c.line, *from, *to, publishing});
      if (!fresh && publishing && !it->second.publishing) it->second = Obligation{c.line, *from, *to, true};
    }
  }

  // Rules 1 and 3 for a rename that puts what is at `src` at the final name
  // `dst`.
  void Publish(const Call& c, const std::string& src, const std::string& dst) {
    int shown = 0;
    for (auto it = unsynced_.lower_bound(src); it != unsynced_.end() && util::HasPrefix(it->first, src); ++it) {
      if (!Under(it->first, src)) continue;
      // Lists at most three unsynced entries. With four or more, the fourth becomes "... and more"
      // and the rest are not checked.
      if (shown++ == 3) {
        Breach(c.line, "... and more below " + src);
        break;
      }
      Breach(c.line, "the rename " + src + " -> " + dst + " publishes " + it->first + ", changed at trace line " +
                         std::to_string(it->second) + " and not synced since");
    }
    if (options_.publish_in_order) {
      for (const auto& [dir, why] : pending_) {
        // An earlier publishing rename into dst's own parent is exempt, because one sync of that
        // directory makes both entries durable.
        if (why.publishing && dir != util::DirName(dst)) {
          Breach(c.line, "the rename " + src + " -> " + dst + " comes before " + dir + ", changed by the rename " +
                             why.from + " -> " + why.to + " at trace line " + std::to_string(why.line) +
                             ", is synced");
        }
      }
    }
    // A final name is only as durable as the names above it that this
    // command made.
    for (std::string a = util::DirName(util::DirName(dst)); a != "/" && a != "."; a = util::DirName(a)) {
      // Starts at dst's grandparent, because Rename already gives the parent an obligation. For
      // dst "/o/n/p/x" it checks "/o/n", then "/o", and stops at "/".
      if (unsynced_.count(a) != 0 && !InScratch(a)) pending_.emplace(a, Obligation{c.line, src, dst, true});
    }
  }

  // The device of the file system holding `path`, looked up after the fact
  // on its nearest surviving ancestor.
  dev_t Device(const std::string& path) {
    // Results are cached, including failures. lstat runs after the command has exited, so a path
    // removed since then takes the device of its nearest ancestor that still exists, or 0 if none
    // does.
    auto it = devices_.find(path);
    if (it != devices_.end()) return it->second;
    struct stat st;
    dev_t dev = 0;
    if (::lstat(path.c_str(), &st) == 0) {
      dev = st.st_dev;
    } else if (path != "/" && path != ".") {
      dev = Device(util::DirName(path));
    }
    devices_.emplace(path, dev);
    return dev;
  }

  void SyncFileSystem(const std::string& path) {
    if (path.empty()) return;
    const dev_t dev = Device(path);
    // syncfs clears every entry on the same device, which may call lstat once per uncached path.
    std::erase_if(unsynced_, [&](const auto& e) { return Device(e.first) == dev; });
    std::erase_if(pending_, [&](const auto& e) { return Device(e.first) == dev; });
  }

  SyncTraceOptions options_;
  // pid to the working directory last seen for it.
  std::map<long, std::string> cwd_;
  std::map<std::string, int> unsynced_;  // path -> trace line of its first unsynced change
  std::map<std::string, Obligation> pending_;  // directory -> the rename that must be made durable
  // Path to device, cached by Device.
  std::map<std::string, dev_t> devices_;
  std::vector<std::string> breaches_;
};

}  // namespace

// Checks each '/'-separated element of the path on its own. The empty element before a leading '/'
// matches nothing.
bool IsTransientName(const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view elem = std::string_view(path).substr(start, end - start);
    start = end + 1;
    if (util::HasSuffix(elem, ".installing") || elem.find(".removing-") != std::string_view::npos ||
        elem.find(".replaced-") != std::string_view::npos) {
      return true;
    }
    const size_t tmp = elem.rfind(".tmp");
    // An AtomicFile temporary starts with '.', has ".tmp" after its first character, and ends in
    // one or more digits. ".c.tmp42" matches, because tmp is 2 and "42" follows. ".tmp5" does not,
    // because tmp is 0.
    if (elem.size() > 1 && elem[0] == '.' && tmp != std::string_view::npos && tmp > 0 && tmp + 4 < elem.size() &&
        elem.substr(tmp + 4).find_first_not_of("0123456789") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

std::vector<std::string> SyncTraceArgv(const std::string& trace_path, const std::vector<std::string>& argv,
                                       const std::vector<std::string>& extra) {
  std::string calls = "trace=";
  // Gives "trace=?open,?openat,...". A length above 6 means a name already follows "trace=".
  for (const char* name : kTraced) calls.append(calls.size() > 6 ? ",?" : "?").append(name);
  // -y shows each descriptor's path, which FdPath reads. -f follows children, -qq drops exit
  // lines, and signal=none drops signal lines.
  std::vector<std::string> out = {"strace", "-f", "-qq", "-y", "-s", "0", "-e", "signal=none", "-o", trace_path,
                                  "-e", calls};
  out.insert(out.end(), extra.begin(), extra.end());
  out.push_back("--");
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

::testing::AssertionResult CheckSyncTrace(const std::string& trace, const SyncTraceOptions& options) {
  Model model(options);
  for (const Call& c : ParseTrace(trace)) model.Apply(c);
  model.Finish();
  return model.Result();
}

SyncTracedRun RunSyncTraced(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                            const std::string& trace_path, SyncTraceOptions options) {
  for (const std::string& e : env) {
    // Each TMPDIR given in env becomes a scratch root. options is a copy, so the caller's options
    // do not change.
    if (util::HasPrefix(e, "TMPDIR=")) options.scratch.push_back(e.substr(7));
  }
  SyncTracedRun out;
  out.run = RunArgv(SyncTraceArgv(trace_path, argv, options.strace_args), env);
  // The trace is read only after the traced command has exited.
  out.durable = CheckSyncTrace(Slurp(trace_path), options);
  return out;
}

}  // namespace e2e

/*
 * Binds the shared command checks to this package's rule, and builds commands from a checked
 * program and arguments with every standard stream set to null.
 */
#include "internal/cli/validators.h"

#include "internal/util/command_rule.h"

namespace cli {

namespace {

// ".." is refused anywhere in the raw text, not just as a path element.
constexpr util::CommandRule kRule{util::NulByte::kForbidden, util::DotDot::kAnywhere};

}  // namespace

util::Error ValidateCommandBinary(std::string_view path) { return util::ValidateCommandBinary(path, kRule); }

util::Error ValidateCommandArg(std::string_view arg) { return util::ValidateCommandArg(arg, kRule); }

util::Result<util::Command> NewValidatedCommand(const std::string& name,
                                                const std::vector<std::string>& args) {
  ZOL_TRY(ValidateCommandBinary(name));
  // Every argument is checked before the `Command` exists, so a rejected one returns its error and
  // no command is built.
  for (const std::string& a : args) ZOL_TRY(ValidateCommandArg(a));
  util::Command cmd;
  cmd.path = name;
  cmd.args = args;
  cmd.stdin_mode = util::Stdio::kNull;
  cmd.stdout_mode = util::Stdio::kNull;
  cmd.stderr_mode = util::Stdio::kNull;
  return cmd;
}

}  // namespace cli

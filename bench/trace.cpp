/*
 * Records the child programs an operation starts by name and turns the record into a shell script.
 * Tracer writes wrapper scripts for git and hostname into a bin directory, and record() puts that
 * directory first on PATH while the operation runs. Each wrapper appends one NUL-separated record
 * to the log, then execs the real program. parse splits the log back into TracedCommand values.
 * replay_script writes them as /bin/sh lines, and has_git_command searches them.
 */
#include "trace.hpp"

#include <algorithm>

#include "support.hpp"

namespace kiv::bench {
namespace fs = std::filesystem;

namespace {

// One record: program NUL "LC_ALL=<value>" NUL "set"|"" NUL input NUL argc
// NUL args... where input is the file that holds what the program was given
// on standard input, or empty when that was no pipe (the store gives its
// children the null device unless it writes to them).
std::string wrapper(const std::string& name, const std::string& real, const fs::path& log) {
  // Saved input files are named input.<wrapper shell's pid> next to the log, so wrappers running
  // at the same time write different files.
  const std::string inputs = shell_quote((log.parent_path() / "input.").native());
  // Piped input is saved to a file first, so the same bytes can be logged by name and fed to the
  // real program. ${LANGUAGE+set} gives "set" whenever LANGUAGE exists, even empty. The $# test is
  // needed because printf with a format and no arguments still prints one empty field.
  return "#!/bin/sh\n"
         "input=\n"
         "if [ -p /dev/stdin ]; then input=" + inputs + "$$; cat > \"$input\"; fi\n"
         "{ printf '%s\\0' " +
         shell_quote(name) + " \"LC_ALL=$LC_ALL\" \"${LANGUAGE+set}\" \"$input\" \"$#\"\n" +
         "  [ $# -gt 0 ] && printf '%s\\0' \"$@\"; } >> " + shell_quote(log.native()) + "\n" +
         "if [ -n \"$input\" ]; then exec " + shell_quote(real) + " \"$@\" < \"$input\"; fi\n" +
         "exec " + shell_quote(real) + " \"$@\"\n";
}

// Every field must end in NUL. A record is five fields followed by argc arguments: git status -z
// logs "git", "LC_ALL=C", "", "", "2", "status", "-z".
std::vector<TracedCommand> parse(const std::string& text) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\0', start);
    if (end == std::string::npos) fail("trace log cut short");
    fields.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  std::vector<TracedCommand> commands;
  std::size_t i = 0;
  while (i < fields.size()) {
    if (fields.size() - i < 5) fail("trace log cut short");
    TracedCommand command;
    command.program = fields[i];
    // Drops the "LC_ALL=" prefix the wrapper always writes; an unset LC_ALL becomes an empty
    // value.
    command.lc_all = fields[i + 1].substr(std::string_view("LC_ALL=").size());
    command.language_set = fields[i + 2] == "set";
    command.input = fields[i + 3];
    // A non-numeric count makes std::stoul throw std::invalid_argument, not Failure.
    const std::size_t argc = std::stoul(fields[i + 4]);
    i += 5;
    if (fields.size() - i < argc) fail("trace log cut short");
    command.args.assign(fields.begin() + static_cast<std::ptrdiff_t>(i),
                        fields.begin() + static_cast<std::ptrdiff_t>(i + argc));
    i += argc;
    commands.push_back(std::move(command));
  }
  return commands;
}

}  // namespace

Tracer::Tracer(const fs::path& dir) : bin_(dir / "bin"), log_(dir / "trace.log") {
  fs::create_directories(bin_);
  for (const char* name : {"git", "hostname"}) {
    // Without a real program there is nothing to wrap: the store sees none
    // either.
    const auto real = find_on_path(name);
    if (!real) continue;
    const fs::path file = bin_ / name;
    write_text(file, wrapper(name, *real, log_));
    // Sets the script to owner read, write and execute, so the shell can run it as a program.
    fs::permissions(file, fs::perms::owner_all);
  }
}

std::vector<TracedCommand> Tracer::record(const std::function<void()>& operation) const {
  std::error_code ec;
  // Removes the old log first so the result holds only this operation's commands. A missing file
  // is not an error.
  fs::remove(log_, ec);
  const std::string path = get_env("PATH");
  set_env("PATH", bin_.native() + ":" + path);
  operation();
  set_env("PATH", path);
  auto commands = parse(read_text(log_));
  // An empty trace fails the run, because a baseline with no commands would measure nothing.
  if (commands.empty()) fail("the traced operation started no program");
  return commands;
}

std::string replay_script(const std::vector<TracedCommand>& commands) {
  std::string script = "#!/bin/sh\nexport LC_ALL=C\nunset LANGUAGE\n";
  for (const TracedCommand& command : commands) {
    // The script fixes LC_ALL=C with no LANGUAGE, so any command recorded under another locale
    // would be replayed differently and is refused.
    if (command.lc_all != "C" || command.language_set) {
      fail("the store started " + command.program +
           " with another locale environment than the baseline replays");
    }
    script += command.program;
    for (const std::string& arg : command.args) {
      script += ' ';
      script += shell_quote(arg);
    }
    // The replay reads the file the wrapper saved, so that file must still exist when the script
    // runs.
    if (!command.input.empty()) script += " < " + shell_quote(command.input);
    script += '\n';
  }
  return script;
}

bool has_git_command(const std::vector<TracedCommand>& commands, const std::string& subcommand) {
  return std::ranges::any_of(commands, [&](const TracedCommand& c) {
    // The subcommand may match any argument, so an option value equal to it also counts.
    return c.program == "git" && std::ranges::find(c.args, subcommand) != c.args.end();
  });
}

}  // namespace kiv::bench

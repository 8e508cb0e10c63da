// What a payload commit costs under Wine (or on Windows) with the git built
// for Windows, beside the very same git command lines run by a Windows batch
// file (docs/windows.md). Not a test; run it by hand:
//
//   kiv_win_commit_bench.exe <git dir> [rounds [--show]]
//
// Two cases: a payload commit with sync off, and one with sync on towards a
// local bare remote (rebase onto it, then push). The store's command lines
// are taken from git's own trace of one warm-up commit of each case
// (GIT_TRACE2 to a file, whose "start" lines carry each git's whole command
// line): the top-level commands, those the store started with -C, with the
// message of the commit on standard input as the store gives it. Each round writes the payload,
// then runs the store's commit and the batch (`cmd /c`), in turns; the batch's figure has what
// `cmd` itself costs to start (an empty batch, measured in the same rounds) taken off.

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "kiv/store.hpp"
#include "util/text.hpp"
#include "util/win32.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

// The arguments after the program of one "start <argv>" line of the trace,
// unquoted as git quoted them (sq_quote: '...' with '\'' for a quote).
std::vector<std::string> trace_args(const std::string& line) {
  std::vector<std::string> args;
  const std::string marker = " start ";
  const auto at = line.find(marker);
  if (at == std::string::npos) return args;
  std::string word;
  bool in_word = false;
  bool quoted = false;
  for (std::size_t i = at + marker.size(); i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        word += c;
      }
    } else if (c == '\'') {
      quoted = in_word = true;
    } else if (c == '\\' && i + 1 < line.size()) {
      word += line[++i];
      in_word = true;
    } else if (c == ' ') {
      if (in_word) args.push_back(word);
      word.clear();
      in_word = false;
    } else {
      word += c;
      in_word = true;
    }
  }
  if (in_word) args.push_back(word);
  if (!args.empty()) args.erase(args.begin());  // git.exe, by its path
  return args;
}

// One argument for a batch file: quoted as the C runtime reads it back, and
// with % doubled, which a batch file would otherwise expand.
std::string batch_arg(const std::string& arg) {
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c == '%' ? std::string("%%") : std::string(1, c);
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

// The batch of the commands in `trace`: those the store started (-C first).
std::string batch_of(const fs::path& trace, const fs::path& message_file) {
  std::ifstream in(trace);
  std::string batch = "@echo off\r\n";
  for (std::string line; std::getline(in, line);) {
    const auto args = trace_args(line);
    if (args.empty() || args.front() != "-C") continue;
    std::string command = "git";
    bool reads_message = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
      command += " " + batch_arg(args[i]);
      if (args[i] == "-F" && i + 1 < args.size() && args[i + 1] == "-") reads_message = true;
    }
    command += reads_message ? " <" + batch_arg(kiv::detail::path_to_text(message_file)) : " <NUL";
    batch += command + " >NUL 2>NUL\r\n";
  }
  return batch;
}

double run_batch(const fs::path& batch) {
  std::wstring line = L"cmd.exe /d /c \"" + batch.wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  const auto start = Clock::now();
  if (::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                       nullptr, &startup, &info) == FALSE) {
    std::cerr << "cannot start cmd.exe\n";
    std::exit(1);
  }
  ::WaitForSingleObject(info.hProcess, INFINITE);
  const double took = ms_since(start);
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return took;
}

void write(const fs::path& file, const std::string& text) {
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

void set(const wchar_t* name, const std::wstring& value) {
  ::SetEnvironmentVariableW(name, value.empty() ? nullptr : value.c_str());
}

struct Figures {
  std::vector<double> store, batch, empty;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: kiv_win_commit_bench <git dir> [rounds]\n";
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 15;
  const bool show = argc > 3 && std::string(argv[3]) == "--show";  // the batches too
  set(L"PATH", kiv::detail::widen(argv[1]));
  set(L"GIT_CONFIG_GLOBAL", L"/dev/null");
  set(L"GIT_CONFIG_NOSYSTEM", L"1");
  const fs::path root =
      fs::temp_directory_path() / ("kiv-commit-bench-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(root);
  set(L"KIV_HOME", (root / "home").wstring());
  // Provenance is gathered from the working directory: a directory outside
  // any repository, the same for both.
  fs::current_path(root);
  const std::string kMessage = "notes: milk";

  const auto worktree = kiv::ensure_worktree("tovan");
  if (!worktree) {
    std::cerr << worktree.error().message() << '\n';
    return 1;
  }
  const fs::path remote = root / "remote.git";
  static_cast<void>(kiv::run_git({"init", "--bare", kiv::detail::path_to_text(remote)},
                                 std::nullopt, std::chrono::seconds(60)));

  const fs::path empty_batch = root / "empty.bat";
  write(empty_batch, "@echo off\r\n");
  std::printf("%d rounds, interleaved; batch: the store's command lines, less an empty batch\n",
              rounds);
  std::printf("%-28s %10s %10s %10s\n", "case", "store ms", "batch ms", "ratio");
  for (const bool synced : {false, true}) {
    kiv::SyncSettings settings;
    if (synced) {
      settings.state = kiv::SyncState::Enabled;
      std::string url = kiv::detail::path_to_text(remote);
      std::ranges::replace(url, '\\', '/');
      settings.remote_url = url;
      static_cast<void>(kiv::save_sync_settings(settings));
      static_cast<void>(kiv::ensure_worktree("tovan"));  // wires origin
    } else {
      static_cast<void>(kiv::save_sync_settings(settings));
    }
    // One traced commit gives the command lines and the message with its
    // trailers, as the store passed them.
    const fs::path trace = root / (synced ? "trace-synced.txt" : "trace.txt");
    const fs::path batch = root / (synced ? "synced.bat" : "commit.bat");
    const fs::path message = root / "message.txt";
    set(L"GIT_TRACE2", trace.wstring());
    write(*worktree / "notes.md", "warm-up\n");
    if (const auto done = kiv::commit_agent_payload("tovan", {"notes.md"}, kMessage); !done) {
      std::cerr << done.error().message() << '\n';
      return 1;
    }
    set(L"GIT_TRACE2", L"");
    write(message,
          kiv::run_git({"-C", kiv::detail::path_to_text(*worktree), "log", "-1", "--format=%B"},
                       std::nullopt, std::chrono::seconds(60))
              .value_or(kMessage));
    write(batch, batch_of(trace, message));

    Figures f;
    for (int i = 0; i < rounds; ++i) {
      write(*worktree / "notes.md", "store " + std::to_string(i) + "\n");
      auto start = Clock::now();
      if (const auto done = kiv::commit_agent_payload("tovan", {"notes.md"}, kMessage); !done) {
        std::cerr << "round " << i << ": " << done.error().message() << '\n';
        return 1;
      }
      f.store.push_back(ms_since(start));
      write(*worktree / "notes.md", "batch " + std::to_string(i) + "\n");
      f.batch.push_back(run_batch(batch));
      f.empty.push_back(run_batch(empty_batch));
    }
    const double store = median(f.store);
    const double plain = median(f.batch) - median(f.empty);
    std::printf("%-28s %10.0f %10.0f %10.2f\n",
                synced ? "payload commit, synced" : "payload commit, no sync", store, plain,
                store / plain);
    const std::string text = batch_of(trace, message);
    std::printf("  %lld git commands in the batch; an empty batch took %.0f ms\n",
                static_cast<long long>(std::ranges::count(text, '\n') - 1), median(f.empty));
    if (show) std::printf("%s\n", text.c_str());
  }
  std::error_code ec;
  fs::current_path(fs::temp_directory_path(), ec);
  // git makes its objects read-only, which Windows will not delete.
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code ignored;
    fs::permissions(it->path(), fs::perms::owner_write, fs::perm_options::add, ignored);
  }
  fs::remove_all(root, ec);
  return 0;
}

// Windows implementation of the process layer (see process.hpp).

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cwctype>
#include <filesystem>
#include <utility>

#include "git/child_env.hpp"
#include "git/process.hpp"
#include "util/win32.hpp"

namespace kiv::detail {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// What one overlapped transfer moves at most; also the size of each pipe's
// buffer in the kernel.
constexpr DWORD kChunk = 65536;

// One argument as CommandLineToArgvW and the C runtime's startup code read
// it back: quoted when it is empty or holds white space or a quote;
// backslashes are literal except in front of a quote, where they are
// doubled, and one more escapes the quote itself.
void append_quoted(std::wstring& line, std::wstring_view arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (const wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote must not be escaped by the argument's own backslashes.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::wstring command_line(const SpawnRequest& request) {
  std::wstring line;
  // The program's name is read by other rules (no escapes at all); a path
  // cannot hold a quote, so quotes around it are always safe.
  line += L'"';
  line += widen(request.program);
  line += L'"';
  for (const std::string& arg : request.args) {
    line += L' ';
    append_quoted(line, widen(arg));
  }
  return line;
}

// The parent's environment, scrubbed by the same rules as on POSIX
// (child_env.hpp); Windows compares names without regard to case, so the
// name is compared upper-cased. The "=C:=C:\dir" entries that cmd.exe keeps
// for each drive's directory start with '=' and are passed through.
std::wstring environment_block(const std::vector<std::string>& extra) {
  const auto upper = [](std::string name) {
    std::ranges::transform(name, name.begin(), [](char c) {
      return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return name;
  };
  std::vector<std::string> replaced;
  for (const std::string& entry : extra) replaced.push_back(upper(entry.substr(0, entry.find('='))));
  std::wstring block;
  wchar_t* const strings = ::GetEnvironmentStringsW();
  if (strings != nullptr) {
    for (const wchar_t* entry = strings; *entry != L'\0';) {
      const std::wstring_view text(entry);
      entry += text.size() + 1;
      const std::size_t equals = text.find(L'=', 1);
      const std::string name = upper(narrow(text.substr(0, equals)));
      if (is_scrubbed_variable(name) || std::ranges::find(replaced, name) != replaced.end()) {
        continue;
      }
      block += text;
      block += L'\0';
    }
    ::FreeEnvironmentStringsW(strings);
  }
  for (const std::string& added : child_environment({}, extra)) {
    block += widen(added);
    block += L'\0';
  }
  block += L'\0';
  return block;
}

bool has_directory_part(std::string_view program) {
  return program.find_first_of("/\\:") != std::string_view::npos;
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// The file to run: `program` as it is when it names a directory, else the
// first of `program`.exe and `program` in the PATH directories. Unlike
// CreateProcessW's own search, neither the current directory nor the
// directory of this program is looked in: a git.exe there would be run in
// place of the user's.
std::optional<fs::path> find_program(const std::string& program) {
  const fs::path name(widen(program));
  const bool has_extension = name.has_extension();
  if (has_directory_part(program)) {
    if (is_file(name)) return name;
    if (!has_extension) {
      fs::path with_exe = name;
      with_exe += L".exe";
      if (is_file(with_exe)) return with_exe;
    }
    return std::nullopt;
  }
  const auto path = read_environment(L"PATH");
  if (!path) return std::nullopt;
  std::wstring_view rest = *path;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find(L';'), rest.size());
    std::wstring_view dir = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (dir.size() >= 2 && dir.front() == L'"' && dir.back() == L'"') {
      dir = dir.substr(1, dir.size() - 2);
    }
    if (dir.empty()) continue;
    const fs::path base = fs::path(dir) / name;
    if (!has_extension) {
      fs::path with_exe = base;
      with_exe += L".exe";
      if (is_file(with_exe)) return with_exe;
    }
    if (is_file(base)) return base;
  }
  return std::nullopt;
}

struct PipeEnds {
  UniqueHandle ours;    // overlapped, never inheritable
  UniqueHandle theirs;  // for the child's standard stream; inheritable only
                        // while CreateProcessW runs (see spawn_child)
};

// A named pipe: anonymous pipes cannot be overlapped. The name is unique to
// this process and call; FILE_FLAG_FIRST_PIPE_INSTANCE makes the creation
// fail rather than join a pipe someone else made under the name first.
std::expected<PipeEnds, IoError> make_pipe(bool child_reads) {
  static std::atomic<unsigned long long> serial{0};
  const std::wstring name = L"\\\\.\\pipe\\kiv-store-" + std::to_wstring(::GetCurrentProcessId()) +
                            L"-" + std::to_wstring(serial.fetch_add(1));
  PipeEnds ends;
  ends.ours.reset(::CreateNamedPipeW(
      name.c_str(),
      (child_reads ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_OVERLAPPED |
          FILE_FLAG_FIRST_PIPE_INSTANCE,
      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, kChunk,
      kChunk, 0, nullptr));
  if (!ends.ours.valid()) return std::unexpected(win32_error(::GetLastError(), "CreateNamedPipeW"));
  ends.theirs.reset(::CreateFileW(name.c_str(), child_reads ? GENERIC_READ : GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!ends.theirs.valid()) return std::unexpected(win32_error(::GetLastError(), "CreateFileW"));
  return ends;
}

std::expected<UniqueHandle, IoError> open_null_device(bool child_reads) {
  UniqueHandle nul(::CreateFileW(L"NUL", child_reads ? GENERIC_READ : GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!nul.valid()) return std::unexpected(win32_error(::GetLastError(), "cannot open NUL"));
  return nul;
}

// Our end of one stream of the child (when a pipe) and the child's handle.
std::expected<UniqueHandle, IoError> connect_stream(Stream how, bool child_reads,
                                                    UniqueHandle& ours) {
  if (how == Stream::NullDevice) return open_null_device(child_reads);
  auto pipe = make_pipe(child_reads);
  if (!pipe) return std::unexpected(pipe.error());
  ours = std::move(pipe->ours);
  return std::move(pipe->theirs);
}

// The list of handles the child inherits, and nothing else.
class InheritList {
 public:
  explicit InheritList(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    if (::InitializeProcThreadAttributeList(list_, 1, 0, &size) == FALSE) {
      list_ = nullptr;
      return;
    }
    if (::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                    handles_.size() * sizeof(HANDLE), nullptr, nullptr) == FALSE) {
      ::DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  InheritList(const InheritList&) = delete;
  InheritList& operator=(const InheritList&) = delete;
  ~InheritList() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  [[nodiscard]] LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> storage_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

std::expected<UniqueHandle, IoError> make_job() {
  UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (!job.valid()) return std::unexpected(win32_error(::GetLastError(), "CreateJobObjectW"));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                sizeof(limits)) == FALSE) {
    return std::unexpected(win32_error(::GetLastError(), "SetInformationJobObject"));
  }
  return job;
}

// The exit code the job's processes get when a deadline ends them.
constexpr UINT kTerminatedExitCode = 1;

// How long the end of the output is still waited for once git has exited
// and nothing is left in its job. Nothing of git's can write any more then:
// a pipe still open is held by a process outside the job, one that another
// thread of the host started with every inheritable handle while git's were
// (see spawn_child), and which may run for as long as it likes. What git
// wrote is read; the end of the pipe is not waited for past this.
constexpr std::chrono::milliseconds kOrphanedPipeGrace{200};
// How often the job is looked at, after git's exit, for helpers of git that
// still run (and may still write).
constexpr std::chrono::milliseconds kJobRecheck{50};

// Whether no process is left in the job. A job that cannot be asked counts
// as busy: its pipes are then waited for as long as the deadline allows.
bool job_is_empty(const UniqueHandle& job) {
  JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
  if (::QueryInformationJobObject(job.get(), JobObjectBasicAccountingInformation, &info,
                                  sizeof(info), nullptr) == FALSE) {
    return false;
  }
  return info.ActiveProcesses == 0;
}

void end_job(const UniqueHandle& job, const UniqueHandle& process) noexcept {
  if (job.valid()) ::TerminateJobObject(job.get(), kTerminatedExitCode);
  // Should the child have escaped the job, it is still ended itself.
  if (process.valid()) ::TerminateProcess(process.get(), kTerminatedExitCode);
}

DWORD wait_millis(Clock::time_point until) {
  if (until == Clock::time_point::max()) return INFINITE;
  const auto left = std::max(until - Clock::now(), Clock::duration::zero());
  // Rounded up, so that a wait does not wake a moment before `until` and spin.
  const auto millis = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<DWORD>(std::min<long long>(millis, INFINITE - 1));
}

// One overlapped transfer on one of our pipe ends. While one is in flight,
// the kernel writes into `buffer` and `overlapped`: the destructor cancels it
// and waits for it to settle, so that no path leaves the kernel writing into
// memory that is gone.
struct Transfer {
  Transfer() : event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() { cancel(); }

  void cancel() noexcept { settle(); }

  // Cancels the transfer in flight; returns how many bytes it had moved
  // when it completed before the cancel took hold.
  DWORD settle() noexcept {
    if (!in_flight) return 0;
    DWORD moved = 0;
    ::CancelIoEx(handle, &overlapped);
    if (::GetOverlappedResult(handle, &overlapped, &moved, TRUE) == FALSE) moved = 0;
    in_flight = false;
    return moved;
  }

  UniqueHandle event;
  OVERLAPPED overlapped{};
  HANDLE handle = nullptr;
  bool in_flight = false;
  std::array<char, kChunk> buffer{};
};

enum class Outcome { Started, Done, End };

std::expected<Outcome, IoError> start_read(Transfer& t, HANDLE pipe) {
  t.overlapped = OVERLAPPED{};
  t.overlapped.hEvent = t.event.get();
  t.handle = pipe;
  if (::ReadFile(pipe, t.buffer.data(), kChunk, nullptr, &t.overlapped) != FALSE ||
      ::GetLastError() == ERROR_IO_PENDING) {
    // Also a read that completed at once signals the event; it is taken up
    // on the next wait, like any other.
    t.in_flight = true;
    return Outcome::Started;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE) return Outcome::End;
  return std::unexpected(win32_error(error, "reading git's output failed"));
}

std::expected<Outcome, IoError> start_write(Transfer& t, HANDLE pipe, std::string_view pending) {
  t.overlapped = OVERLAPPED{};
  t.overlapped.hEvent = t.event.get();
  t.handle = pipe;
  const auto size = static_cast<DWORD>(std::min<std::size_t>(pending.size(), kChunk));
  if (::WriteFile(pipe, pending.data(), size, nullptr, &t.overlapped) != FALSE ||
      ::GetLastError() == ERROR_IO_PENDING) {
    t.in_flight = true;
    return Outcome::Started;
  }
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return Outcome::End;
  return std::unexpected(win32_error(error, "writing git's input failed"));
}

// The end of a transfer whose event was set: how many bytes it moved, or
// End when the other side has closed its end.
std::expected<std::optional<DWORD>, IoError> finish(Transfer& t) {
  DWORD n = 0;
  const BOOL ok = ::GetOverlappedResult(t.handle, &t.overlapped, &n, FALSE);
  t.in_flight = false;
  if (ok != FALSE) return n;
  const DWORD error = ::GetLastError();
  if (error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA) return std::nullopt;
  return std::unexpected(win32_error(error, "a transfer on git's pipes failed"));
}

// Appends to `sink` what is in the pipe now, without waiting for its end.
void drain(Transfer& t, HANDLE pipe, std::string& sink) {
  sink.append(t.buffer.data(), t.settle());
  for (;;) {
    DWORD available = 0;
    if (::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr) == FALSE ||
        available == 0) {
      return;
    }
    const auto started = start_read(t, pipe);
    if (!started || *started != Outcome::Started) return;
    // The bytes are there, so the read completes at once.
    if (::WaitForSingleObject(t.event.get(), static_cast<DWORD>(kOrphanedPipeGrace.count())) !=
        WAIT_OBJECT_0) {
      sink.append(t.buffer.data(), t.settle());
      return;
    }
    const auto moved = finish(t);
    if (!moved || !*moved) return;
    sink.append(t.buffer.data(), **moved);
  }
}

}  // namespace

std::expected<Child, IoError> spawn_child(const SpawnRequest& request) {
  // The command line would end at a NUL, and run a different command than
  // the caller asked for.
  const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
  if (has_nul(request.program) || std::ranges::any_of(request.args, has_nul)) {
    return std::unexpected(IoError::from_errno(EINVAL, "argument contains a NUL byte"));
  }
  const auto program = find_program(request.program);
  if (!program) {
    return std::unexpected(IoError::from_errno(ENOENT, "cannot start " + request.program));
  }

  Child child;
  auto job = make_job();
  if (!job) return std::unexpected(job.error());
  child.job_ = std::move(*job);
  auto child_stdin = connect_stream(request.stdin_to, true, child.stdin_pipe_);
  if (!child_stdin) return std::unexpected(child_stdin.error());
  auto child_stdout = connect_stream(request.stdout_to, false, child.stdout_pipe_);
  if (!child_stdout) return std::unexpected(child_stdout.error());
  auto child_stderr = connect_stream(request.stderr_to, false, child.stderr_pipe_);
  if (!child_stderr) return std::unexpected(child_stderr.error());

  const InheritList inherit({child_stdin->get(), child_stdout->get(), child_stderr->get()});
  if (inherit.get() == nullptr) {
    return std::unexpected(win32_error(::GetLastError(), "cannot limit what git inherits"));
  }
  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  startup.StartupInfo.hStdInput = child_stdin->get();
  startup.StartupInfo.hStdOutput = child_stdout->get();
  startup.StartupInfo.hStdError = child_stderr->get();
  startup.lpAttributeList = inherit.get();

  std::wstring line = command_line(request);
  std::wstring environment = environment_block(request.environment);
  PROCESS_INFORMATION info{};
  // The child's ends are inheritable only for the length of this call: a
  // process that another thread of the host starts with every inheritable
  // handle (no handle list) would otherwise take them too, and keep the
  // pipes open after git has exited. (It can still happen within this
  // call; communicate() then ends the wait for the end of the output soon
  // after git's exit.)
  const std::array<HANDLE, 3> theirs{child_stdin->get(), child_stdout->get(), child_stderr->get()};
  for (const HANDLE h : theirs) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  // Suspended until it is in the job: a child that started a helper before
  // that would leave the helper outside the job's reach.
  const BOOL started =
      ::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE,
                       CREATE_NO_WINDOW | CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT |
                           EXTENDED_STARTUPINFO_PRESENT,
                       environment.data(), nullptr, &startup.StartupInfo, &info);
  const DWORD start_error = ::GetLastError();
  // Only the child holds them now, so that its exit is seen as the end of
  // its output.
  child_stdin->reset();
  child_stdout->reset();
  child_stderr->reset();
  if (started == FALSE) {
    return std::unexpected(win32_error(start_error, "cannot start " + request.program));
  }
  child.process_.reset(info.hProcess);
  const UniqueHandle thread(info.hThread);
  if (::AssignProcessToJobObject(child.job_.get(), info.hProcess) == FALSE) {
    const IoError error = win32_error(::GetLastError(), "cannot put git into a job");
    child.end_and_reap();
    return std::unexpected(error);
  }
  if (::ResumeThread(info.hThread) == static_cast<DWORD>(-1)) {
    const IoError error = win32_error(::GetLastError(), "cannot resume git");
    child.end_and_reap();
    return std::unexpected(error);
  }
  return child;
}

Child::Child(Child&& other) noexcept
    : process_(std::move(other.process_)),
      job_(std::move(other.job_)),
      stdin_pipe_(std::move(other.stdin_pipe_)),
      stdout_pipe_(std::move(other.stdout_pipe_)),
      stderr_pipe_(std::move(other.stderr_pipe_)) {}

Child::~Child() { end_and_reap(); }

void Child::end_and_reap() noexcept {
  stdin_pipe_.reset();
  stdout_pipe_.reset();
  stderr_pipe_.reset();
  if (process_.valid()) {
    end_job(job_, process_);
    ::WaitForSingleObject(process_.get(), static_cast<DWORD>(kTerminateGrace.count()));
    process_.reset();
  }
  job_.reset();
}

std::expected<ChildRun, IoError> communicate(Child& child, std::optional<std::string_view> input,
                                             std::optional<Clock::time_point> deadline) {
  ChildRun run;
  std::optional<IoError> read_failure;  // the first; the child is still waited for
  std::string_view pending = input.value_or(std::string_view{});
  // Declared after nothing that outlives them: each cancels its transfer
  // before its buffer goes, on every way out of this function.
  Transfer in;
  Transfer out;
  Transfer err;
  if (!in.event.valid() || !out.event.valid() || !err.event.valid()) {
    const IoError error = win32_error(::GetLastError(), "CreateEventW");
    child.end_and_reap();
    return std::unexpected(error);
  }
  const auto close_pipe = [](Transfer& t, UniqueHandle& pipe) {
    t.cancel();
    pipe.reset();
  };
  const auto give_up_pipes = [&] {
    close_pipe(in, child.stdin_pipe_);
    close_pipe(out, child.stdout_pipe_);
    close_pipe(err, child.stderr_pipe_);
  };
  if (pending.empty()) child.stdin_pipe_.reset();

  // Draining: git exited and its job is empty, but a pipe is still open.
  enum class Phase { Running, Terminating, Killed, Draining } phase = Phase::Running;
  Clock::time_point next_step = deadline.value_or(Clock::time_point::max());
  bool exited = false;

  const auto fail_pipes = [&](const IoError& error) {
    if (!read_failure) read_failure = error;
    give_up_pipes();
  };

  for (;;) {
    // Every open pipe has its transfer in flight before the wait.
    if (child.stdin_pipe_.valid() && !in.in_flight) {
      auto started = start_write(in, child.stdin_pipe_.get(), pending);
      if (!started || *started == Outcome::End) {
        // The child does not take more input; what it writes is still
        // worth reading.
        pending = {};
        child.stdin_pipe_.reset();
      }
    }
    for (auto [t, pipe] :
         {std::pair{&out, &child.stdout_pipe_}, std::pair{&err, &child.stderr_pipe_}}) {
      if (!pipe->valid() || t->in_flight) continue;
      auto started = start_read(*t, pipe->get());
      if (!started) {
        fail_pipes(started.error());
        break;
      }
      if (*started == Outcome::End) pipe->reset();
    }

    const bool pipes_open =
        child.stdin_pipe_.valid() || child.stdout_pipe_.valid() || child.stderr_pipe_.valid();
    if (exited && !pipes_open) break;

    const Clock::time_point now = Clock::now();
    Clock::time_point recheck = Clock::time_point::max();
    if (exited && phase == Phase::Running) {
      if (job_is_empty(child.job_)) {
        phase = Phase::Draining;
        next_step = std::min(next_step, now + kOrphanedPipeGrace);
      } else {
        recheck = now + kJobRecheck;
      }
    }
    if (now >= next_step) {
      if (phase == Phase::Draining) {
        // git's whole output is in the pipes by now; their end is not.
        drain(out, child.stdout_pipe_.get(), run.out);
        drain(err, child.stderr_pipe_.get(), run.err);
        phase = Phase::Killed;
        next_step = Clock::time_point::max();
        give_up_pipes();
      } else if (phase == Phase::Running) {
        end_job(child.job_, child.process_);
        run.timed_out = true;
        phase = Phase::Terminating;
        next_step = now + kTerminateGrace;
      } else {
        // Something outside the job holds a pipe open: given up on.
        phase = Phase::Killed;
        next_step = Clock::time_point::max();
        give_up_pipes();
      }
      continue;
    }

    std::array<HANDLE, 4> handles{};
    std::array<Transfer*, 4> transfers{};
    DWORD count = 0;
    for (Transfer* t : {&in, &out, &err}) {
      if (!t->in_flight) continue;
      transfers[count] = t;
      handles[count++] = t->event.get();
    }
    const DWORD process_slot = count;
    if (!exited) handles[count++] = child.process_.get();

    const DWORD woke = ::WaitForMultipleObjects(count, handles.data(), FALSE,
                                                wait_millis(std::min(next_step, recheck)));
    if (woke == WAIT_TIMEOUT) continue;
    if (woke == WAIT_FAILED || woke >= WAIT_OBJECT_0 + count) {
      // Nothing left to wait with: the child is ended as at a deadline.
      const IoError error = win32_error(::GetLastError(), "waiting on git's pipes failed");
      give_up_pipes();
      child.end_and_reap();
      return std::unexpected(error);
    }
    const DWORD slot = woke - WAIT_OBJECT_0;
    if (!exited && slot == process_slot) {
      exited = true;
      continue;
    }
    Transfer& t = *transfers[slot];
    auto moved = finish(t);
    if (&t == &in) {
      if (moved && *moved) {
        pending.remove_prefix(**moved);
      } else {
        pending = {};  // closed by the child, or worse: no more input
      }
      if (pending.empty()) child.stdin_pipe_.reset();
      continue;
    }
    UniqueHandle& pipe = &t == &out ? child.stdout_pipe_ : child.stderr_pipe_;
    std::string& sink = &t == &out ? run.out : run.err;
    if (!moved) {
      // Our ends close, so a child still writing sees a broken pipe rather
      // than blocking until the deadline.
      fail_pipes(moved.error());
    } else if (!*moved) {
      pipe.reset();
    } else {
      sink.append(t.buffer.data(), **moved);
    }
  }

  DWORD code = 0;
  const BOOL have_code = ::GetExitCodeProcess(child.process_.get(), &code);
  const DWORD code_error = ::GetLastError();
  child.process_.reset();
  // Whatever the child left running in the job ends with it.
  child.job_.reset();
  if (read_failure) return std::unexpected(*read_failure);
  if (have_code == FALSE) return std::unexpected(win32_error(code_error, "GetExitCodeProcess"));
  run.status = ExitStatus{static_cast<int>(code)};
  return run;
}

bool ExitStatus::success() const noexcept { return raw == 0; }

std::optional<int> ExitStatus::exit_code() const noexcept { return raw; }

}  // namespace kiv::detail

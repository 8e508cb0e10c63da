// A stand-in for git.exe that does what its arguments say, in order, so
// that the runner's Windows form can be tried under Wine without a git
// built for Windows. Commands:
//   out N        N bytes ('o', 'u', 't', 'o', ...) on standard output
//   err N        N bytes on standard error
//   echo-stdin   standard input, to its end, on standard output
//   invalid-utf8 the bytes FF FE 41 on standard output
//   sleep MS     wait MS milliseconds
//   spawn-grandchild-holding-pipes
//                start a copy of itself that inherits the three standard
//                streams and sleeps for a minute; its process id goes to
//                standard error as "grandchild <pid>\n"
//   print-env NAME
//                "NAME=value\n" (or "NAME unset\n") on standard output
//   print-args   every later argument as CommandLineToArgvW gives it back,
//                each as "<bytes>:<UTF-8>", and nothing after that is run
//   exit K       end at once with exit code K
// The end of the commands ends it with exit code 0; an unknown command
// with 120.

#include <windows.h>
#include <shellapi.h>

#include <string>
#include <string_view>
#include <vector>

namespace {

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

bool write_all(DWORD which, std::string_view bytes) {
  const HANDLE stream = ::GetStdHandle(which);
  while (!bytes.empty()) {
    DWORD n = 0;
    if (::WriteFile(stream, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr) == FALSE) {
      return false;
    }
    bytes.remove_prefix(n);
  }
  return true;
}

void write_pattern(DWORD which, unsigned long long count) {
  const std::string chunk = [] {
    std::string c;
    // A whole number of "out"s, so that the pattern runs on across chunks.
    for (int i = 0; i < 4095; ++i) c += "out"[i % 3];
    return c;
  }();
  while (count > 0) {
    const auto n = static_cast<std::size_t>(std::min<unsigned long long>(count, chunk.size()));
    if (!write_all(which, std::string_view(chunk).substr(0, n))) return;
    count -= n;
  }
}

void echo_stdin() {
  const HANDLE in = ::GetStdHandle(STD_INPUT_HANDLE);
  std::string buffer(65536, '\0');
  for (;;) {
    DWORD n = 0;
    if (::ReadFile(in, buffer.data(), static_cast<DWORD>(buffer.size()), &n, nullptr) == FALSE ||
        n == 0) {
      return;
    }
    write_all(STD_OUTPUT_HANDLE, std::string_view(buffer.data(), n));
  }
}

int spawn_grandchild() {
  std::wstring self(MAX_PATH, L'\0');
  self.resize(::GetModuleFileNameW(nullptr, self.data(), static_cast<DWORD>(self.size())));
  std::wstring line = L"\"" + self + L"\" sleep 60000";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(self.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info) == FALSE) {
    return 121;
  }
  write_all(STD_ERROR_HANDLE, "grandchild " + std::to_string(info.dwProcessId) + "\n");
  ::CloseHandle(info.hThread);
  ::CloseHandle(info.hProcess);
  return 0;
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 122;
  std::vector<std::wstring> args(argv + 1, argv + argc);
  ::LocalFree(argv);
  const auto number = [&](std::size_t& i) { return std::stoull(args.at(++i)); };
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& command = args[i];
    if (command == L"out") {
      write_pattern(STD_OUTPUT_HANDLE, number(i));
    } else if (command == L"err") {
      write_pattern(STD_ERROR_HANDLE, number(i));
    } else if (command == L"echo-stdin") {
      echo_stdin();
    } else if (command == L"invalid-utf8") {
      write_all(STD_OUTPUT_HANDLE, "\xFF\xFE\x41");
    } else if (command == L"sleep") {
      ::Sleep(static_cast<DWORD>(number(i)));
    } else if (command == L"spawn-grandchild-holding-pipes") {
      if (const int failed = spawn_grandchild(); failed != 0) return failed;
    } else if (command == L"print-env") {
      const std::wstring& name = args.at(++i);
      const DWORD n = ::GetEnvironmentVariableW(name.c_str(), nullptr, 0);
      if (n == 0) {
        write_all(STD_OUTPUT_HANDLE, utf8(name) + " unset\n");
      } else {
        std::wstring value(n, L'\0');
        value.resize(::GetEnvironmentVariableW(name.c_str(), value.data(), n));
        write_all(STD_OUTPUT_HANDLE, utf8(name) + "=" + utf8(value) + "\n");
      }
    } else if (command == L"print-args") {
      for (++i; i < args.size(); ++i) {
        const std::string arg = utf8(args[i]);
        write_all(STD_OUTPUT_HANDLE, std::to_string(arg.size()) + ":" + arg);
      }
      return 0;
    } else if (command == L"exit") {
      return static_cast<int>(number(i));
    } else {
      return 120;
    }
  }
  return 0;
}

// A git.exe for tests under Wine that runs the host's Linux git. Wine starts
// a Linux program from a Windows one, but hands back neither a process
// handle nor its output, and git takes no Windows paths; so this shim turns
// every argument that is an absolute Windows path (X:\... or X:/...) into
// its Unix path, has /bin/sh run git with the three streams in files of a
// directory of its own, waits for the file that holds the exit code, and
// passes the output and the code on. It cannot end the git it started, so
// it serves only tests without a deadline kill.

#include <windows.h>
#include <shellapi.h>

#include <cwctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string utf8(std::wstring_view text) {
  if (text.empty()) return {};
  const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                      nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

// Wine's own export; absent on Windows, where the shim has no use.
std::string unix_path(const std::wstring& windows_path) {
  using UnixName = char*(CDECL*)(const WCHAR*);
  static const auto to_unix = reinterpret_cast<UnixName>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  char* name = to_unix != nullptr ? to_unix(windows_path.c_str()) : nullptr;
  if (name == nullptr) return utf8(windows_path);
  std::string text(name);
  ::HeapFree(::GetProcessHeap(), 0, name);
  return text;
}

bool is_windows_path(std::wstring_view arg) {
  return arg.size() >= 3 && std::iswalpha(arg[0]) != 0 && arg[1] == L':' &&
         (arg[2] == L'\\' || arg[2] == L'/');
}

std::string shell_quoted(std::string_view text) {
  std::string out = "'";
  for (const char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void write_all(DWORD which, const std::string& bytes) {
  std::string_view rest = bytes;
  while (!rest.empty()) {
    DWORD n = 0;
    if (::WriteFile(::GetStdHandle(which), rest.data(), static_cast<DWORD>(rest.size()), &n,
                    nullptr) == FALSE) {
      return;
    }
    rest.remove_prefix(n);
  }
}

}  // namespace

int main() {
  int argc = 0;
  wchar_t** argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (argv == nullptr) return 126;
  std::string command = "git";
  for (int i = 1; i < argc; ++i) {
    const std::wstring arg = argv[i];
    command += " " + shell_quoted(is_windows_path(arg) ? unix_path(arg) : utf8(arg));
  }
  ::LocalFree(argv);

  const fs::path dir = fs::temp_directory_path() /
                       (L"kiv-git-shim-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                        std::to_wstring(::GetTickCount64()));
  fs::create_directories(dir);
  const std::string at = unix_path(dir.wstring());
  {
    std::ofstream in(dir / "in", std::ios::binary);
    std::string buffer(65536, '\0');
    DWORD n = 0;
    while (::ReadFile(::GetStdHandle(STD_INPUT_HANDLE), buffer.data(),
                      static_cast<DWORD>(buffer.size()), &n, nullptr) != FALSE &&
           n > 0) {
      in.write(buffer.data(), n);
    }
  }
  // The code file appears by a rename, so that it is never read half written.
  std::wstring cwd(32768, L'\0');
  cwd.resize(::GetCurrentDirectoryW(static_cast<DWORD>(cwd.size()), cwd.data()));
  const std::string script =
      "cd " + shell_quoted(unix_path(cwd)) + " 2>/dev/null; export LC_ALL=C; " + command + " <" +
      shell_quoted(at + "/in") + " >" + shell_quoted(at + "/out") + " 2>" +
      shell_quoted(at + "/err") + "; echo $? >" + shell_quoted(at + "/code.tmp") + "; mv " +
      shell_quoted(at + "/code.tmp") + " " + shell_quoted(at + "/code") + "\n";
  std::ofstream(dir / "run.sh", std::ios::binary) << script;

  std::wstring line = L"sh \"";
  for (const char c : at + "/run.sh") line += static_cast<wchar_t>(static_cast<unsigned char>(c));
  line += L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(L"Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                       &startup, &info) == FALSE) {
    return 127;
  }
  if (info.hThread != nullptr) ::CloseHandle(info.hThread);
  if (info.hProcess != nullptr) ::CloseHandle(info.hProcess);
  std::error_code ec;
  while (!fs::exists(dir / "code", ec)) ::Sleep(5);
  write_all(STD_OUTPUT_HANDLE, slurp(dir / "out"));
  write_all(STD_ERROR_HANDLE, slurp(dir / "err"));
  int code = 1;
  std::ifstream(dir / "code") >> code;
  fs::remove_all(dir, ec);
  return code;
}

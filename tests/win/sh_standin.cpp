// A stand-in for `sh` beside a git.exe built for Windows without MSYS. git
// runs a local-path remote's other side as `sh -c "git-receive-pack '<path>'"`
// (and `sh -c 'cmd "$@"' cmd args...` when it has arguments to pass); this
// program splits that text by the shell's quoting rules, finds the first word
// on PATH and runs it with the standard streams it was given, exiting with its
// exit code. It is no shell: anything beyond words, quotes and "$@"
// (variables, pipes, redirections, globs, separators) is refused with exit
// code 127 rather than run as something other than what was written.
//
// Built by scripts/build-windows-git and cached beside the git.exe it serves.

#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace {

int refuse(const wchar_t* why, const std::wstring& text) {
  std::fwprintf(stderr, L"sh (stand-in): %ls: %ls\n", why, text.c_str());
  return 127;
}

bool is_blank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\n'; }

// Characters that mean more than a literal to a real shell when unquoted;
// `~` and `#` only at the start of a word (a short 8.3 name holds a `~`).
bool is_special(wchar_t c, bool word_start) {
  if (word_start && (c == L'~' || c == L'#')) return true;
  return std::wstring_view(L"|&;<>()$`*?[").find(c) != std::wstring_view::npos;
}

// The words of `text`, with "$@" as a whole word replaced by `positional`;
// nothing when the text holds syntax that this stand-in does not do.
std::optional<std::vector<std::wstring>> split_words(const std::wstring& text,
                                                     const std::vector<std::wstring>& positional) {
  std::vector<std::wstring> words;
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    while (i < n && is_blank(text[i])) ++i;
    if (i >= n) break;
    if (text.compare(i, 4, L"\"$@\"") == 0 && (i + 4 == n || is_blank(text[i + 4]))) {
      words.insert(words.end(), positional.begin(), positional.end());
      i += 4;
      continue;
    }
    std::wstring word;
    while (i < n && !is_blank(text[i])) {
      const wchar_t c = text[i];
      if (c == L'\'') {
        const std::size_t close = text.find(L'\'', i + 1);
        if (close == std::wstring::npos) return std::nullopt;
        word.append(text, i + 1, close - i - 1);
        i = close + 1;
      } else if (c == L'"') {
        ++i;
        for (;;) {
          if (i >= n) return std::nullopt;
          const wchar_t d = text[i];
          if (d == L'"') {
            ++i;
            break;
          }
          if (d == L'$' || d == L'`') return std::nullopt;
          if (d == L'\\' && i + 1 < n &&
              std::wstring_view(L"$`\"\\\n").find(text[i + 1]) != std::wstring_view::npos) {
            if (text[i + 1] != L'\n') word += text[i + 1];
            i += 2;
            continue;
          }
          word += d;
          ++i;
        }
      } else if (c == L'\\') {
        if (i + 1 >= n) return std::nullopt;
        if (text[i + 1] != L'\n') word += text[i + 1];
        i += 2;
      } else if (is_special(c, word.empty()) || (c == L'=' && words.empty())) {
        // `=` in the first word would be an assignment to a real shell.
        return std::nullopt;
      } else {
        word += c;
        ++i;
      }
    }
    words.push_back(std::move(word));
  }
  return words;
}

bool is_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `name`.exe, then `name`, in each PATH directory; a name with a directory
// part as it is. Never the current directory.
std::optional<std::wstring> find_program(const std::wstring& name) {
  const bool has_dir = name.find_first_of(L"/\\:") != std::wstring::npos;
  const auto candidates = [&](const std::wstring& base) {
    return std::vector<std::wstring>{base + L".exe", base};
  };
  if (has_dir) {
    for (const std::wstring& c : candidates(name))
      if (is_file(c)) return c;
    return std::nullopt;
  }
  const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring path(size, L'\0');
  path.resize(::GetEnvironmentVariableW(L"PATH", path.data(), size));
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find(L';', start);
    if (end == std::wstring::npos) end = path.size();
    std::wstring dir = path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;
    if (dir.back() != L'\\' && dir.back() != L'/') dir += L'\\';
    for (const std::wstring& c : candidates(dir + name))
      if (is_file(c)) return c;
  }
  return std::nullopt;
}

// One argument as the C runtime splits it back.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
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
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

HANDLE inheritable_std(DWORD which) {
  const HANDLE h = ::GetStdHandle(which);
  if (h != nullptr && h != INVALID_HANDLE_VALUE) {
    ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  return h;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 3 || std::wstring(argv[1]) != L"-c") {
    return refuse(L"only `sh -c TEXT [NAME ARGS...]` is supported",
                  argc > 1 ? std::wstring(argv[1]) : std::wstring());
  }
  const std::wstring text = argv[2];
  // argv[3] is $0; positional parameters start after it.
  std::vector<std::wstring> positional;
  for (int i = 4; i < argc; ++i) positional.emplace_back(argv[i]);
  const auto words = split_words(text, positional);
  if (!words) return refuse(L"shell syntax this stand-in does not run", text);
  if (words->empty()) return 0;
  const auto program = find_program(words->front());
  if (!program) return refuse(L"not found on PATH", words->front());

  std::wstring line;
  append_quoted(line, words->front());
  for (std::size_t i = 1; i < words->size(); ++i) {
    line += L' ';
    append_quoted(line, (*words)[i]);
  }
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = inheritable_std(STD_INPUT_HANDLE);
  startup.hStdOutput = inheritable_std(STD_OUTPUT_HANDLE);
  startup.hStdError = inheritable_std(STD_ERROR_HANDLE);
  PROCESS_INFORMATION info{};
  if (::CreateProcessW(program->c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                       &startup, &info) == FALSE) {
    return refuse(L"cannot start", *program);
  }
  ::CloseHandle(info.hThread);
  ::WaitForSingleObject(info.hProcess, INFINITE);
  DWORD code = 127;
  ::GetExitCodeProcess(info.hProcess, &code);
  ::CloseHandle(info.hProcess);
  return static_cast<int>(code);
}

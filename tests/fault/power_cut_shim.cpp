// Preloaded (LD_PRELOAD) into the power-cut worker and every git it starts:
// records, in order, what each process does to the files under
// KIV_PC_ROOT that a power cut could undo. Appended to KIV_PC_LOG, one
// record per call, each written with one write(2) on a descriptor opened
// with O_APPEND, so that the processes' records interleave whole:
//
//   "<op>\t<path>\t<second path>\t<content length>\n" and the content
//
// ops: create (a new file), content (what a file holds now: taken when it
// is closed, before it is renamed or linked, and at exit), fsync (the file
// flushed; with its content), writeout (sync_file_range waiting for the
// write: on the device, not yet past its cache), dirsync (a directory
// flushed), rename, link, unlink, mkdir, rmdir, syncfs.
//
// Paths under KIV_PC_SKIP (the remote, which stands for another machine)
// are not recorded. Plain C library calls only: it lives inside git.

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

namespace {

// One flag per descriptor number, set while that descriptor was opened for writing on a recorded
// path. Descriptors at 65536 or above are never tracked, so their contents are never recorded when
// they close.
constexpr int kMaxFd = 65536;
std::atomic<unsigned char> writable[kMaxFd];

template <typename F>
F real(const char* name) {
  // RTLD_NEXT finds the next definition after this library, normally the C library's, so each
  // wrapper reaches the real call and not itself. A null result is not checked.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

using OpenFn = int (*)(const char*, int, ...);
using CloseFn = int (*)(int);
using ReadFn = ssize_t (*)(int, void*, size_t);
using WriteFn = ssize_t (*)(int, const void*, size_t);

// raw_open, raw_close and raw_write call the real functions directly, so the shim's own log writes
// are neither recorded nor re-entered. Each looks its symbol up once, on first use.
int raw_open(const char* path, int flags, mode_t mode = 0) {
  static const auto fn = real<OpenFn>("open");
  return fn(path, flags, mode);
}
int raw_close(int fd) {
  static const auto fn = real<CloseFn>("close");
  return fn(fd);
}
ssize_t raw_write(int fd, const void* data, size_t size) {
  static const auto fn = real<WriteFn>("write");
  return fn(fd, data, size);
}

// An empty variable counts as unset, so KIV_PC_ROOT="" records nothing and KIV_PC_SKIP="" skips
// nothing.
const char* env(const char* name) {
  const char* value = getenv(name);
  return value && *value ? value : nullptr;
}

// An absolute, lexically plain path for `path` taken relative to `dirfd`.
bool absolute(int dirfd, const char* path, char* out) {
  // out must hold PATH_MAX bytes. For a relative path with a descriptor, the directory's name is
  // read from /proc/self/fd, which gives the kernel's current name.
  if (!path) return false;
  if (path[0] == '/') {
    snprintf(out, PATH_MAX, "%s", path);
  } else {
    char base[PATH_MAX];
    if (dirfd == AT_FDCWD) {
      if (!getcwd(base, sizeof base)) return false;
    } else {
      char link[64];
      snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
      const ssize_t n = readlink(link, base, sizeof base - 1);
      if (n <= 0) return false;
      base[n] = '\0';
    }
    const size_t base_len = strlen(base);
    const size_t path_len = strlen(path);
    // The join needs base, '/', path and the terminator. Longer paths make the call fail, so they
    // are not recorded.
    if (base_len + 1 + path_len >= PATH_MAX) return false;
    memcpy(out, base, base_len);
    out[base_len] = '/';
    memcpy(out + base_len + 1, path, path_len + 1);
  }
  // "/./" and a trailing "/." go; ".." is left to the reader.
  for (char* at; (at = strstr(out, "/./"));) memmove(at, at + 2, strlen(at + 2) + 1);
  // Only a trailing "/." is stripped here. For cwd "/h" and path "./a/./b": "/h/./a/./b" becomes
  // "/h/a/b" in the loop; "/h/." becomes "/h".
  const size_t len = strlen(out);
  if (len >= 2 && strcmp(out + len - 2, "/.") == 0) out[len - 2] = '\0';
  return true;
}

// A plain prefix test, so KIV_PC_ROOT should end in '/' to keep a sibling such as "/x/home2" out
// of "/x/home/". A path under KIV_PC_SKIP is dropped even when it is under the root.
bool recorded(const char* path) {
  const char* root = env("KIV_PC_ROOT");
  if (!root || strncmp(path, root, strlen(root)) != 0) return false;
  const char* skip = env("KIV_PC_SKIP");
  return !(skip && strncmp(path, skip, strlen(skip)) == 0);
}

// The header and content are joined in one buffer and sent with one write. With O_APPEND, this
// keeps records from several processes whole. The log is reopened per record, and O_CLOEXEC keeps
// it from leaking into programs exec'd from here. A header that does not fit drops the whole
// record.
void emit(const char* op, const char* a, const char* b, const char* data, size_t size) {
  const char* log = env("KIV_PC_LOG");
  if (!log) return;
  char head[2 * PATH_MAX + 64];
  const int n = snprintf(head, sizeof head, "%s\t%s\t%s\t%zu\n", op, a, b ? b : "", size);
  if (n <= 0 || static_cast<size_t>(n) >= sizeof head) return;
  char* record = static_cast<char*>(malloc(static_cast<size_t>(n) + size));
  if (!record) return;
  memcpy(record, head, static_cast<size_t>(n));
  if (size) memcpy(record + n, data, size);
  const int fd = raw_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    static_cast<void>(raw_write(fd, record, static_cast<size_t>(n) + size));
    raw_close(fd);
  }
  free(record);
}

// The whole content of the regular file at `path`; the caller frees it.
char* content_of(const char* path, size_t* size) {
  *size = 0;
  // Symlinks and non-regular files give null, which the caller records as empty content.
  struct stat info {};
  if (lstat(path, &info) != 0 || !S_ISREG(info.st_mode)) return nullptr;
  const int fd = raw_open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  static const auto do_read = real<ReadFn>("read");
  // The extra byte means a file that has not grown since lstat is read in one pass ending on a
  // zero read. If the buffer fills exactly, the file grew and the capacity doubles.
  size_t cap = static_cast<size_t>(info.st_size) + 1;
  char* buf = static_cast<char*>(malloc(cap));
  for (ssize_t got; buf && (got = do_read(fd, buf + *size, cap - *size)) > 0;) {
    *size += static_cast<size_t>(got);
    if (*size == cap) {
      cap *= 2;
      char* bigger = static_cast<char*>(realloc(buf, cap));
      if (!bigger) {
        free(buf);
        buf = nullptr;
      }
      buf = bigger;
    }
  }
  raw_close(fd);
  return buf;
}

// An unreadable file is still recorded, as zero bytes, so the ordering of records is kept.
void emit_content(const char* op, const char* path) {
  size_t size = 0;
  char* data = content_of(path, &size);
  emit(op, path, nullptr, data ? data : "", size);
  free(data);
}

// Gives the descriptor's current name, so a file renamed while open is recorded under its new
// path.
bool path_of_fd(int fd, char* out) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, out, PATH_MAX - 1);
  if (n <= 0) return false;
  out[n] = '\0';
  return true;
}

// Before a descriptor that was written goes: what the file holds.
void note_fd_content(int fd) {
  // exchange clears the flag as it reads it, so close, fclose and the exit destructor give at most
  // one content record per writable open.
  if (fd < 0 || fd >= kMaxFd || !writable[fd].exchange(0)) return;
  char path[PATH_MAX];
  if (path_of_fd(fd, path) && recorded(path)) emit_content("content", path);
}

bool exists(const char* path) {
  struct stat info {};
  return lstat(path, &info) == 0;
}

// The flag is written even for unrecorded or read-only opens, which clears any value left by an
// earlier descriptor with the same number.
int after_open(int fd, const char* abs, int flags, bool existed) {
  if (fd < 0 || fd >= kMaxFd) return fd;
  const bool writes = (flags & (O_WRONLY | O_RDWR)) != 0;
  writable[fd] = writes && recorded(abs) ? 1 : 0;
  if (writes && recorded(abs)) {
    if (!existed) emit("create", abs, nullptr, nullptr, 0);
    // Truncating an existing file empties it at once, so empty content is recorded before any
    // later write.
    if (existed && (flags & O_TRUNC)) emit("content", abs, nullptr, "", 0);
  }
  return fd;
}

// Existence is checked before the real open. Afterwards, a file made by O_CREAT would look as if
// it had already existed, and its create record would be lost.
int do_open(const char* fn_name, int dirfd, const char* path, int flags, mode_t mode) {
  char abs[PATH_MAX];
  const bool known = absolute(dirfd, path, abs);
  const bool existed = known && exists(abs);
  int fd;
  // Only a plain open at the current directory uses the real open. Everything else goes to openat
  // with its own dirfd.
  if (dirfd == AT_FDCWD && strcmp(fn_name, "openat") != 0) {
    static const auto fn = real<OpenFn>("open");
    fd = fn(path, flags, mode);
  } else {
    using OpenAtFn = int (*)(int, const char*, int, ...);
    static const auto fn = real<OpenAtFn>("openat");
    fd = fn(dirfd, path, flags, mode);
  }
  return known ? after_open(fd, abs, flags, existed) : fd;
}

mode_t mode_arg(int flags, va_list args) {
  // The mode argument is read only when O_CREAT or O_TMPFILE is set, since only then does the
  // caller pass one. It arrives promoted to int.
  return (flags & (O_CREAT | O_TMPFILE)) ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

// Maps an fopen mode to open flags so after_open can judge writes and truncation: "wb" gives
// O_WRONLY|O_CREAT|O_TRUNC, "r+" gives O_RDWR, and "r" gives O_RDONLY.
int flags_of_mode(const char* mode) {
  const bool plus = strchr(mode, '+') != nullptr;
  switch (mode[0]) {
    case 'w':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
    case 'a':
      return (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
    default:
      return plus ? O_RDWR : O_RDONLY;
  }
}

// Called twice per rename or link. The before pass records the source's bytes while its old name
// still reaches them, since a writer may still hold the file open. The after pass, made only on
// success, records the operation itself. The operation is recorded when either side is under the
// root.
void two_paths(const char* op, int olddir, const char* from, int newdir, const char* to,
               bool before) {
  char a[PATH_MAX];
  char b[PATH_MAX];
  if (!absolute(olddir, from, a) || !absolute(newdir, to, b)) return;
  if (!recorded(a) && !recorded(b)) return;
  if (before) {
    struct stat info {};
    if (lstat(a, &info) == 0 && S_ISREG(info.st_mode)) emit_content("content", a);
    return;
  }
  emit(op, a, b, nullptr, 0);
}

void one_path(const char* op, int dirfd, const char* path) {
  char abs[PATH_MAX];
  if (absolute(dirfd, path, abs) && recorded(abs)) emit(op, abs, nullptr, nullptr, 0);
}

// A directory flush becomes dirsync with no content. A file flush records its bytes as read by
// path at that moment.
void synced(const char* op, int fd) {
  char path[PATH_MAX];
  if (!path_of_fd(fd, path) || !recorded(path)) return;
  struct stat info {};
  if (stat(path, &info) == 0 && S_ISDIR(info.st_mode)) {
    emit("dirsync", path, nullptr, nullptr, 0);
  } else {
    emit_content(op, path);
  }
}

// Runs as the library unloads, so descriptors still open and written at exit get their contents
// recorded.
__attribute__((destructor)) void at_exit() {
  for (int fd = 0; fd < kMaxFd; ++fd) note_fd_content(fd);
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return do_open("open", AT_FDCWD, path, flags, mode);
}
int open64(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return do_open("open", AT_FDCWD, path, flags, mode);
}
// The fortified variants take no mode argument, so 0 is passed.
int __open_2(const char* path, int flags) { return do_open("open", AT_FDCWD, path, flags, 0); }
int __open64_2(const char* path, int flags) { return do_open("open", AT_FDCWD, path, flags, 0); }
int openat(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return do_open("openat", dirfd, path, flags, mode);
}
int openat64(int dirfd, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  const mode_t mode = mode_arg(flags, args);
  va_end(args);
  return do_open("openat", dirfd, path, flags, mode);
}
int creat(const char* path, mode_t mode) {
  return do_open("open", AT_FDCWD, path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

// fopen exposes no flags, so they are rebuilt from the mode string, with the same check for
// existence before the call.
FILE* fopen(const char* path, const char* mode) {
  char abs[PATH_MAX];
  const bool known = absolute(AT_FDCWD, path, abs);
  const bool existed = known && exists(abs);
  static const auto fn = real<FILE* (*)(const char*, const char*)>("fopen");
  FILE* file = fn(path, mode);
  if (file && known) after_open(fileno(file), abs, flags_of_mode(mode), existed);
  return file;
}
FILE* fopen64(const char* path, const char* mode) { return fopen(path, mode); }

// No record here: the descriptor was tracked when it was opened.
FILE* fdopen(int fd, const char* mode) {
  static const auto fn = real<FILE* (*)(int, const char*)>("fdopen");
  return fn(fd, mode);  // the descriptor's own open was seen
}

// The stream is flushed first so its buffered bytes are in the file before the content is read.
// The fd is taken before the real fclose releases it.
int fclose(FILE* file) {
  static const auto fn = real<int (*)(FILE*)>("fclose");
  const int fd = file ? fileno(file) : -1;
  if (file) fflush(file);
  note_fd_content(fd);
  return fn(file);
}

int close(int fd) {
  note_fd_content(fd);
  return raw_close(fd);
}

int fsync(int fd) {
  static const auto fn = real<int (*)(int)>("fsync");
  const int done = fn(fd);
  // Only a successful flush is recorded. fdatasync below is recorded as "fsync" too.
  if (done == 0) synced("fsync", fd);
  return done;
}
int fdatasync(int fd) {
  static const auto fn = real<int (*)(int)>("fdatasync");
  const int done = fn(fd);
  if (done == 0) synced("fsync", fd);
  return done;
}
int sync_file_range(int fd, off64_t offset, off64_t count, unsigned int flags) {
  static const auto fn = real<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
  const int done = fn(fd, offset, count, flags);
  // Only a call that waits for the write to finish is recorded as writeout.
  if (done == 0 && (flags & SYNC_FILE_RANGE_WAIT_AFTER)) synced("writeout", fd);
  return done;
}
int syncfs(int fd) {
  static const auto fn = real<int (*)(int)>("syncfs");
  const int done = fn(fd);
  // syncfs and sync carry an empty path, since they flush the whole file system.
  if (done == 0) emit("syncfs", "", nullptr, nullptr, 0);
  return done;
}
void sync() {
  static const auto fn = real<void (*)()>("sync");
  fn();
  emit("syncfs", "", nullptr, nullptr, 0);
}

int rename(const char* from, const char* to) {
  static const auto fn = real<int (*)(const char*, const char*)>("rename");
  // The content pass runs before the real rename and the rename record only after it succeeds, so
  // a failed rename leaves only a content record.
  two_paths("rename", AT_FDCWD, from, AT_FDCWD, to, true);
  const int done = fn(from, to);
  if (done == 0) two_paths("rename", AT_FDCWD, from, AT_FDCWD, to, false);
  return done;
}
int renameat(int olddir, const char* from, int newdir, const char* to) {
  static const auto fn = real<int (*)(int, const char*, int, const char*)>("renameat");
  two_paths("rename", olddir, from, newdir, to, true);
  const int done = fn(olddir, from, newdir, to);
  if (done == 0) two_paths("rename", olddir, from, newdir, to, false);
  return done;
}
int renameat2(int olddir, const char* from, int newdir, const char* to, unsigned int flags) {
  static const auto fn =
      real<int (*)(int, const char*, int, const char*, unsigned int)>("renameat2");
  two_paths("rename", olddir, from, newdir, to, true);
  const int done = fn(olddir, from, newdir, to, flags);
  if (done == 0) two_paths("rename", olddir, from, newdir, to, false);
  return done;
}
int link(const char* from, const char* to) {
  static const auto fn = real<int (*)(const char*, const char*)>("link");
  two_paths("link", AT_FDCWD, from, AT_FDCWD, to, true);
  const int done = fn(from, to);
  if (done == 0) two_paths("link", AT_FDCWD, from, AT_FDCWD, to, false);
  return done;
}
int linkat(int olddir, const char* from, int newdir, const char* to, int flags) {
  static const auto fn = real<int (*)(int, const char*, int, const char*, int)>("linkat");
  two_paths("link", olddir, from, newdir, to, true);
  const int done = fn(olddir, from, newdir, to, flags);
  if (done == 0) two_paths("link", olddir, from, newdir, to, false);
  return done;
}
int unlink(const char* path) {
  static const auto fn = real<int (*)(const char*)>("unlink");
  // Recorded only after success. The file's bytes need no record because the name is gone.
  const int done = fn(path);
  if (done == 0) one_path("unlink", AT_FDCWD, path);
  return done;
}
int unlinkat(int dirfd, const char* path, int flags) {
  static const auto fn = real<int (*)(int, const char*, int)>("unlinkat");
  const int done = fn(dirfd, path, flags);
  // AT_REMOVEDIR makes this a directory removal, so it is recorded as rmdir.
  if (done == 0) one_path((flags & AT_REMOVEDIR) ? "rmdir" : "unlink", dirfd, path);
  return done;
}
int remove(const char* path) {
  char abs[PATH_MAX];
  struct stat info {};
  // Whether the path is a directory must be read before remove deletes it, to choose between rmdir
  // and unlink.
  const bool dir = absolute(AT_FDCWD, path, abs) && lstat(abs, &info) == 0 && S_ISDIR(info.st_mode);
  static const auto fn = real<int (*)(const char*)>("remove");
  const int done = fn(path);
  if (done == 0) one_path(dir ? "rmdir" : "unlink", AT_FDCWD, path);
  return done;
}
int rmdir(const char* path) {
  static const auto fn = real<int (*)(const char*)>("rmdir");
  const int done = fn(path);
  if (done == 0) one_path("rmdir", AT_FDCWD, path);
  return done;
}
int mkdir(const char* path, mode_t mode) {
  static const auto fn = real<int (*)(const char*, mode_t)>("mkdir");
  const int done = fn(path, mode);
  // Only a successful mkdir is recorded, by its absolute path; mkdirat resolves the path against
  // its dirfd the same way.
  if (done == 0) one_path("mkdir", AT_FDCWD, path);
  return done;
}
int mkdirat(int dirfd, const char* path, mode_t mode) {
  static const auto fn = real<int (*)(int, const char*, mode_t)>("mkdirat");
  const int done = fn(dirfd, path, mode);
  if (done == 0) one_path("mkdir", dirfd, path);
  return done;
}

}  // extern "C"

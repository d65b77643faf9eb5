// The start of every Kestrun AppImage: this program, with the application's
// squashfs image appended right after its own ELF bytes.
//
//   Kestrun.AppImage [ARGS...]                      mount the image with FUSE
//                                                   and run its AppRun
//   Kestrun.AppImage --appimage-extract             unpack the image into
//                                                   ./squashfs-root
//   Kestrun.AppImage --appimage-extract-and-run ... unpack into a temporary
//                                                   folder, run AppRun there,
//                                                   remove the folder after
//   Kestrun.AppImage --appimage-offset              print where the image
//                                                   starts
//
// AppRun runs with APPDIR (the mount or the unpacked folder), APPIMAGE (this
// file's full path), ARGV0 (the name it was started by) and OWD (the working
// folder at start). APPIMAGE_EXTRACT_AND_RUN=1 in the environment chooses the
// unpacking road without the option, and so does a FUSE mount that fails
// (no /dev/fuse, no fusermount3, a container without the right), after a note
// on standard error.
//
// This process stays as the parent of AppRun: it serves the mount (or waits
// to remove the unpacked folder), passes on the signals that end programs and
// exits with AppRun's status.
#define _GNU_SOURCE
#define FUSE_USE_VERSION 32

#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fuse3/fuse_lowlevel.h>
#include <squashfuse/ll.h>
#include <squashfuse/squashfuse.h>

static const char kExtractOption[] = "--appimage-extract";
static const char kExtractAndRunOption[] = "--appimage-extract-and-run";
static const char kOffsetOption[] = "--appimage-offset";
static const char kPrefix[] = "--appimage-";

static void complain(const char* what, const char* detail) {
  fprintf(stderr, "appimage: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
}

// A file cut short or corrupted is told apart from a system without FUSE:
// downloading it again is the cure, not installing anything.
static void damaged(const char* format, ...) __attribute__((format(printf, 1, 2)));
static void damaged(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("appimage: this AppImage is damaged or incomplete: ", stderr);
  vfprintf(stderr, format, args);
  fputs("\n", stderr);
  va_end(args);
}

// ---- Where the image starts --------------------------------------------

// This file, opened once: every reader (the ELF header, the squashfs header,
// the unpacking, the mount) takes the same descriptor, so a new file renamed
// over this one meanwhile (a self-update) is never half read.
static int open_this_file(void) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) complain("cannot read this file", strerror(errno));
  return fd;
}

static off_t size_of(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 ? info.st_size : 0;
}

// The end of this program's own ELF bytes: the furthest of its headers,
// sections and segments. The squashfs image begins there. A file too short
// for what its headers describe is damaged; this says where it ends.
static int elf_end(int fd, off_t* end) {
  const off_t size = size_of(fd);
  const char* failed = NULL;
  off_t wanted = 0;
  Elf64_Ehdr header;
  off_t furthest = sizeof header;
  if (pread(fd, &header, sizeof header, 0) != (ssize_t)sizeof header) {
    failed = "its ELF header";
    wanted = sizeof header;
  } else if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
             header.e_ident[EI_CLASS] != ELFCLASS64) {
    failed = "its ELF header (no 64-bit ELF mark)";
  } else {
    off_t tables = (off_t)(header.e_shoff + (uint64_t)header.e_shnum * header.e_shentsize);
    if (tables > furthest) furthest = tables;
    tables = (off_t)(header.e_phoff + (uint64_t)header.e_phnum * header.e_phentsize);
    if (tables > furthest) furthest = tables;
    for (unsigned i = 0; !failed && i < header.e_shnum; ++i) {
      Elf64_Shdr section;
      off_t at = (off_t)(header.e_shoff + (uint64_t)i * header.e_shentsize);
      if (pread(fd, &section, sizeof section, at) != (ssize_t)sizeof section) {
        failed = "its ELF section table";
        wanted = at + (off_t)sizeof section;
      } else if (section.sh_type != SHT_NOBITS &&
                 (off_t)(section.sh_offset + section.sh_size) > furthest) {
        furthest = (off_t)(section.sh_offset + section.sh_size);
      }
    }
    for (unsigned i = 0; !failed && i < header.e_phnum; ++i) {
      Elf64_Phdr segment;
      off_t at = (off_t)(header.e_phoff + (uint64_t)i * header.e_phentsize);
      if (pread(fd, &segment, sizeof segment, at) != (ssize_t)sizeof segment) {
        failed = "its ELF program headers";
        wanted = at + (off_t)sizeof segment;
      } else if ((off_t)(segment.p_offset + segment.p_filesz) > furthest) {
        furthest = (off_t)(segment.p_offset + segment.p_filesz);
      }
    }
    if (!failed && furthest > size) {
      failed = "the runtime part";
      wanted = furthest;
    }
  }
  if (failed) {
    if (wanted > 0)
      damaged("cannot read %s: the file ends at byte %lld, before byte %lld", failed,
              (long long)size, (long long)wanted);
    else
      damaged("cannot read %s", failed);
    return -1;
  }
  *end = furthest;
  return 0;
}

static uint64_t little_endian(const unsigned char* bytes, int count) {
  uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// The squashfs image after the runtime: its mark, its whole length (the
// superblock's bytes_used) inside the file, and every value of the
// superblock that the reader divides by, shifts by or seeks to. Reading a
// cut image through FUSE would only fail later, file by file, and a zero or
// odd block size crashes the reader outright.
static int check_image(int fd, off_t offset) {
  unsigned char superblock[96];
  ssize_t got = pread(fd, superblock, sizeof superblock, offset);
  const long long size = (long long)size_of(fd);
  if (got != (ssize_t)sizeof superblock) {
    damaged("cannot read the squashfs header at byte %lld: the file ends at byte %lld",
            (long long)offset, size);
    return -1;
  }
  if (memcmp(superblock, "hsqs", 4) != 0) {
    damaged("no squashfs image at byte %lld", (long long)offset);
    return -1;
  }
  uint64_t used = little_endian(superblock + 40, 8);
  if (used > (uint64_t)size || (long long)used > size - (long long)offset) {
    damaged("the squashfs image at byte %lld needs %llu bytes, the file holds %lld after it",
            (long long)offset, (unsigned long long)used, size - (long long)offset);
    return -1;
  }
  const unsigned block_size = (unsigned)little_endian(superblock + 12, 4);
  const unsigned compression = (unsigned)little_endian(superblock + 20, 2);
  const unsigned block_log = (unsigned)little_endian(superblock + 22, 2);
  const unsigned major = (unsigned)little_endian(superblock + 28, 2);
  const unsigned minor = (unsigned)little_endian(superblock + 30, 2);
  char wrong[160] = "";
  if (major != 4 || minor != 0) {
    snprintf(wrong, sizeof wrong, "squashfs version %u.%u, not 4.0", major, minor);
  } else if (compression < 1 || compression > 6) {  // gzip, lzma, lzo, xz, lz4, zstd
    snprintf(wrong, sizeof wrong, "unknown compression %u", compression);
  } else if (block_size < 4096 || block_size > (1u << 20) || (block_size & (block_size - 1))) {
    snprintf(wrong, sizeof wrong, "block size %u, not a power of two from 4096 to 1048576",
             block_size);
  } else if (block_log >= 32 || (1u << block_log) != block_size) {
    snprintf(wrong, sizeof wrong, "block size %u with block log %u", block_size, block_log);
  } else {
    // Where each table starts, counted from the image's start; the last three
    // may be absent (all bits set).
    static const struct {
      const char* name;
      int at;
      int optional;
    } tables[] = {{"id", 48, 0},        {"xattr", 56, 1},    {"inode", 64, 0},
                  {"directory", 72, 0}, {"fragment", 80, 1}, {"export", 88, 1}};
    for (size_t i = 0; !wrong[0] && i < sizeof tables / sizeof tables[0]; ++i) {
      uint64_t start = little_endian(superblock + tables[i].at, 8);
      if (tables[i].optional && start == UINT64_MAX) continue;
      if (start >= used)
        snprintf(wrong, sizeof wrong, "its %s table starts at byte %llu, past its end at %llu",
                 tables[i].name, (unsigned long long)start, (unsigned long long)used);
    }
    uint64_t root = little_endian(superblock + 32, 8);
    uint64_t inodes = little_endian(superblock + 64, 8);
    if (!wrong[0] && ((root & 0xffff) >= 8192 || (root >> 16) >= used - inodes))
      snprintf(wrong, sizeof wrong, "its root folder's entry lies past its end");
  }
  if (wrong[0]) {
    damaged("the squashfs header at byte %lld is wrong: %s", (long long)offset, wrong);
    return -1;
  }
  return 0;
}

// ---- Unpacking ----------------------------------------------------------

// A name from the image that may become one file in the folder being
// written: no separators, no "." or "..".
static int safe_name(const char* name) {
  return name[0] && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 && !strchr(name, '/');
}

// Large files (ICU's data library is two thirds of the image) are read by
// several threads at once, each with a handle of its own on the image:
// unpacking waits on decompression, not on writing.
#define PARALLEL_FROM (4u << 20)
#define MAX_HELPERS 3

struct unpacker {
  sqfs fs;
  int image;  // this file
  off_t offset;
  sqfs helpers[MAX_HELPERS];
  int helper_count;  // opened so far; -1 once opening one failed
};

struct stripe_job {
  sqfs* fs;
  sqfs_inode inode;  // values only: valid with any handle on the same image
  int fd;
  uint64_t size;
  uint64_t chunk;
  uint64_t* next;  // the next chunk to take, shared
  int* failed;     // shared: errno of the first failure, else 0
};

static void* copy_stripes(void* argument) {
  struct stripe_job* job = argument;
  char* buffer = malloc(job->chunk);
  if (!buffer) {
    __atomic_store_n(job->failed, ENOMEM, __ATOMIC_RELAXED);
    return NULL;
  }
  for (;;) {
    if (__atomic_load_n(job->failed, __ATOMIC_RELAXED)) break;
    uint64_t at = __atomic_fetch_add(job->next, 1, __ATOMIC_RELAXED) * job->chunk;
    if (at >= job->size) break;
    sqfs_off_t piece = (sqfs_off_t)(job->size - at < job->chunk ? job->size - at : job->chunk);
    if (sqfs_read_range(job->fs, &job->inode, (sqfs_off_t)at, &piece, buffer) != SQFS_OK ||
        piece <= 0) {
      __atomic_store_n(job->failed, EBADMSG, __ATOMIC_RELAXED);  // the image
      break;
    }
    for (sqfs_off_t written = 0; job->fd >= 0 && written < piece;) {
      ssize_t n = pwrite(job->fd, buffer + written, (size_t)(piece - written),
                         (off_t)(at + (uint64_t)written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        __atomic_store_n(job->failed, n < 0 ? errno : EIO, __ATOMIC_RELAXED);
        break;
      }
      written += n;
    }
  }
  free(buffer);
  return NULL;
}

// How many helper handles are open: as many as asked, fewer when the
// machine has fewer processors or one cannot be opened (then the file is
// simply read by fewer threads).
static int open_helpers(struct unpacker* unpacker) {
  if (unpacker->helper_count != 0) return unpacker->helper_count < 0 ? 0 : unpacker->helper_count;
  long processors = sysconf(_SC_NPROCESSORS_ONLN);
  int wanted =
      processors > 1 ? (int)(processors - 1 < MAX_HELPERS ? processors - 1 : MAX_HELPERS) : 0;
  int opened = 0;
  while (opened < wanted && sqfs_init(&unpacker->helpers[opened], unpacker->image,
                                      (size_t)unpacker->offset) == SQFS_OK)
    ++opened;
  unpacker->helper_count = opened > 0 ? opened : -1;
  return opened;
}

static int copy_parallel(struct unpacker* unpacker, sqfs_inode* inode, int fd, int helpers) {
  uint64_t next = 0;
  int failed = 0;
  struct stripe_job jobs[MAX_HELPERS + 1];
  pthread_t threads[MAX_HELPERS];
  int started = 0;
  for (int i = 0; i <= helpers; ++i) {
    jobs[i].fs = i == 0 ? &unpacker->fs : &unpacker->helpers[i - 1];
    jobs[i].inode = *inode;
    jobs[i].fd = fd;
    jobs[i].size = inode->xtra.reg.file_size;
    jobs[i].chunk = unpacker->fs.sb.block_size;  // whole blocks: each decompressed once
    jobs[i].next = &next;
    jobs[i].failed = &failed;
  }
  for (int i = 1; i <= helpers; ++i)
    if (pthread_create(&threads[started], NULL, copy_stripes, &jobs[i]) == 0) ++started;
  copy_stripes(&jobs[0]);
  for (int i = 0; i < started; ++i) pthread_join(threads[i], NULL);
  if (failed) errno = failed;
  return failed ? -1 : 0;
}

static void close_unpacker(struct unpacker* unpacker) {
  for (int i = 0; i < unpacker->helper_count; ++i) sqfs_destroy(&unpacker->helpers[i]);
  sqfs_destroy(&unpacker->fs);
}

// Without a folder (-1) the file is only read: whether the image holds it whole.
static int copy_file(struct unpacker* unpacker, sqfs_inode* inode, int folder, const char* name,
                     mode_t mode) {
  sqfs* fs = &unpacker->fs;
  int fd = -1;
  if (folder >= 0) {
    if (unlinkat(folder, name, 0) != 0 && errno != ENOENT) return -1;
    fd = openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
  }
  static char buffer[1 << 17];
  uint64_t size = inode->xtra.reg.file_size;
  int ok = 1;
  int helpers = size >= PARALLEL_FROM ? open_helpers(unpacker) : 0;
  if (helpers > 0) {
    ok = copy_parallel(unpacker, inode, fd, helpers) == 0;
    size = 0;
  }
  for (uint64_t at = 0; ok && at < size;) {
    sqfs_off_t piece =
        size - at < sizeof buffer ? (sqfs_off_t)(size - at) : (sqfs_off_t)sizeof buffer;
    if (sqfs_read_range(fs, inode, (sqfs_off_t)at, &piece, buffer) != SQFS_OK || piece <= 0) {
      errno = EBADMSG;  // the image, not the folder written
      ok = 0;
      break;
    }
    for (sqfs_off_t written = 0; fd >= 0 && ok && written < piece;) {
      ssize_t n = write(fd, buffer + written, (size_t)(piece - written));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0)
        ok = 0;
      else
        written += n;
    }
    at += (uint64_t)piece;
  }
  if (fd < 0) return ok ? 0 : -1;
  if (ok && fchmod(fd, mode) != 0) ok = 0;
  int saved = errno;
  if (close(fd) != 0 && ok) return -1;
  errno = saved;
  return ok ? 0 : -1;
}

static int make_link(sqfs* fs, sqfs_inode* inode, int folder, const char* name) {
  size_t size = 0;
  if (sqfs_readlink(fs, inode, NULL, &size) != SQFS_OK) return errno = EBADMSG, -1;
  char* target = malloc(size + 1);
  if (!target) return -1;
  int rc = -1;
  if (sqfs_readlink(fs, inode, target, &size) == SQFS_OK) {
    target[size] = '\0';
    if (folder < 0)
      rc = 0;
    else if (unlinkat(folder, name, 0) == 0 || errno == ENOENT)
      rc = symlinkat(target, folder, name);
  } else {
    errno = EBADMSG;
  }
  free(target);
  return rc;
}

// The folder `name` inside `folder`, made when missing; never through a link.
static int enter_folder(int folder, const char* name) {
  if (mkdirat(folder, name, 0700) != 0 && errno != EEXIST) return -1;
  return openat(folder, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

#define MAX_DEPTH 256

// Every entry of the image under `destination` (made when missing): folders,
// regular files with their permission bits, symbolic links as they are.
// Device nodes, pipes and sockets are left out. Each file is opened relative
// to the folder above it, so no link in the image can lead a write outside.
// Without a destination every entry is only read, to name the first that
// cannot be.
static int extract_image(int image, off_t offset, const char* destination) {
  struct unpacker unpacker = {.image = image, .offset = offset};
  if (sqfs_init(&unpacker.fs, image, (size_t)offset) != SQFS_OK) {
    damaged("the squashfs image at byte %lld cannot be opened", (long long)offset);
    return -1;
  }
  int folders[MAX_DEPTH];
  mode_t modes[MAX_DEPTH];
  int depth = 0;
  int rc = -1;
  folders[0] = destination ? enter_folder(AT_FDCWD, destination) : -1;
  modes[0] = 0755;
  if (destination && folders[0] < 0) {
    complain(destination, strerror(errno));
    close_unpacker(&unpacker);
    return -1;
  }
  sqfs_traverse walk;
  if (sqfs_traverse_open(&walk, &unpacker.fs, sqfs_inode_root(&unpacker.fs)) != SQFS_OK) {
    damaged("cannot read the image's root folder");
    goto out;
  }
  sqfs_err err = SQFS_OK;
  while (sqfs_traverse_next(&walk, &err)) {
    if (walk.dir_end) {
      // Permission bits last, so a read-only folder is still filled first.
      if (folders[depth] >= 0) {
        fchmod(folders[depth], modes[depth]);
        close(folders[depth]);
      }
      --depth;
      continue;
    }
    const char* name = sqfs_dentry_name(&walk.entry);
    if (!safe_name(name)) {
      complain("the image holds an unsafe name", walk.path);
      goto close_walk;
    }
    sqfs_inode inode;
    if (sqfs_inode_get(&unpacker.fs, &inode, sqfs_dentry_inode(&walk.entry)) != SQFS_OK) {
      damaged("cannot read %s in the image", walk.path);
      goto close_walk;
    }
    mode_t type = sqfs_dentry_mode(&walk.entry);
    mode_t mode = inode.base.mode & 07777;
    int done = 0;
    if (S_ISDIR(type)) {
      if (depth + 1 >= MAX_DEPTH) {
        complain("the image nests folders too deep", walk.path);
        goto close_walk;
      }
      int inner = destination ? enter_folder(folders[depth], name) : -1;
      done = inner >= 0 || !destination ? 0 : -1;
      if (done == 0) {
        folders[++depth] = inner;
        modes[depth] = mode | S_IRWXU;
      }
    } else if (S_ISREG(type)) {
      done = copy_file(&unpacker, &inode, folders[depth], name, mode);
    } else if (S_ISLNK(type)) {
      done = make_link(&unpacker.fs, &inode, folders[depth], name);
    }
    if (done != 0 && errno == EBADMSG) {
      damaged("cannot read %s in the image", walk.path);
      goto close_walk;
    }
    if (done != 0) {
      complain(walk.path, strerror(errno));
      goto close_walk;
    }
  }
  if (err != SQFS_OK) {
    damaged("cannot read the image's folders");
    goto close_walk;
  }
  sqfs_inode root;
  if (destination &&
      sqfs_inode_get(&unpacker.fs, &root, sqfs_inode_root(&unpacker.fs)) == SQFS_OK) {
    fchmod(folders[0], (root.base.mode & 07777) | S_IRWXU);
  }
  rc = 0;
close_walk:
  sqfs_traverse_close(&walk);
out:
  for (; depth >= 0; --depth)
    if (folders[depth] >= 0) close(folders[depth]);
  close_unpacker(&unpacker);
  return rc;
}

static int remove_entry(const char* path, const struct stat* info, int kind, struct FTW* where) {
  (void)info;
  (void)where;
  // What cannot be removed stays; the rest still goes.
  (void)(kind == FTW_DP ? rmdir(path) : unlink(path));
  return 0;
}

static void remove_tree(const char* path) {
  nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

// ---- Running AppRun -----------------------------------------------------

// Set for AppRun to this runtime's pid. A self-update's restart runs the new
// AppImage in the very process that ran the application; that new runtime
// finds its parent here and tells it (SIGUSR1) that the application has left,
// so the old runtime lets go of its mount or unpacked folder and of its own
// file, and only waits on for the exit status to pass back.
static const char kRuntimeVariable[] = "KESTRUN_APPIMAGE_RUNTIME";

static volatile pid_t g_child = 0;
static volatile sig_atomic_t g_app_left = 0;
static int g_fuse_fd = -1;  // closed in AppRun's process: only the server holds it

static void pass_on(int signal_number) {
  if (g_child > 0) kill(g_child, signal_number);
}

static void note_app_left(int signal_number, siginfo_t* info, void* context) {
  (void)signal_number;
  (void)context;
  if (g_child > 0 && info->si_pid == g_child) g_app_left = 1;
}

static void pass_on_ending_signals(void) {
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = pass_on;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGQUIT};
  for (size_t i = 0; i < sizeof signals / sizeof signals[0]; ++i)
    sigaction(signals[i], &action, NULL);
  // Not restarted: the wait for AppRun returns to let go at once.
  memset(&action, 0, sizeof action);
  action.sa_sigaction = note_app_left;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  sigaction(SIGUSR1, &action, NULL);
}

// The runtime whose application this process was, told that it has left.
// Only a parent that set the variable to its own pid is told: no other
// process gets a signal it does not expect.
static void tell_previous_runtime(void) {
  const char* value = getenv(kRuntimeVariable);
  pid_t parent = getppid();
  if (value && parent > 1 && strtoll(value, NULL, 10) == (long long)parent) kill(parent, SIGUSR1);
  unsetenv(kRuntimeVariable);
}

// Read errors the mount served, counted in memory shared with AppRun's
// process, which must not blame a missing file when its start failed on one.
struct read_errors {
  int count;
  char what[48];  // the first thing that could not be read
};
static struct read_errors* g_read_errors = NULL;

static void read_failed(const char* what) {
  if (!g_read_errors) return;
  if (__atomic_fetch_add(&g_read_errors->count, 1, __ATOMIC_SEQ_CST) == 0)
    snprintf(g_read_errors->what, sizeof g_read_errors->what, "%s", what);
}

static int read_errors_seen(void) {
  return g_read_errors && __atomic_load_n(&g_read_errors->count, __ATOMIC_SEQ_CST) > 0;
}

// The reading calls of squashfuse's FUSE operations pass through these
// (the link wraps them), so a damaged image is told from a missing file.
sqfs_err __real_sqfs_inode_get(sqfs* fs, sqfs_inode* inode, sqfs_inode_id id);
sqfs_err __wrap_sqfs_inode_get(sqfs* fs, sqfs_inode* inode, sqfs_inode_id id) {
  sqfs_err err = __real_sqfs_inode_get(fs, inode, id);
  if (err != SQFS_OK) read_failed("an entry of the inode table");
  return err;
}
sqfs_err __real_sqfs_dir_open(sqfs* fs, sqfs_inode* inode, sqfs_dir* dir, off_t offset);
sqfs_err __wrap_sqfs_dir_open(sqfs* fs, sqfs_inode* inode, sqfs_dir* dir, off_t offset) {
  sqfs_err err = __real_sqfs_dir_open(fs, inode, dir, offset);
  if (err != SQFS_OK) read_failed("a folder");
  return err;
}
bool __real_sqfs_dir_next(sqfs* fs, sqfs_dir* dir, sqfs_dir_entry* entry, sqfs_err* err);
bool __wrap_sqfs_dir_next(sqfs* fs, sqfs_dir* dir, sqfs_dir_entry* entry, sqfs_err* err) {
  bool more = __real_sqfs_dir_next(fs, dir, entry, err);
  if (!more && *err != SQFS_OK) read_failed("a folder");
  return more;
}
sqfs_err __real_sqfs_dir_lookup(sqfs* fs, sqfs_inode* inode, const char* name, size_t namelen,
                                sqfs_dir_entry* entry, bool* found);
sqfs_err __wrap_sqfs_dir_lookup(sqfs* fs, sqfs_inode* inode, const char* name, size_t namelen,
                                sqfs_dir_entry* entry, bool* found) {
  sqfs_err err = __real_sqfs_dir_lookup(fs, inode, name, namelen, entry, found);
  if (err != SQFS_OK) read_failed("a folder");
  return err;
}
sqfs_err __real_sqfs_read_range(sqfs* fs, sqfs_inode* inode, sqfs_off_t start, sqfs_off_t* size,
                                void* buffer);
sqfs_err __wrap_sqfs_read_range(sqfs* fs, sqfs_inode* inode, sqfs_off_t start, sqfs_off_t* size,
                                void* buffer) {
  sqfs_err err = __real_sqfs_read_range(fs, inode, start, size, buffer);
  if (err != SQFS_OK) read_failed("a file's blocks");
  return err;
}
sqfs_err __real_sqfs_readlink(sqfs* fs, sqfs_inode* inode, char* buffer, size_t* size);
sqfs_err __wrap_sqfs_readlink(sqfs* fs, sqfs_inode* inode, char* buffer, size_t* size) {
  sqfs_err err = __real_sqfs_readlink(fs, inode, buffer, size);
  if (err != SQFS_OK) read_failed("a symbolic link");
  return err;
}

// Starts <appdir>/AppRun with the arguments after the first `skip` and the
// launcher's variables set; gives its pid, or -1. Everything is prepared
// before the fork: the serving thread may hold the allocator's lock then.
static pid_t start_app_run(const char* appdir, const char* self, const char* argv0, int argc,
                           char** argv, int skip) {
  char app_run[PATH_MAX];
  if (snprintf(app_run, sizeof app_run, "%s/AppRun", appdir) >= (int)sizeof app_run) {
    errno = ENAMETOOLONG;
    return -1;
  }
  char owd[PATH_MAX];
  if (getcwd(owd, sizeof owd)) setenv("OWD", owd, 1);
  setenv("APPDIR", appdir, 1);
  setenv("APPIMAGE", self, 1);
  setenv("ARGV0", argv0, 1);
  char pid[24];
  snprintf(pid, sizeof pid, "%lld", (long long)getpid());
  setenv(kRuntimeVariable, pid, 1);
  char** args = calloc((size_t)(argc - skip + 1), sizeof *args);
  if (!args) return -1;
  args[0] = app_run;
  for (int i = 1 + skip; i < argc; ++i) args[i - skip] = argv[i];
  pid_t child = fork();
  if (child != 0) {
    free(args);
    return child;
  }
  if (g_fuse_fd >= 0) close(g_fuse_fd);
  execv(app_run, args);
  // A start that failed on a read error is the image's damage, which the
  // runtime names once AppRun's process has ended.
  if (!read_errors_seen()) {
    char line[PATH_MAX + 128];
    int n =
        snprintf(line, sizeof line, "appimage: cannot start %s: %s\n", app_run, strerror(errno));
    if (n > 0) (void)!write(STDERR_FILENO, line, (size_t)n < sizeof line ? (size_t)n : sizeof line);
  }
  _exit(127);
}

// AppRun's status as this program's exit status (128 + the signal for a
// child that a signal ended). Processes this one adopted meanwhile (those
// the application left when a restart ran a new runtime in its process)
// are reaped on the way. Once the application has left (see
// kRuntimeVariable), `let_go` runs once.
static int wait_for_app_run(pid_t child, void (*let_go)(void*), void* what) {
  int status = 0;
  for (;;) {
    if (g_app_left && let_go) {
      let_go(what);
      let_go = NULL;
    }
    pid_t ended = waitpid(-1, &status, 0);
    if (ended == child) break;
    if (ended < 0 && errno != EINTR) return 127;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

// A new private folder under $TMPDIR (else /tmp) named after `stem`; says
// which folder could not be used.
static int make_temp_folder(char* out, size_t size, const char* stem) {
  const char* base = getenv("TMPDIR");
  const int from_variable = base && *base;
  if (!from_variable) base = "/tmp";
  if (snprintf(out, size, "%s/%sXXXXXX", base, stem) >= (int)size)
    errno = ENAMETOOLONG;
  else if (mkdtemp(out))
    return 0;
  fprintf(stderr, "appimage: cannot make a temporary folder in %s%s: %s\n", base,
          from_variable ? " (TMPDIR)" : "", strerror(errno));
  return -1;
}

struct unpacked {
  char folder[PATH_MAX];
  int* image;
  int removed;
};

static void let_go_of_folder(void* argument) {
  struct unpacked* unpacked = argument;
  remove_tree(unpacked->folder);
  unpacked->removed = 1;
  close(*unpacked->image);
  *unpacked->image = -1;
}

static int extract_and_run(int* image, const char* self, off_t offset, int argc, char** argv,
                           int skip) {
  struct unpacked unpacked = {.image = image};
  if (make_temp_folder(unpacked.folder, sizeof unpacked.folder, "appimage_extracted_") != 0)
    return 127;
  if (extract_image(*image, offset, unpacked.folder) != 0) {
    remove_tree(unpacked.folder);
    return 127;
  }
  pass_on_ending_signals();
  pid_t child = start_app_run(unpacked.folder, self, argv[0], argc, argv, skip);
  int status = 127;
  if (child < 0) {
    complain("cannot start AppRun", strerror(errno));
  } else {
    g_child = child;
    status = wait_for_app_run(child, let_go_of_folder, &unpacked);
  }
  if (!unpacked.removed) remove_tree(unpacked.folder);
  return status;
}

// ---- The FUSE mount ------------------------------------------------------

static void* serve(void* session) {
  fuse_session_loop((struct fuse_session*)session);
  return NULL;
}

// Ends the mount even while a file of it is still open (a process the
// application left running): the kernel drops it once nothing uses it.
// Whether the mount is gone.
static int detach(const char* mountpoint) {
  if (umount2(mountpoint, MNT_DETACH) == 0) return 1;
  pid_t helper = fork();
  if (helper == 0) {
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
      dup2(null, STDOUT_FILENO);
      dup2(null, STDERR_FILENO);
    }
    execlp("fusermount3", "fusermount3", "-u", "-q", "-z", mountpoint, (char*)NULL);
    _exit(127);
  }
  int status = 0;
  while (helper > 0 && waitpid(helper, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return helper > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// squashfuse keeps one decompressed block: the program's start touches pages
// of a dozen libraries in turn, and each miss decompresses a whole block again.
// Some megabytes of blocks keep what the start comes back to.
#define BLOCK_CACHE_BYTES (8u << 20)

static void widen_block_cache(sqfs* fs) {
  size_t count = BLOCK_CACHE_BYTES / (fs->sb.block_size ? fs->sb.block_size : 1);
  if (count <= 1) return;
  sqfs_cache wider;
  if (sqfs_block_cache_init(&wider, count) != SQFS_OK) return;
  sqfs_cache_destroy(&fs->data_cache);
  fs->data_cache = wider;
}

struct mounted {
  char mountpoint[PATH_MAX];
  sqfs_ll* ll;
  struct fuse_session* session;
  pthread_t server;
  int serving;
  int* image;
  int ended;
};

// Stops serving once nothing uses the mount any more, then lets go of it and
// of this file.
static void end_mount(void* argument) {
  struct mounted* mounted = argument;
  if (mounted->ended) return;
  mounted->ended = 1;
  int detached = 0;
  if (mounted->serving) {
    fuse_session_exit(mounted->session);
    detached = detach(mounted->mountpoint);
    pthread_join(mounted->server, NULL);
  }
  if (!detached) fuse_session_unmount(mounted->session);
  fuse_session_destroy(mounted->session);
  g_fuse_fd = -1;
  sqfs_ll_destroy(mounted->ll);
  free(mounted->ll);
  rmdir(mounted->mountpoint);
  if (g_app_left) {
    close(*mounted->image);
    *mounted->image = -1;
  }
}

// After AppRun failed on a read error: which entry of the image cannot be
// read, found by reading every one as the unpacking does.
static void name_the_damage(int image, off_t offset) {
  char what[sizeof g_read_errors->what];
  snprintf(what, sizeof what, "%s", g_read_errors->what);
  g_read_errors = NULL;  // the reading below counts nothing
  if (extract_image(image, offset, NULL) == 0) damaged("cannot read %s in the image", what);
}

// -1 when the image could not be mounted (nothing started), -2 when it could
// not be read or no temporary folder could be made (said here); AppRun's
// status otherwise.
static int mount_and_run(int* image, const char* self, off_t offset, int argc, char** argv) {
  const char* slash = strrchr(self, '/');
  char stem[64];
  snprintf(stem, sizeof stem, ".mount_%.8s", slash ? slash + 1 : self);
  struct mounted mounted = {.image = image};
  if (make_temp_folder(mounted.mountpoint, sizeof mounted.mountpoint, stem) != 0) return -2;

  mounted.ll = calloc(1, sizeof *mounted.ll);
  if (!mounted.ll || sqfs_init(&mounted.ll->fs, *image, (size_t)offset) != SQFS_OK ||
      sqfs_ll_init(mounted.ll) != SQFS_OK) {
    free(mounted.ll);
    rmdir(mounted.mountpoint);
    damaged("the squashfs image at byte %lld cannot be opened", (long long)offset);
    return -2;
  }
  widen_block_cache(&mounted.ll->fs);
  struct fuse_lowlevel_ops ops;
  memset(&ops, 0, sizeof ops);
  ops.getattr = sqfs_ll_op_getattr;
  ops.opendir = sqfs_ll_op_opendir;
  ops.releasedir = sqfs_ll_op_releasedir;
  ops.readdir = sqfs_ll_op_readdir;
  ops.lookup = sqfs_ll_op_lookup;
  ops.open = sqfs_ll_op_open;
  ops.create = sqfs_ll_op_create;
  ops.release = sqfs_ll_op_release;
  ops.read = sqfs_ll_op_read;
  ops.readlink = sqfs_ll_op_readlink;
  ops.listxattr = sqfs_ll_op_listxattr;
  ops.getxattr = sqfs_ll_op_getxattr;
  ops.forget = sqfs_ll_op_forget;
  ops.statfs = stfs_ll_op_statfs;

  char name[] = "appimage";
  char option[] = "-o";
  char settings[] = "ro,nodev,nosuid,subtype=appimage";
  char* fuse_argv[] = {name, option, settings, NULL};
  struct fuse_args args = FUSE_ARGS_INIT(3, fuse_argv);
  sqfs_ll_chan channel;
  // libfuse's own complaints (no /dev/fuse, no fusermount3) would only
  // confuse: the caller says what happens instead.
  int saved_stderr = dup(STDERR_FILENO);
  int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (null >= 0) dup2(null, STDERR_FILENO);
  sqfs_err made = sqfs_ll_mount(&channel, mounted.mountpoint, &args, &ops, sizeof ops, mounted.ll);
  if (saved_stderr >= 0) {
    dup2(saved_stderr, STDERR_FILENO);
    close(saved_stderr);
  }
  if (null >= 0) close(null);
  if (made != SQFS_OK) {
    sqfs_ll_destroy(mounted.ll);
    free(mounted.ll);
    rmdir(mounted.mountpoint);
    return -1;
  }
  mounted.session = channel.session;
  g_fuse_fd = fuse_session_fd(channel.session);
  void* shared =
      mmap(NULL, sizeof *g_read_errors, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared != MAP_FAILED) g_read_errors = shared;

  // The thread serving the mount takes none of the signals meant for AppRun.
  sigset_t all, previous;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, &previous);
  mounted.serving = pthread_create(&mounted.server, NULL, serve, channel.session) == 0;
  pthread_sigmask(SIG_SETMASK, &previous, NULL);

  int status = 127;
  int started = 0;
  if (mounted.serving) {
    pass_on_ending_signals();
    pid_t child = start_app_run(mounted.mountpoint, self, argv[0], argc, argv, 0);
    if (child < 0) {
      complain("cannot start AppRun", strerror(errno));
    } else {
      started = 1;
      g_child = child;
      status = wait_for_app_run(child, end_mount, &mounted);
    }
  }
  end_mount(&mounted);
  // A crash or a failed start after the mount could not read the image is
  // the image's damage, not the application's fault.
  if (started && !g_app_left && (status == 127 || status > 128) && read_errors_seen()) {
    name_the_damage(*image, offset);
    status = 127;
  }
  return status;
}

// ---- Entry ---------------------------------------------------------------

int main(int argc, char** argv) {
  tell_previous_runtime();
  // What the process that ran this inherited may hide AppRun's end from
  // this one, or keep from it the signals it passes on.
  signal(SIGCHLD, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);

  char self[PATH_MAX];
  ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length <= 0) {
    complain("cannot find this file", strerror(errno));
    return 127;
  }
  self[length] = '\0';
  int image = open_this_file();
  if (image < 0) return 127;
  off_t offset = 0;
  if (elf_end(image, &offset) != 0) return 127;

  const char* first = argc > 1 ? argv[1] : "";
  if (strcmp(first, kOffsetOption) == 0) {
    printf("%lld\n", (long long)offset);
    return 0;
  }
  if (check_image(image, offset) != 0) return 127;
  if (strcmp(first, kExtractOption) == 0) {
    if (argc > 2) {
      complain("--appimage-extract takes no pattern: it unpacks everything", NULL);
      return 2;
    }
    // A failed unpacking leaves no half folder behind, unless the folder was
    // there before (then what it held is not this run's to remove).
    const char destination[] = "squashfs-root";
    const int made = mkdir(destination, 0700) == 0;
    if (extract_image(image, offset, destination) == 0) return 0;
    if (made) remove_tree(destination);
    return 1;
  }
  if (strcmp(first, kExtractAndRunOption) == 0)
    return extract_and_run(&image, self, offset, argc, argv, 1);
  if (strncmp(first, kPrefix, sizeof kPrefix - 1) == 0) {
    complain("unknown option", first);
    fprintf(stderr, "appimage: known options: %s, %s, %s\n", kExtractOption, kExtractAndRunOption,
            kOffsetOption);
    return 2;
  }
  const char* unpack = getenv("APPIMAGE_EXTRACT_AND_RUN");
  if (unpack && strcmp(unpack, "1") == 0)
    return extract_and_run(&image, self, offset, argc, argv, 0);

  int status = mount_and_run(&image, self, offset, argc, argv);
  if (status >= 0) return status;
  if (status == -2) return 127;
  fprintf(stderr,
          "appimage: FUSE is not available here (libfuse3 needs /dev/fuse and fusermount3); "
          "unpacking into a temporary folder instead\n");
  return extract_and_run(&image, self, offset, argc, argv, 0);
}

/* Starts a program and reports how long it took until its window titled TITLE was viewable on
 * the X display, then, after SETTLE_MS more, its resident and proportional memory; then ends it.
 * Watching the X server's own events avoids polling with a tool per probe, which both lags
 * and takes processor time from the program being measured.
 *
 *   map_time TITLE SETTLE_MS PROGRAM [ARGUMENTS...]
 *   prints: <milliseconds to map> <resident KiB> <proportional KiB> <processor ms to map>
 *
 * The processor time is what all the program's threads had run when its window was viewable:
 * unlike the time to map, it does not grow when other programs keep the processors busy.
 */
#define _GNU_SOURCE
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1000.0 + ts.tv_nsec / 1e6;
}

static int ignore_errors(Display* display, XErrorEvent* error) {
  (void)display;
  (void)error;
  return 0; /* windows come and go while we look at them */
}

static int titled(Display* display, Window window, const char* title) {
  Atom net_wm_name = XInternAtom(display, "_NET_WM_NAME", False);
  Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long count, after;
  unsigned char* value = NULL;
  int match = 0;
  if (XGetWindowProperty(display, window, net_wm_name, 0, 256, False, utf8, &type, &format, &count,
                         &after, &value) == Success &&
      value != NULL) {
    match = strcmp((const char*)value, title) == 0;
    XFree(value);
  }
  return match;
}

static int viewable(Display* display, Window window) {
  XWindowAttributes attributes;
  return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

static long status_kib(pid_t pid, const char* file, const char* field) {
  char path[64], line[256];
  snprintf(path, sizeof path, "/proc/%d/%s", (int)pid, file);
  FILE* f = fopen(path, "r");
  long kib = -1;
  size_t n = strlen(field);
  while (f != NULL && fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, field, n) == 0) {
      kib = strtol(line + n, NULL, 10);
      break;
    }
  }
  if (f != NULL)
    fclose(f);
  return kib;
}

/* Time on a processor of every thread of the process so far, in ms (the scheduler's own count,
 * in nanoseconds). */
static double cpu_ms(pid_t pid) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/task", (int)pid);
  DIR* tasks = opendir(path);
  double ns = 0;
  struct dirent* task;
  while (tasks != NULL && (task = readdir(tasks)) != NULL) {
    if (task->d_name[0] == '.')
      continue;
    char file[300];
    snprintf(file, sizeof file, "%s/%s/schedstat", path, task->d_name);
    FILE* f = fopen(file, "r");
    unsigned long long run = 0;
    if (f != NULL) {
      if (fscanf(f, "%llu", &run) == 1)
        ns += (double)run;
      fclose(f);
    }
  }
  if (tasks != NULL)
    closedir(tasks);
  return ns / 1e6;
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s TITLE SETTLE_MS PROGRAM [ARGUMENTS...]\n", argv[0]);
    return 2;
  }
  const char* title = argv[1];
  const int settle_ms = atoi(argv[2]);
  Display* display = XOpenDisplay(NULL);
  if (display == NULL) {
    fprintf(stderr, "map_time: no X display\n");
    return 2;
  }
  XSetErrorHandler(ignore_errors);
  Window root = DefaultRootWindow(display);
  XSelectInput(display, root, SubstructureNotifyMask);
  XSync(display, False);

  const double start = now_ms();
  pid_t pid = fork();
  if (pid == 0) {
    execvp(argv[3], argv + 3);
    _exit(127);
  }

  Window candidates[256];
  int count = 0;
  double mapped = -1;
  double cpu = -1;
  struct pollfd watch = {ConnectionNumber(display), POLLIN, 0};
  while (mapped < 0) {
    if (waitpid(pid, NULL, WNOHANG) == pid) {
      fprintf(stderr, "map_time: %s ended before its window appeared\n", argv[3]);
      return 1;
    }
    if (XPending(display) == 0) {
      poll(&watch, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(display, &event);
    if (event.type == CreateNotify && event.xcreatewindow.parent == root && count < 256) {
      /* The client's own window: after the window manager reparents it, only the window
       * itself reports its mapping. */
      candidates[count++] = event.xcreatewindow.window;
      XSelectInput(display, event.xcreatewindow.window, StructureNotifyMask);
    }
    if (event.type == MapNotify) {
      for (int i = 0; i < count; ++i) {
        if (viewable(display, candidates[i]) && titled(display, candidates[i], title)) {
          mapped = now_ms();
          cpu = cpu_ms(pid);
          break;
        }
      }
    }
  }

  usleep((useconds_t)settle_ms * 1000);
  const long rss = status_kib(pid, "status", "VmRSS:");
  const long pss = status_kib(pid, "smaps_rollup", "Pss:");
  printf("%.1f %ld %ld %.1f\n", mapped - start, rss, pss, cpu);
  fflush(stdout);
  kill(pid, SIGTERM);
  waitpid(pid, NULL, 0);
  XCloseDisplay(display);
  return 0;
}

/* Preloaded into zol-cli by the tests of an output directory that another
 * user can write to. Of the opens whose path's last component matches the
 * pattern ZOL_SHIM_PLANT_MATCH (fnmatch), the one numbered ZOL_SHIM_PLANT_AT
 * (1-based, counted per process) has the file ZOL_SHIM_PLANT_FROM renamed
 * onto its path just before it is made (ZOL_SHIM_PLANT_WHEN=before) or just
 * after (after): what that user can do at any moment, a link or a package of
 * their own. The path planted on is appended, with a line feed, to
 * ZOL_SHIM_PLANT_LOG, so a test knows whether its point was reached. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int opens;

/* Whether this open is the chosen one in the phase `when`. */
static int Chosen(const char* path, const char* when, int counted) {
  const char* match = getenv("ZOL_SHIM_PLANT_MATCH");
  const char* at = getenv("ZOL_SHIM_PLANT_AT");
  const char* phase = getenv("ZOL_SHIM_PLANT_WHEN");
  if (path == NULL || match == NULL || at == NULL || phase == NULL) return 0;
  const char* slash = strrchr(path, '/');
  if (fnmatch(match, slash != NULL ? slash + 1 : path, 0) != 0) return 0;
  int n = counted ? opens : __atomic_add_fetch(&opens, 1, __ATOMIC_SEQ_CST);
  return n == atoi(at) && strcmp(phase, when) == 0;
}

static void Plant(const char* path) {
  const char* from = getenv("ZOL_SHIM_PLANT_FROM");
  const char* log = getenv("ZOL_SHIM_PLANT_LOG");
  if (from == NULL || rename(from, path) != 0) return;
  if (log == NULL) return;
  FILE* f = fopen(log, "ae");
  if (f == NULL) return;
  fprintf(f, "%s\n", path);
  fclose(f);
}

static const char* ShimPath(const char* path) {
  if (Chosen(path, "before", 0)) Plant(path);
  return path;
}

static void ShimOpened(int fd, const char* path) {
  if (fd >= 0 && Chosen(path, "after", 1)) Plant(path);
}

#include "open_hook.h"

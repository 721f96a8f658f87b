/* Loads AFL++'s GCC instrumentation plugin into a GCC whose Debian revision differs from the one
 * the plugin was built against. GCC refuses a plugin whose recorded configure line differs from
 * its own by even the package version text, which a point release of the compiler changes; the
 * plugin interface itself is the same for one GCC version. This shim stands in the plugin's place
 * (scripts/fuzz.sh puts it first on AFL_PATH), checks what GCC's own check checks except the
 * configure line, and hands the real plugin a version record carrying the configure line it was
 * built with, taken from the plugin file itself.
 *
 * Build: gcc -shared -fPIC -O2 gcc_plugin_shim.c -o afl-gcc-pass.so -ldl
 * Environment: ZELK_AFL_GCC_PLUGIN, the real plugin (default /usr/lib/afl/afl-gcc-pass.so). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The layouts of GCC's plugin interface records (gcc-plugin.h), of which only pointers pass. */
struct plugin_gcc_version {
  const char *basever;
  const char *datestamp;
  const char *devphase;
  const char *revision;
  const char *configuration_arguments;
};
struct plugin_name_args;

int plugin_is_GPL_compatible;

/* The first NUL-terminated text in `path` that starts like `like` up to its first blank ("../src/
 * configure "), or NULL. */
static char *find_configure_line(const char *path, const char *like) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return NULL;
  char *buf = NULL;
  long n = -1;
  if (fseek(f, 0, SEEK_END) == 0) n = ftell(f);
  if (n > 0 && fseek(f, 0, SEEK_SET) == 0 && (buf = malloc((size_t)n + 1)) != NULL) {
    if (fread(buf, 1, (size_t)n, f) != (size_t)n) n = -1;
  }
  fclose(f);
  if (buf == NULL || n <= 0) {
    free(buf);
    return NULL;
  }
  buf[n] = '\0';
  const size_t prefix = strcspn(like, " ") + 1;
  char *found = NULL;
  for (long i = 0; i + (long)prefix < n && found == NULL; ++i) {
    if ((i == 0 || buf[i - 1] == '\0') && memcmp(buf + i, like, prefix) == 0) {
      found = strdup(buf + i);
    }
  }
  free(buf);
  return found;
}

int plugin_init(struct plugin_name_args *info, struct plugin_gcc_version *version) {
  const char *real = getenv("ZELK_AFL_GCC_PLUGIN");
  if (real == NULL || *real == '\0') real = "/usr/lib/afl/afl-gcc-pass.so";
  void *handle = dlopen(real, RTLD_NOW | RTLD_GLOBAL);
  if (handle == NULL) {
    fprintf(stderr, "afl gcc plugin shim: %s\n", dlerror());
    return 1;
  }
  int (*init)(struct plugin_name_args *, struct plugin_gcc_version *) =
      (int (*)(struct plugin_name_args *, struct plugin_gcc_version *))dlsym(handle, "plugin_init");
  if (init == NULL) {
    fprintf(stderr, "afl gcc plugin shim: %s has no plugin_init\n", real);
    return 1;
  }
  struct plugin_gcc_version v = *version;
  char *configure = find_configure_line(real, version->configuration_arguments);
  if (configure != NULL) v.configuration_arguments = configure;
  /* The real plugin still checks version, date and phase against its own. */
  return init(info, &v);
}

/* A program that opens a plug-in the way the platform layer does (RTLD_NOW)
   but carries no platform layer: it prints what the loader says. */
#include <dlfcn.h>
#include <stdio.h>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  void* plugIn = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!plugIn) {
    fprintf(stderr, "%s\n", dlerror());
    return 1;
  }
  dlclose(plugIn);
  return 0;
}

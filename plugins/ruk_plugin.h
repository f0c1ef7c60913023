/*
 * The plug-in contract: the one header that the host and every plug-in
 * include. A plug-in is a shared library "PlugIn/<Name>.rkp" that exports
 * SetUp and its functions under plain names; everything else stays hidden.
 *
 * Every value a program holds is a 32-bit word. String handles and plug-in
 * object handles travel in those words, so the objects behind them live
 * below 4 GiB: blocks from MemAlloc and the host's string objects do, and a
 * plug-in that hands out an object allocates it with MemAlloc (or keeps it
 * in a table and hands out an index-like word). Handles are even and
 * non-zero; 0 means "none" and odd words are error codes. The shared
 * helpers (plugins/common) hand out run-unique tokens below 1 GiB rather
 * than addresses, so a handle whose object is gone never names another.
 *
 * Native text is bytes on this platform: the conversion services copy
 * bytes with the size, fit and terminator rules of the conversions.
 */
#ifndef RUK_PLUGIN_H
#define RUK_PLUGIN_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef uint32_t RukWord;     /* one program word */
typedef RukWord RukString;    /* handle of a host string object, 0 = none */
typedef char RukNativeChar;   /* native text unit: a byte on Linux */

/* The host services table handed to SetUp. The slot order is fixed. */
typedef struct RukHostServices {
  RukString (*StrCreate)(void);                                        /* 0 */
  void (*StrDelete)(RukString s);                                      /* 1 */
  RukWord (*StrAppend)(RukString s, const char* bytes, uint32_t n);    /* 2 */
  RukWord (*StrAppendStr)(RukString dst, RukString src);               /* 3 */
  RukWord (*StrSet)(RukString s, const char* bytes, uint32_t n);       /* 4 */
  RukWord (*StrCopy)(RukString dst, RukString src);                    /* 5 */
  uint32_t (*StrLength)(RukString s);                                  /* 6 */
  /* StrBuffer: the buffer for reading and writing in place (capacity
   * bytes). A short string keeps its bytes beside its handle until it is
   * asked for its buffer, so this call may move them: a StrView pointer
   * taken before it is stale afterwards, as after any write. */
  char* (*StrBuffer)(RukString s);                                     /* 7 */
  void (*RaiseEvent)(int32_t code, int32_t argument);                  /* 8 */
  int32_t (*WideToMultiByte)(char* buffer, int32_t size,
                             const RukNativeChar* text, int32_t length); /* 9 */
  int32_t (*MultiByteToWide)(RukNativeChar* buffer, int32_t size,
                             const char* bytes, int32_t count);        /* 10 */
  void* (*MemAlloc)(uint32_t size);                                    /* 11 */
  void (*MemFree)(void* block);                                        /* 12 */
  void (*SetCurDir)(const char* path);                                 /* 13 */
  char* (*GetCurDir)(void);                                            /* 14 */
  char* (*GetPlugInDir)(void);                                         /* 15 */
  char* (*WideToNewMultiByte)(const RukNativeChar* text, int32_t length); /* 16 */
  RukNativeChar* (*MultiByteToNewWide)(const char* text, int32_t length); /* 17 */
  void* (*GetInstance)(void);                                          /* 18 */
  /* StrBuffer and StrLength in one call, for reading: the string's buffer
   * (null while it has none, and for anything that is no live string) and
   * its length into *length (0 when there is no buffer). */
  const char* (*StrView)(RukString s, uint32_t* length);               /* 19 */
  /* StrCreate followed by StrSet (StrCreateFrom) or StrCopy (StrCreateCopy)
   * in one call, with the same handle, capacity and bytes as the two calls.
   * The new handle goes into *made: 0 when no string could be made (the
   * result is then RUK_OK). The result is the set's or copy's: on a
   * failure the string exists, empty, and the caller deletes it. A source
   * that is no live string copies as nothing (the new string stays never
   * written, as after StrCreate). */
  RukWord (*StrCreateFrom)(const char* bytes, uint32_t n, RukString* made); /* 20 */
  RukWord (*StrCreateCopy)(RukString src, RukString* made);            /* 21 */
} RukHostServices;

#define RUK_HOST_SERVICE_COUNT 22

/* Result codes of the string write services. */
#define RUK_OK 0
#define RUK_NO_MEMORY 5

/* Events the host and the standard plug-ins raise. */
#define RUK_EVENT_DIVIDE_BY_ZERO 0
#define RUK_EVENT_NO_MEMORY 2
#define RUK_EVENT_MISSING_ARGUMENT 3
#define RUK_EVENT_NOT_FOUND 4
#define RUK_EVENT_QUEUE_OVERFLOW 5

/* A plug-in function: the argument block (a copy, scratch space for the
 * function) in, one word out. */
typedef RukWord (*RukPluginFunction)(RukWord* args);
/* SetUp stores the table and must return the same address. */
typedef const RukHostServices* (*RukSetUpFunction)(const RukHostServices* host);

/* TearDown: the optional unload notification, exported under exactly that
 * name. The host calls it when a program unloads the last module handle of
 * the library (UnloadModule), and at the end of the run for every library
 * still loaded, before the run's strings are released, so TearDown may
 * still delete strings it holds. The library stays mapped afterwards (a
 * timer or thread that slipped through must not meet unmapped code).
 *
 * A plug-in uses it to cancel timers, flush and close files, release locks,
 * free its objects (every handle it gave out dies) and put its settings
 * back to their initial values. A later LoadModule calls SetUp again, and
 * the plug-in must then behave as on its first load.
 *
 * TearDown runs on the machine thread, never during another call of the
 * plug-in, and gets no arguments. Neither SetUp nor TearDown can be called
 * by a program as a module function: the host refuses both names. */
typedef void (*RukTearDownFunction)(void);

/* RukStringReaders: an optional export, under exactly that name, that
 * returns the names of the plug-in's functions that only read their string
 * arguments: a list ending in a null pointer, valid while the library is
 * loaded. The host asks for it once per LoadModule.
 *
 * A function on the list calls no string service but StrLength and StrView,
 * and does nothing with a string argument's handle but pass it to those two
 * or tell 0 from other handles (it neither keeps, returns nor compares it
 * otherwise). For an argument that is a copy of one of the caller's short
 * strings, made only for the call and deleted right after it, the host may
 * pass the caller's string itself: the function sees the same bytes and
 * length, and the program the same handles, results and events, without
 * the copy. A program cannot call RukStringReaders as a module function. */
typedef const char* const* (*RukStringReadersFunction)(void);

#define RUK_MAX_ARGUMENTS 64

#if defined(__GNUC__)
#define RUK_VISIBLE __attribute__((visibility("default")))
#else
#define RUK_VISIBLE
#endif

#ifdef __cplusplus
#define RUK_EXPORT extern "C" RUK_VISIBLE
#else
#define RUK_EXPORT RUK_VISIBLE
#endif

#ifdef __cplusplus
}
#endif

#endif /* RUK_PLUGIN_H */

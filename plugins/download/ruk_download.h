/*
 * The download library: fetches an http or https URL into a file, on the
 * calling thread (RukDlDownload) or on the library's worker thread
 * (RukDlAsyncDownload), over libcurl. The Downloader and Download plug-ins
 * hand their requests to it unchanged; programs see these result codes.
 *
 * Both calls take the same six arguments, in this order:
 *   flags     RUK_DL_* flag bits, 0 for the defaults
 *   url       the URL, "http://..." or "https://..."
 *   file      the destination file (a full path; the plug-ins make relative
 *             names relative to the host's current directory first)
 *   code      the event code raised when an asynchronous request ends
 *   argument  the event argument of that event
 *   header    one extra request header line ("Name: value"), or ""
 *
 * Results: 0 for success; the HTTP status (100 to 599) when the server
 * answered with a failure; a negative RUK_DL_* code for everything else.
 * RukDlAsyncDownload returns a request id (1 or more) or a negative code.
 *
 * Everything is thread-safe; the event sink is called on the worker thread.
 */
#ifndef RUK_DOWNLOAD_H
#define RUK_DOWNLOAD_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define RUK_DL_API __attribute__((visibility("default")))
#else
#define RUK_DL_API
#endif

/* Flag bits (first argument). Other bits are refused (RUK_DL_BAD_REQUEST). */
#define RUK_DL_REPLACE 1  /* replace an existing destination file */
#define RUK_DL_NO_EVENT 2 /* asynchronous: raise no event at the end */
#define RUK_DL_KNOWN_FLAGS (RUK_DL_REPLACE | RUK_DL_NO_EVENT)

/* Result codes. Never an HTTP status, never a request id. */
#define RUK_DL_OK 0
#define RUK_DL_RUNNING (-1)            /* RukDlResult: not finished yet */
#define RUK_DL_UNKNOWN_REQUEST (-2)    /* RukDlResult: no such request */
#define RUK_DL_BAD_REQUEST (-3)        /* empty or malformed URL, file, header or flags */
#define RUK_DL_REFUSED_SCHEME (-4)     /* not http/https, or a redirect to a refused scheme */
#define RUK_DL_CANNOT_RESOLVE (-5)     /* the host name is unknown */
#define RUK_DL_CONNECTION_REFUSED (-6) /* nobody accepted the connection */
#define RUK_DL_TIMEOUT (-7)            /* the time limit ran out */
#define RUK_DL_TLS (-8)                /* TLS handshake or certificate check failed */
#define RUK_DL_TOO_LARGE (-9)          /* the body is larger than the size limit */
#define RUK_DL_TOO_MANY_REDIRECTS (-10)
#define RUK_DL_CANNOT_WRITE (-11)      /* the destination cannot be written */
#define RUK_DL_FILE_EXISTS (-12)       /* the destination exists and RUK_DL_REPLACE is not set */
#define RUK_DL_TRANSFER_FAILED (-13)   /* any other network or protocol failure */
#define RUK_DL_BUSY (-14)              /* too many asynchronous requests at once */
#define RUK_DL_CANCELLED (-15)         /* the request was cancelled (end of run) */
#define RUK_DL_NO_MEMORY (-16)

/* Limits. */
#define RUK_DL_DEFAULT_SIZE_LIMIT (64 * 1024 * 1024) /* bytes */
#define RUK_DL_DEFAULT_TIME_LIMIT 60                 /* seconds */
#define RUK_DL_MAX_REDIRECTS 5
#define RUK_DL_MAX_ASYNC 16 /* asynchronous requests running at once */
#define RUK_DL_KEPT_RESULTS 1024 /* finished results RukDlResult remembers */

typedef void (*RukDlEventSink)(int32_t code, int32_t argument);

/* A user of the library (a plug-in) starts using it with the sink for its
 * events and stops with RukDlDetach. When the last user detaches, every
 * running request is cancelled, the worker thread is joined, temporary
 * files are removed and the settings and results are forgotten. */
RUK_DL_API void RukDlAttach(RukDlEventSink sink);
RUK_DL_API void RukDlDetach(void);

RUK_DL_API int32_t RukDlDownload(uint32_t flags, const char* url, const char* file,
                                 int32_t code, int32_t argument, const char* header);
RUK_DL_API int32_t RukDlAsyncDownload(uint32_t flags, const char* url, const char* file,
                                      int32_t code, int32_t argument, const char* header);

/* The result of an asynchronous request: RUK_DL_RUNNING until it ends. */
RUK_DL_API int32_t RukDlResult(int32_t request);

/* Settings for requests started afterwards; each returns the previous
 * value. A value of 0 or less restores the default. */
RUK_DL_API int32_t RukDlSetSizeLimit(int32_t bytes);
RUK_DL_API int32_t RukDlSetTimeLimit(int32_t seconds);
/* A PEM file of trusted certificates used instead of the system's store;
 * "" or null restores the system's store. Returns 1 when the file can be
 * read (or is ""), 0 otherwise (the setting is then unchanged). */
RUK_DL_API int32_t RukDlSetCaFile(const char* path);

#ifdef __cplusplus
}
#endif

#endif /* RUK_DOWNLOAD_H */

// The library's state: settings, the worker thread that carries out
// asynchronous requests (one libcurl multi handle for all of them), and the
// results programs ask for afterwards.
//
// The state object is made at the first call; the library's finaliser (at
// unload or process exit, after the finalisers of the plug-ins that use it)
// stops the worker and frees it, so no thread and no memory outlives the
// library.
#include <curl/curl.h>

#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ruk_download.h"
#include "transfer.h"

namespace ruk::download {
namespace {

// Carries requests from the C functions at the bottom to libcurl and keeps their outcomes. A
// synchronous request is prepared and performed on the caller's thread. An asynchronous one is
// prepared there too, then queued in pending_, picked up by the worker, driven through the multi
// handle and ended in Record, which stores the result and raises the event. mutex_ guards the
// queue, counters, results and settings, and is released around Prepare, libcurl transfers, the
// join and the event sink. Shutdown returns the object to its initial state, so a later request
// can start a new worker.
std::string TextOf(const char* text) { return text != nullptr ? text : ""; }

class Library {
 public:
  Library() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ~Library() {
    Shutdown();
    curl_global_cleanup();
  }

  void Attach(RukDlEventSink sink) {
    std::lock_guard lock(mutex_);
    ++users_;
    sink_ = sink;
  }

  // Only the step from one user to none shuts down: with two users the first call goes from 2 to 1
  // and returns. A call without a user does nothing. The lock ends with the inner block because
  // Shutdown locks the same non-recursive mutex.
  void Detach() {
    {
      std::lock_guard lock(mutex_);
      if (users_ == 0 || --users_ > 0) return;
    }
    Shutdown();
  }

  // Holds no lock while the transfer runs, so other threads can start requests or ask for results
  // meanwhile. The request is not counted in running_ and gets no id.
  int32_t RunSync(std::unique_ptr<Transfer> t) {
    if (const int32_t prepared = t->Prepare(CurrentSettings(), &stopping_); prepared != RUK_DL_OK) {
      return prepared;
    }
    return t->Finish(curl_easy_perform(t->Handle()));
  }

  int32_t StartAsync(std::unique_ptr<Transfer> t) {
    {
      // An early refusal, before Prepare opens the destination for a request that has no room.
      std::lock_guard lock(mutex_);
      if (running_ >= RUK_DL_MAX_ASYNC) return RUK_DL_BUSY;
    }
    if (const int32_t prepared = t->Prepare(CurrentSettings(), &stopping_); prepared != RUK_DL_OK) {
      return prepared;
    }
    std::lock_guard lock(mutex_);
    // Checked again because the lock was free during Prepare. With 15 running, two callers can
    // both pass the first check; the first to get here makes it 16 and the other is refused.
    if (running_ >= RUK_DL_MAX_ASYNC) return RUK_DL_BUSY;
    if (!StartWorkerLocked()) return RUK_DL_NO_MEMORY;
    t->id = NextIdLocked();
    const int32_t id = t->id;
    // Stored under the same lock as the queueing, so the worker cannot record the final result
    // first and have it overwritten by the running code.
    results_[id] = RUK_DL_RUNNING;
    pending_.push_back(std::move(t));
    ++running_;
    // Ends the worker's current poll; without it the new request could wait up to a second to be
    // picked up.
    curl_multi_wakeup(multi_);
    return id;
  }

  int32_t Result(int32_t id) {
    std::lock_guard lock(mutex_);
    const auto found = results_.find(id);
    return found == results_.end() ? RUK_DL_UNKNOWN_REQUEST : found->second;
  }

  int32_t SetSizeLimit(int32_t bytes) {
    std::lock_guard lock(mutex_);
    const int32_t previous = settings_.sizeLimit;
    settings_.sizeLimit = bytes > 0 ? bytes : RUK_DL_DEFAULT_SIZE_LIMIT;
    return previous;
  }

  int32_t SetTimeLimit(int32_t seconds) {
    std::lock_guard lock(mutex_);
    const int32_t previous = settings_.timeLimitSeconds;
    settings_.timeLimitSeconds = seconds > 0 ? seconds : RUK_DL_DEFAULT_TIME_LIMIT;
    return previous;
  }

  void SetCaFile(std::string path) {
    std::lock_guard lock(mutex_);
    settings_.caFile = std::move(path);
  }

  // Cancels every request, joins the worker (its transfers drop their
  // files) and forgets results and settings.
  void Shutdown() {
    // The thread is moved out under the lock and joined without it: the worker takes mutex_ in
    // TakePending and Record, so joining while holding it would deadlock. The move also leaves
    // worker_ not joinable, which lets StartWorkerLocked start a fresh one.
    std::thread worker;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      worker = std::move(worker_);
      if (multi_ != nullptr) curl_multi_wakeup(multi_);
    }
    if (worker.joinable()) worker.join();
    std::lock_guard lock(mutex_);
    // Comes after the join because the worker uses multi_ without the lock.
    if (multi_ != nullptr) curl_multi_cleanup(multi_);
    multi_ = nullptr;
    // These were queued but not taken by the worker, so its own cancelling loop did not reach
    // them.
    for (auto& t : pending_) t->Cancel();
    pending_.clear();
    running_ = 0;
    results_.clear();
    finishedOrder_.clear();
    settings_ = DefaultSettings();
    stopping_ = false;
  }

 private:
  // Returns a copy, so Prepare can open files and set up libcurl without holding the lock.
  Settings CurrentSettings() {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // Ids are positive and never 0, so they cannot be taken for a code.
  int32_t NextIdLocked() {
    const int32_t id = nextId_;
    // Wraps from 2147483647 to 1, which avoids signed overflow and skips 0 and the negative codes.
    nextId_ = nextId_ == INT32_MAX ? 1 : nextId_ + 1;
    return id;
  }

  // The caller holds mutex_. The multi handle is made before the thread, which uses it at once,
  // and is released again if the thread cannot start, so multi_ is not left set without a worker.
  bool StartWorkerLocked() {
    if (worker_.joinable()) return true;
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return false;
    try {
      worker_ = std::thread([this] { WorkerLoop(); });
    } catch (const std::exception&) {
      curl_multi_cleanup(multi_);
      multi_ = nullptr;
      return false;
    }
    return true;
  }

  void WorkerLoop() {
    std::vector<std::unique_ptr<Transfer>> active;
    while (!stopping_) {
      TakePending(&active);
      int stillRunning = 0;
      curl_multi_perform(multi_, &stillRunning);
      CollectFinished(&active);
      // Sleeps until a socket is ready, a wakeup arrives or 1000 ms pass, so an idle worker does
      // not spin and still looks at stopping_ regularly.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& t : active) {
      // A handle must leave the multi handle before the Transfer that owns it is destroyed with
      // this vector.
      curl_multi_remove_handle(multi_, t->Handle());
      Record(*t, t->Cancel(), false);
    }
  }

  void TakePending(std::vector<std::unique_ptr<Transfer>>* active) {
    std::deque<std::unique_ptr<Transfer>> taken;
    {
      std::lock_guard lock(mutex_);
      // The swap keeps the lock short and leaves it free for Record, which locks it again when a
      // handle cannot be added.
      taken.swap(pending_);
    }
    for (auto& t : taken) {
      if (curl_multi_add_handle(multi_, t->Handle()) != CURLM_OK) {
        Record(*t, t->Finish(CURLE_OUT_OF_MEMORY), true);
        continue;
      }
      active->push_back(std::move(t));
    }
  }

  void CollectFinished(std::vector<std::unique_ptr<Transfer>>* active) {
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* handle = message->easy_handle;
      const CURLcode code = message->data.result;  // read before the handle goes
      // Removing the handle invalidates the message, hence the copies of its handle and code
      // above.
      curl_multi_remove_handle(multi_, handle);
      for (auto it = active->begin(); it != active->end(); ++it) {
        if ((*it)->Handle() != handle) continue;
        // Ownership moves to this scope, so the Transfer outlives Record and is freed afterwards.
        // Erasing invalidates the iterator, and the break ends the search before it is used again.
        std::unique_ptr<Transfer> t = std::move(*it);
        active->erase(it);
        Record(*t, t->Finish(code), true);
        break;
      }
    }
  }

  // Stores the result before the event goes out, so a handler that asks
  // for it finds it.
  void Record(const Transfer& t, int32_t result, bool raise) {
    RukDlEventSink sink = nullptr;
    {
      std::lock_guard lock(mutex_);
      results_[t.id] = result;
      finishedOrder_.push_back(t.id);
      // Only finished ids are in this queue, oldest first, so running requests do not count
      // towards the limit. The 1025th finished result pushes out the first, whose id is then
      // unknown.
      while (finishedOrder_.size() > RUK_DL_KEPT_RESULTS) {
        results_.erase(finishedOrder_.front());
        finishedOrder_.pop_front();
      }
      if (running_ > 0) --running_;
      if (raise && !stopping_ && t.WantsEvent()) sink = sink_;
    }
    // Called without the lock, since a handler may call back into functions that take it.
    if (sink != nullptr) sink(t.eventCode, t.eventArgument);
  }

  std::mutex mutex_;
  Settings settings_ = DefaultSettings();
  int users_ = 0;
  RukDlEventSink sink_ = nullptr;
  std::thread worker_;
  CURLM* multi_ = nullptr;
  std::deque<std::unique_ptr<Transfer>> pending_;
  size_t running_ = 0;  // pending and active asynchronous requests
  // Atomic because the worker loop and the libcurl progress callback read it without mutex_.
  std::atomic<bool> stopping_{false};
  std::unordered_map<int32_t, int32_t> results_;
  std::deque<int32_t> finishedOrder_;
  int32_t nextId_ = 1;
};

std::mutex g_libraryLock;
Library* g_library = nullptr;

// The lock makes simultaneous first calls share one object. It covers only the creation; the
// methods do their own locking.
Library& TheLibrary() {
  std::lock_guard lock(g_libraryLock);
  if (g_library == nullptr) g_library = new Library();
  return *g_library;
}

// The library is unloaded or the process ends.
__attribute__((destructor)) void StopAtUnload() {
  std::lock_guard lock(g_libraryLock);
  delete g_library;
  g_library = nullptr;
}

// No exception leaves the library: allocation failures become a code.
template <class Fn>
int32_t Guarded(Fn&& fn) {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    return RUK_DL_NO_MEMORY;
  } catch (...) {
    return RUK_DL_TRANSFER_FAILED;
  }
}

std::unique_ptr<Transfer> MakeTransfer(uint32_t flags, const char* url, const char* file,
                                       int32_t code, int32_t argument, const char* header) {
  return std::make_unique<Transfer>(flags, TextOf(url), TextOf(file), code, argument,
                                    TextOf(header));
}

}  // namespace
}  // namespace ruk::download

using ruk::download::Guarded;
using ruk::download::MakeTransfer;
using ruk::download::TheLibrary;

extern "C" {

RUK_DL_API void RukDlAttach(RukDlEventSink sink) {
  try {
    TheLibrary().Attach(sink);
  } catch (...) {
  }
}

RUK_DL_API void RukDlDetach(void) {
  try {
    TheLibrary().Detach();
  } catch (...) {
  }
}

RUK_DL_API int32_t RukDlDownload(uint32_t flags, const char* url, const char* file, int32_t code,
                                 int32_t argument, const char* header) {
  // The Transfer is built inside the guarded function, so a failed allocation while copying the
  // texts also becomes a code.
  return Guarded([&] {
    return TheLibrary().RunSync(MakeTransfer(flags, url, file, code, argument, header));
  });
}

RUK_DL_API int32_t RukDlAsyncDownload(uint32_t flags, const char* url, const char* file,
                                      int32_t code, int32_t argument, const char* header) {
  return Guarded([&] {
    return TheLibrary().StartAsync(MakeTransfer(flags, url, file, code, argument, header));
  });
}

RUK_DL_API int32_t RukDlResult(int32_t request) {
  return Guarded([&] { return TheLibrary().Result(request); });
}

RUK_DL_API int32_t RukDlSetSizeLimit(int32_t bytes) {
  return Guarded([&] { return TheLibrary().SetSizeLimit(bytes); });
}

RUK_DL_API int32_t RukDlSetTimeLimit(int32_t seconds) {
  return Guarded([&] { return TheLibrary().SetTimeLimit(seconds); });
}

RUK_DL_API int32_t RukDlSetCaFile(const char* path) {
  return Guarded([&] {
    const std::string text = ruk::download::TextOf(path);
    if (!text.empty()) {
      FILE* f = std::fopen(text.c_str(), "rb");
      // Returns before the setter runs, so a file that cannot be opened leaves the earlier setting
      // in place.
      if (f == nullptr) return 0;
      std::fclose(f);
    }
    TheLibrary().SetCaFile(text);
    return 1;
  });
}

}  // extern "C"

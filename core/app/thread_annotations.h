#pragma once

#include <condition_variable>
#include <mutex>

// Clang checks these at compile time (-Wthread-safety in the Clang builds); other compilers read
// them as nothing. A member GUARDED_BY(m) is touched only with m held; a function REQUIRES(m) is
// called only with m held.
#if defined(__clang__)
#define VARNOK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VARNOK_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) VARNOK_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY VARNOK_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) VARNOK_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) VARNOK_THREAD_ANNOTATION(pt_guarded_by(x))
#define REQUIRES(...) VARNOK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) VARNOK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) VARNOK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) VARNOK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// For a function that touches a guarded member's part that one thread alone owns; say which.
#define NO_THREAD_SAFETY_ANALYSIS VARNOK_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace varnok {

// A std::mutex the analysis can follow.
class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for its scope; a condition variable may wait on it.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() {
    if (locked_)
      mutex_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // For std::condition_variable_any, which unlocks and locks it again around a wait: the mutex
  // is held again whenever the wait returns, so the analysis may treat it as held throughout.
  // A caller that lets go early (to call out without the lock) says so with unlock() and takes
  // it back with lock(); the analysis does not follow those.
  void lock() NO_THREAD_SAFETY_ANALYSIS {
    mutex_.lock();
    locked_ = true;
  }
  void unlock() NO_THREAD_SAFETY_ANALYSIS {
    locked_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool locked_ = true;
};

// Waits on a MutexLock.
using ConditionVariable = std::condition_variable_any;

}  // namespace varnok

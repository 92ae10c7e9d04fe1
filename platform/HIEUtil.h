// HIEUtil: threads, shared bases, locks and identifiers of the utility library.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace HIEUtil {

class noncopyable {
 protected:
  noncopyable() = default;
  ~noncopyable() = default;

 public:
  noncopyable(const noncopyable&) = delete;
  noncopyable& operator=(const noncopyable&) = delete;
};

// Base of reference-counted objects; carries the virtual destructor.
class Shared {
 public:
  Shared() = default;
  Shared(const Shared&) : ref_(0) {}
  Shared& operator=(const Shared&) { return *this; }
  virtual ~Shared() = default;
  void __incRef() { ref_.fetch_add(1, std::memory_order_relaxed); }
  int __getRef() const { return ref_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> ref_{0};
};

class RecMutex : noncopyable {
 public:
  void lock() const { m_.lock(); }
  bool try_lock() const { return m_.try_lock(); }
  void unlock() const { m_.unlock(); }

 private:
  mutable std::recursive_mutex m_;
};

// Holds a lock for a scope.
template <class M>
class LockT : noncopyable {
 public:
  explicit LockT(const M& m) : m_(m) { m_.lock(); }
  ~LockT() { m_.unlock(); }

 private:
  const M& m_;
};
using RecMutexLock = LockT<RecMutex>;

class ThreadControl {
 public:
  ThreadControl() = default;
  explicit ThreadControl(bool started) : started_(started) {}
  // The thread keeps running by itself; nothing joins it.
  void detach() { detached_ = true; }
  bool isStarted() const { return started_; }

 private:
  bool started_ = false;
  bool detached_ = false;
};

class Thread : public virtual Shared {
 public:
  Thread() = default;
  virtual void run() = 0;
  // Runs run() on a new thread. The stack size is accepted for compatibility
  // (0: the default). The object must outlive the thread.
  ThreadControl start(std::size_t stack_size = 0);
  bool isAlive() const { return started_.load(); }

 private:
  std::atomic<bool> started_{false};
};

// A fresh random identifier, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx" in lower case.
std::string generateUUID();

}  // namespace HIEUtil

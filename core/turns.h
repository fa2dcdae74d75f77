// Taking turns on a stream that several threads may hold: ReadTurn lets one thread read at a time
// and lets close() wait for the read in progress, so the stream is never freed under a reader;
// Baton is a lock that may be given back by another thread than the one that took it (a model
// held by a stream from its first piece to its end, whichever threads read it).
#pragma once

#include <condition_variable>
#include <mutex>
#include <utility>

namespace vesk::core {

class ReadTurn {
 public:
  enum class Start {
    kReading,  // this thread reads now; end() when done
    kClosed,   // the stream is closed: nothing more to read
    kBusy,     // another thread is reading
  };

  Start begin() {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return Start::kClosed;
    if (reading_) return Start::kBusy;
    reading_ = true;
    return Start::kReading;
  }

  void end() {
    std::lock_guard<std::mutex> lock(mu_);
    reading_ = false;
    idle_.notify_all();
  }

  // Marks the stream closed and waits for a read in progress to end; true for the first close.
  bool close() {
    std::unique_lock<std::mutex> lock(mu_);
    const bool first = !closed_;
    closed_ = true;
    idle_.wait(lock, [this] { return !reading_; });
    return first;
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  bool reading_ = false, closed_ = false;
};

// A lock whose holder may change threads: take() waits for it, give() returns it from any thread.
class Baton {
 public:
  // The baton held for a scope or handed on (moved) to whoever gives it back.
  class Hold {
   public:
    Hold() = default;
    explicit Hold(Baton& baton) : baton_(&baton) { baton.take(); }
    // Held only when free now: owns() tells.
    Hold(Baton& baton, std::try_to_lock_t) : baton_(baton.try_take() ? &baton : nullptr) {}
    Hold(Hold&& other) noexcept : baton_(std::exchange(other.baton_, nullptr)) {}
    Hold& operator=(Hold&& other) noexcept {
      if (this != &other) {
        release();
        baton_ = std::exchange(other.baton_, nullptr);
      }
      return *this;
    }
    ~Hold() { release(); }
    bool owns() const { return baton_ != nullptr; }
    void release() {
      if (baton_) std::exchange(baton_, nullptr)->give();
    }

   private:
    Baton* baton_ = nullptr;
  };

  void take() {
    std::unique_lock<std::mutex> lock(mu_);
    free_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  bool try_take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void give() {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = false;
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace vesk::core

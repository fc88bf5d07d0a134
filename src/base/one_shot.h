// An event raised once, waited for by any number of threads.
#pragma once

#include <condition_variable>
#include <mutex>

namespace quirelle {

// Raised at most once by any thread; any number of threads may wait for it.
// Raising it again changes nothing.
class OneShot {
 public:
  void Raise();
  bool Raised() const;
  void Wait();

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool raised_ = false;
};

}  // namespace quirelle

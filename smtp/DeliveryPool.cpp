/*
 * Runs a fixed number of worker threads, which take submitted jobs in order from a shared queue,
 * run the delivery function outside the lock, then move each job to a finished list and signal the
 * event. The owner collects results with TakeFinished. Destruction lets the workers empty the
 * queue before joining.
 */
#include "smtp/DeliveryPool.h"

namespace smtp {

DeliveryPool::DeliveryPool(size_t threads, Deliver deliver) : deliver_(std::move(deliver)) {
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { Work(); });
}

DeliveryPool::~DeliveryPool() {
  {
    std::lock_guard lock(mutex_);
    ending_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void DeliveryPool::Submit(std::unique_ptr<DeliveryJob> job) {
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(job));
  }
  wake_.notify_one();
}

std::vector<std::unique_ptr<DeliveryJob>> DeliveryPool::TakeFinished() {
  std::lock_guard lock(mutex_);
  return std::exchange(done_, {});
}

void DeliveryPool::Work() {
  for (;;) {
    std::unique_ptr<DeliveryJob> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return ending_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // ending, and nothing is left to deliver
      job = std::move(waiting_.front());
      waiting_.pop_front();
    }
    deliver_(*job);
    {
      std::lock_guard lock(mutex_);
      done_.push_back(std::move(job));
    }
    // Set only after the job is in done_, so an owner woken by the event finds it there.
    finished_.Set();
  }
}

}  // namespace smtp

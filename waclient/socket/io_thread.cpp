#include "socket/io_thread.h"

#include <utility>
// Asio needs <utility> first with GCC 12 in C++20.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <atomic>
#include <exception>
#include <thread>

namespace wa::socket {

struct IoThread::Impl {
  boost::asio::io_context io{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard{io.get_executor()};
  std::thread thread;
  // Set when the owner went away on this very thread: the thread then frees the loop itself,
  // once the handler that is running has returned.
  std::atomic<bool> orphaned{false};
};

IoThread::IoThread() : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->io.run();
        break;
      } catch (...) {
        // A handler that threw must not end the loop of every connection.
      }
    }
    if (impl->orphaned) delete impl;
  });
}

IoThread::~IoThread() {
  impl_->guard.reset();
  impl_->io.stop();
  if (impl_->thread.joinable()) {
    if (impl_->thread.get_id() == std::this_thread::get_id()) {
      // The loop is still running the handler that got here; it must outlive it.
      impl_->thread.detach();
      impl_->orphaned = true;
      (void)impl_.release();
      return;
    }
    impl_->thread.join();
  }
}

void IoThread::post(std::function<void()> fn) { boost::asio::post(impl_->io, std::move(fn)); }

bool IoThread::inThread() const { return impl_->thread.get_id() == std::this_thread::get_id(); }

boost::asio::io_context& IoThread::context() { return impl_->io; }

}  // namespace wa::socket

#include "platform/http_listen.h"

#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace platform::http {
namespace {
// The socket created by the bind in progress on this thread (the options run during the bind).
thread_local int t_bound_socket = -1;

// A pool whose threads each serve one connection at a time: warm threads stay for the life of the
// server, spare ones are started while every thread is busy (up to a maximum) and end after a
// while without work.
class ConnectionThreads : public httplib::TaskQueue {
  public:
    ConnectionThreads(std::size_t warm, std::size_t most) : warm_(warm), most_(most) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (std::size_t i = 0; i < warm_; ++i)
            start_thread(false);
    }
    ConnectionThreads(const ConnectionThreads&) = delete;
    ConnectionThreads& operator=(const ConnectionThreads&) = delete;
    ~ConnectionThreads() override { shutdown(); }

    void enqueue(std::function<void()> fn) override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            reap_finished();
            jobs_.push_back(std::move(fn));
            if (idle_ < jobs_.size() && threads_.size() < most_) start_thread(true);
        }
        work_.notify_one();
    }

    void shutdown() override {
        std::list<Thread> all;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            all.swap(threads_);
        }
        work_.notify_all();
        for (Thread& t : all) {
            if (t.thread.joinable()) t.thread.join();
        }
    }

  private:
    struct Thread {
        std::thread thread;
        bool finished = false;
    };

    // Called with the lock held.
    void start_thread(bool spare) {
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        self->thread = std::thread([this, self, spare] { run(self, spare); });
    }

    // Joins the spare threads that have ended; called with the lock held.
    void reap_finished() {
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (!it->finished) {
                ++it;
                continue;
            }
            it->thread.join();
            it = threads_.erase(it);
        }
    }

    void run(std::list<Thread>::iterator self, bool spare) {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            ++idle_;
            auto ready = [this] { return !jobs_.empty() || stopping_; };
            bool woke = true;
            if (spare) {
                woke = work_.wait_for(lock, SPARE_THREAD_LINGER, ready);
            } else {
                work_.wait(lock, ready);
            }
            --idle_;
            if (jobs_.empty()) {
                if (stopping_) return;  // the thread list was handed to shutdown(), which joins
                if (!woke) {
                    self->finished = true;  // joined and erased by the next enqueue
                    return;
                }
                continue;
            }
            std::function<void()> job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    const std::size_t warm_;
    const std::size_t most_;
    std::mutex mutex_;
    std::condition_variable work_;
    std::deque<std::function<void()>> jobs_;
    std::list<Thread> threads_;
    std::size_t idle_ = 0;
    bool stopping_ = false;
};

}  // namespace

void use_listen_socket_options(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        t_bound_socket = static_cast<int>(sock);
    });
}

void use_connection_limits(httplib::Server& server, std::size_t warm_threads) {
    server.set_keep_alive_timeout(KEEP_ALIVE_IDLE.count());
    server.set_keep_alive_max_count(KEEP_ALIVE_MAX_REQUESTS);
    server.set_read_timeout(READ_STALL_MAX);
    server.set_write_timeout(WRITE_STALL_MAX);
    server.new_task_queue = [warm_threads] {
        return new ConnectionThreads(warm_threads, CONNECTION_THREADS_MAX);
    };
}

int bind_listening(httplib::Server& server, const std::string& host, int port) {
    t_bound_socket = -1;
    int bound =
        port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
    if (bound <= 0) return -1;
    if (t_bound_socket >= 0) ::listen(t_bound_socket, SOMAXCONN);
    return bound;
}

}  // namespace platform::http

#include "app/macos/main_thread.h"

#include <cstdio>
#include <exception>
#include <memory>

namespace velmo {
namespace {

struct MainThreadWork {
    const objc::Runtime& runtime;
    std::function<void()> work;
};

void run_main_thread_work(void* data) {
    const std::unique_ptr<MainThreadWork> work(static_cast<MainThreadWork*>(data));
    void* pool = work->runtime.autorelease_pool_push();
    // Called from libdispatch's frames, which no C++ exception may cross.
    try {
        work->work();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "main thread work: %s\n", error.what());
    } catch (...) {
        std::fprintf(stderr, "main thread work: unknown exception\n");
    }
    work->runtime.autorelease_pool_pop(pool);
}

}  // namespace

void run_on_main_thread(const objc::Runtime& runtime, std::function<void()> work) {
    runtime.dispatch_async(runtime.main_queue, new MainThreadWork{runtime, std::move(work)},
                           run_main_thread_work);
}

}  // namespace velmo

// CoreFoundation stand-in: CFRunLoop. One loop per thread, created on demand and kept for
// the life of the process. A loop has no sources: it waits on an eventfd until stopped,
// woken, or timed out, and runs blocks queued with CFRunLoopPerformBlock.
// CFRunLoopStop and CFRunLoopWakeUp only set an atomic flag and write to the eventfd.
#include "internal.h"

#include <Block.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <deque>
#include <map>
#include <thread>

namespace cf {
namespace {

struct RunLoop final : Object {
    RunLoop() : Object(true) {
        fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) fatal("CFRunLoop: eventfd failed (errno %d)", errno);
    }
    CFTypeID typeID() const override { return kTypeRunLoop; }

    void wake() {
        uint64_t one = 1;
        ssize_t r = ::write(fd, &one, sizeof one);
        (void)r;
    }
    void drain() {
        uint64_t v;
        while (::read(fd, &v, sizeof v) > 0) {
        }
    }
    // Runs queued blocks; returns how many ran.
    int runBlocks() {
        std::deque<void (^)(void)> todo;
        {
            std::lock_guard<std::mutex> lock(mu);
            todo.swap(blocks);
        }
        for (auto b : todo) {
            b();
            Block_release(b);
        }
        return static_cast<int>(todo.size());
    }

    int fd;
    std::atomic<bool> stopRequested{false};
    std::atomic<int> running{0};
    std::atomic<bool> waiting{false};
    std::mutex mu;
    std::deque<void (^)(void)> blocks;
};

struct Loops {
    std::mutex mu;
    std::map<std::thread::id, RunLoop *> byThread;  // never destroyed, like the loops
    RunLoop *main = nullptr;
};

Loops &loops() {
    static Loops *l = new Loops;
    return *l;
}

bool isMainThread() { return getpid() == static_cast<pid_t>(gettid()); }

RunLoop *mainLoop() {
    Loops &l = loops();
    std::lock_guard<std::mutex> lock(l.mu);
    if (!l.main) l.main = new RunLoop;
    return l.main;
}

RunLoop *current() {
    thread_local RunLoop *mine = nullptr;
    if (mine) return mine;
    if (isMainThread()) return mine = mainLoop();
    Loops &l = loops();
    std::lock_guard<std::mutex> lock(l.mu);
    RunLoop *&slot = l.byThread[std::this_thread::get_id()];
    if (!slot) slot = new RunLoop;
    return mine = slot;
}

RunLoop *rl(CFRunLoopRef r, const char *fn) { return as<RunLoop>(r, kTypeRunLoop, fn); }

CFRunLoopRunResult runFor(RunLoop *loop, double seconds, bool returnAfterSource) {
    const double deadline = CFAbsoluteTimeGetCurrent() + seconds;
    loop->running.fetch_add(1);
    CFRunLoopRunResult result = kCFRunLoopRunTimedOut;
    for (;;) {
        if (loop->stopRequested.exchange(false)) {
            result = kCFRunLoopRunStopped;
            break;
        }
        if (loop->runBlocks() > 0 && returnAfterSource) {
            result = kCFRunLoopRunHandledSource;
            break;
        }
        double left = deadline - CFAbsoluteTimeGetCurrent();
        if (left <= 0) break;
        struct pollfd p = {loop->fd, POLLIN, 0};
        int ms = left > 3600.0 ? 3600 * 1000 : static_cast<int>(std::ceil(left * 1000.0));
        loop->waiting.store(true);
        int r = ::poll(&p, 1, ms);
        loop->waiting.store(false);
        if (r > 0) loop->drain();
    }
    loop->running.fetch_sub(1);
    return result;
}

}  // namespace
}  // namespace cf

using namespace cf;

extern "C" {

const CFRunLoopMode kCFRunLoopDefaultMode = CFSTR("kCFRunLoopDefaultMode");
const CFRunLoopMode kCFRunLoopCommonModes = CFSTR("kCFRunLoopCommonModes");

CFTypeID CFRunLoopGetTypeID(void) { return kTypeRunLoop; }

CFRunLoopRef CFRunLoopGetCurrent(void) { return reinterpret_cast<CFRunLoopRef>(static_cast<Object *>(current())); }

CFRunLoopRef CFRunLoopGetMain(void) { return reinterpret_cast<CFRunLoopRef>(static_cast<Object *>(mainLoop())); }

CFRunLoopMode CFRunLoopCopyCurrentMode(CFRunLoopRef r) {
    return rl(r, "CFRunLoopCopyCurrentMode")->running.load() ? kCFRunLoopDefaultMode : nullptr;
}

void CFRunLoopRun(void) {
    RunLoop *loop = rl(CFRunLoopGetCurrent(), "CFRunLoopRun");
    while (runFor(loop, 1.0e10, false) != kCFRunLoopRunStopped) {
    }
}

CFRunLoopRunResult CFRunLoopRunInMode(CFRunLoopMode, CFTimeInterval seconds, Boolean returnAfterSourceHandled) {
    return runFor(rl(CFRunLoopGetCurrent(), "CFRunLoopRunInMode"), seconds, returnAfterSourceHandled);
}

Boolean CFRunLoopIsWaiting(CFRunLoopRef r) { return rl(r, "CFRunLoopIsWaiting")->waiting.load(); }

void CFRunLoopWakeUp(CFRunLoopRef r) { rl(r, "CFRunLoopWakeUp")->wake(); }

void CFRunLoopStop(CFRunLoopRef r) {
    RunLoop *loop = rl(r, "CFRunLoopStop");
    loop->stopRequested.store(true);
    loop->wake();
}

void CFRunLoopPerformBlock(CFRunLoopRef r, CFTypeRef, void (^block)(void)) {
    RunLoop *loop = rl(r, "CFRunLoopPerformBlock");
    if (!block) return;
    std::lock_guard<std::mutex> lock(loop->mu);
    loop->blocks.push_back(Block_copy(block));
}

}  // extern "C"

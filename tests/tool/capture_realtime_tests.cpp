// The capture IO block runs on the device's real-time IO thread: it must not
// allocate, lock or make any system call but its one write per cycle, and that
// write must never wait for the reader.
#include "capture/capture.h"
#include "realtime_probe.h"

#include <Block.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KQ_THREAD_SANITIZER 1
#endif
#endif

namespace {

using drivertest::BeginRealtimeProbe;
using drivertest::EndRealtimeProbe;

// Cycles of two layouts: one interleaved buffer of 8 channels, and eight
// single-channel buffers, the second without data for every other cycle.
struct Cycles {
    explicit Cycles(UInt32 frames) : interleaved(frames * 8, 0.5f), mono(8, std::vector<float>(frames, -0.25f)) {
        one.mNumberBuffers = 1;
        one.mBuffers[0] = {8, frames * 8 * 4, interleaved.data()};
        eight.list.mNumberBuffers = 8;
        for (UInt32 b = 0; b < 8; ++b) eight.buffers()[b] = {1, frames * 4, mono[b].data()};
    }
    const AudioBufferList *at(int n) {
        eight.buffers()[1].mData = n % 4 == 3 ? nullptr : mono[1].data();
        return n % 2 ? &eight.list : &one;
    }
    std::vector<float> interleaved;
    std::vector<std::vector<float>> mono;
    AudioBufferList one{};
    struct {
        AudioBufferList list{};
        AudioBuffer more[7]{};
        AudioBuffer *buffers() { return list.mBuffers; }
    } eight;
};

std::shared_ptr<CaptureContext> newContext(std::int64_t channels) {
    auto context = std::make_shared<CaptureContext>();
    context->channels = channels;
    context->samples = new std::int16_t[static_cast<std::size_t>(channels * kCaptureFrameCap)]();
    return context;
}

void callBlock(AudioDeviceIOBlock block, const AudioBufferList *input) {
    AudioTimeStamp now{};
    AudioBufferList noOutput{};  // an input-only device hands an empty output list
    block(&now, input, &now, &noOutput, &now);
}

// Standard output pointed at a non-blocking pipe while the value lives. Test
// failures print on standard output, so checks come after it is restored.
struct StdoutToPipe {
    StdoutToPipe() {
        if (pipe2(fds, O_NONBLOCK) != 0) std::abort();
        fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);  // room for every cycle of a test
        saved = dup(STDOUT_FILENO);
        dup2(fds[1], STDOUT_FILENO);
    }
    ~StdoutToPipe() {
        dup2(saved, STDOUT_FILENO);
        close(saved);
        close(fds[0]);
        close(fds[1]);
    }
    std::string drain() {
        std::string out;
        char chunk[65536];
        for (ssize_t n; (n = read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<std::size_t>(n));
        return out;
    }
    int fds[2]{};
    int saved = -1;
};

// The probe sees what it is meant to see, so the zeros below mean something.
TEST(CaptureRealtime, ProbeCountsAllocationsAndLocks) {
    BeginRealtimeProbe();
    auto context = newContext(2);
    std::mutex mutex;
    mutex.lock();
    mutex.unlock();
    const drivertest::RealtimeCounts counts = EndRealtimeProbe();
    EXPECT_GT(counts.allocations, 0);
    if (drivertest::ProbeCountsLocks()) EXPECT_GT(counts.locks, 0);
    delete[] context->samples;
}

TEST(CaptureRealtime, IOBlockNeitherAllocatesNorLocks) {
    for (std::int64_t channels : {2, 8}) {
        SCOPED_TRACE(channels);
        auto context = newContext(channels);
        AudioDeviceIOBlock block = makeCaptureBlock(context);
        Cycles cycles(512);
        drivertest::RealtimeCounts counts{};
        std::size_t written = 0;
        {
            StdoutToPipe out;
            std::thread io([&] {
                BeginRealtimeProbe();
                for (int n = 0; n < 16; ++n) callBlock(block, cycles.at(n));
                counts = EndRealtimeProbe();
            });
            io.join();
            written = out.drain().size();
        }
        EXPECT_EQ(counts.allocations, 0);
        EXPECT_EQ(counts.locks, 0);
        // The cycles did their work: 16 cycles of 512 frames reached the pipe.
        EXPECT_EQ(written, std::size_t{16} * 512 * static_cast<std::size_t>(channels) * 2);
        Block_release(block);
        delete[] context->samples;
    }
}

// A full pipe: the cycle is dropped at once; once the reader drains it, the
// next cycle arrives whole, with no marker of the gap.
TEST(CaptureRealtime, FullStandardOutputDropsTheCycle) {
    auto context = newContext(2);
    AudioDeviceIOBlock block = makeCaptureBlock(context);
    Cycles cycles(512);
    std::string whileFull, afterDrain;
    {
        StdoutToPipe out;
        const std::string filler(4096, 'x');
        while (write(out.fds[1], filler.data(), filler.size()) > 0) {
        }
        callBlock(block, cycles.at(0));  // would block here if the write waited
        whileFull = out.drain();
        callBlock(block, cycles.at(0));
        afterDrain = out.drain();
    }
    EXPECT_EQ(whileFull.find_first_not_of('x'), std::string::npos);
    EXPECT_EQ(whileFull.size() % 4096, 0u);
    EXPECT_EQ(afterDrain, std::string(reinterpret_cast<const char *>(context->samples), 2048));
    EXPECT_EQ(afterDrain.substr(0, 4), std::string("\xff\x3f\xff\x3f", 4));  // 0.5 -> 16383, twice
    Block_release(block);
    delete[] context->samples;
}

// Runs `body` in a child process whose standard output is a packet-mode pipe
// (each write arrives as one packet) under a system-call filter that allows
// only write to descriptor 1 and the final exit; any other system call kills
// the child with SIGSYS. Returns the child's wait status and the packets.
struct Filtered {
    int status = -1;
    std::vector<std::string> packets;
};

template <class Body> Filtered runFiltered(Body body) {
    int fds[2];
    EXPECT_EQ(pipe2(fds, O_DIRECT), 0);
    const pid_t child = fork();
    if (child == 0) {
        dup2(fds[1], STDOUT_FILENO);
        close(fds[0]);
        close(fds[1]);
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_exit_group, 4, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_write, 0, 2),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, STDOUT_FILENO, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            syscall(SYS_exit_group, 99);
        body();
        syscall(SYS_exit_group, 0);
    }
    close(fds[1]);
    Filtered result;
    char packet[65536];
    for (ssize_t n; (n = read(fds[0], packet, sizeof packet)) > 0;) result.packets.emplace_back(packet, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(child, &result.status, 0);
    return result;
}

// The filter bites: a system call other than the write ends the child.
TEST(CaptureRealtime, FilterKillsAnyOtherSystemCall) {
    const Filtered run = runFiltered([] {
        const char byte = 'x';
        syscall(SYS_write, STDOUT_FILENO, &byte, 1);
        syscall(SYS_getppid);
    });
    ASSERT_TRUE(WIFSIGNALED(run.status)) << run.status;
    EXPECT_EQ(WTERMSIG(run.status), SIGSYS);
    EXPECT_EQ(run.packets, std::vector<std::string>{"x"});
}

// Everything the block does per cycle runs under the filter: one write per
// cycle and no other system call. Cycles stay below the pipe's packet size.
TEST(CaptureRealtime, IOBlockMakesOneWritePerCycleAndNoOtherSystemCall) {
#if defined(KQ_THREAD_SANITIZER)
    // The thread sanitizer's runtime maps memory of its own from inside the
    // block's instrumented code (and starts a thread in a forked child), so no
    // system call filter can tell the block's calls apart there. The plain and
    // address-sanitizer builds run this proof.
    GTEST_SKIP() << "system calls of the thread sanitizer's runtime";
#endif
    for (std::int64_t channels : {2, 8}) {
        SCOPED_TRACE(channels);
        auto context = newContext(channels);
        AudioDeviceIOBlock block = makeCaptureBlock(context);
        Cycles cycles(128);
        const Filtered run = runFiltered([&] {
            for (int n = 0; n < 12; ++n) callBlock(block, cycles.at(n));
        });
        ASSERT_TRUE(WIFEXITED(run.status)) << "killed by signal " << WTERMSIG(run.status);
        EXPECT_EQ(WEXITSTATUS(run.status), 0);
        ASSERT_EQ(run.packets.size(), 12u);
        for (const std::string &packet : run.packets) EXPECT_EQ(packet.size(), 128u * static_cast<std::size_t>(channels) * 2);
        Block_release(block);
        delete[] context->samples;
    }
}

}  // namespace

// Semaphores, mailboxes, semaphore sets and message queues across threads.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "lum.h"
#include "lum_semaphore_set.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Whole milliseconds since `start` on the steady clock, truncated toward zero.
long elapsed_ms(Clock::time_point start) {
    return std::chrono::duration_cast<milliseconds>(Clock::now() - start).count();
}

// The second argument of the wait does not bound it. A 10 ms wait returns 0 only after the post
// made 2000 ms later, which the 1900 ms check allows for with 100 ms of slack.
TEST(LumSemaphore, TimeOutIsNeverApplied) {
    lum_semaphore_t semaphore;
    ASSERT_EQ(lum_semaphore_create(&semaphore, 0), 0);
    std::thread poster([&] {
        std::this_thread::sleep_for(milliseconds(2000));
        lum_semaphore_post(&semaphore);
    });
    const auto start = Clock::now();
    EXPECT_EQ(lum_semaphore_wait(&semaphore, 10), 0);
    EXPECT_GE(elapsed_ms(start), 1900);
    poster.join();
    EXPECT_EQ(lum_semaphore_close(&semaphore), 0);
}

// An initial count of 1 plus one post gives 2, so two waits return at once and the count ends at
// 0.
TEST(LumSemaphore, CountsPostsMadeBeforeTheWait) {
    lum_semaphore_t semaphore;
    ASSERT_EQ(lum_semaphore_create(&semaphore, 1), 0);
    ASSERT_EQ(lum_semaphore_post(&semaphore), 0);
    EXPECT_EQ(lum_semaphore_wait(&semaphore, 0), 0);
    EXPECT_EQ(lum_semaphore_wait(&semaphore, 0), 0);
    EXPECT_EQ(semaphore.count, 0);
    lum_semaphore_close(&semaphore);
}

// A mailbox thread that records every message it takes and posts each
// message's semaphore exactly once.
struct Recorder {
    static constexpr int kExpected = 3;
    lum_thread_t thread;
    std::array<lum_message_id_t, kExpected> ids{};
    std::array<void*, kExpected> records{};
    lum_semaphore_t done;

    // Takes exactly three messages from its own mailbox, stopping at the first failed receive. It
    // posts each sender's reply semaphore so the sender's wait ends, and always posts `done` at
    // the end so the test never hangs.
    static void run(void* argument) {
        auto* self = static_cast<Recorder*>(argument);
        for (int i = 0; i < kExpected; ++i) {
            lum_message_id_t id = 0;
            lum_semaphore_t* reply = nullptr;
            void* record = nullptr;
            if (lum_thread_message_receive(&self->thread, &id, &reply, &record) != 0) break;
            self->ids[i] = id;
            self->records[i] = record;
            // Releases the sender blocked in its `lum_semaphore_wait` on this semaphore.
            lum_semaphore_post(reply);
        }
        lum_semaphore_post(&self->done);
    }
};

TEST(LumMailbox, ThreeSendersAreReceivedInOrderWithTheirOwnFields) {
    Recorder recorder;
    ASSERT_EQ(lum_semaphore_create(&recorder.done, 0), 0);
    ASSERT_EQ(lum_thread_create(&recorder.thread, Recorder::run, &recorder), 0);
    // `valid` is 1 once the thread is created.
    EXPECT_EQ(recorder.thread.valid, 1);

    std::array<int, 3> records{10, 20, 30};
    std::array<lum_semaphore_t, 3> replies;
    for (auto& reply : replies) ASSERT_EQ(lum_semaphore_create(&reply, 0), 0);

    // Each sender sends in turn, in the request pattern of the system: send,
    // then wait until the receiver has posted.
    std::atomic<int> turn{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 3; ++i) {
        // Each sender spins until its turn and passes the turn on right after sending, before
        // waiting for its reply. This fixes the send order as 0, 1, 2 while later sends can still
        // arrive while the receiver is busy.
        senders.emplace_back([&, i] {
            while (turn.load() != i) std::this_thread::yield();
            // Id 100 + i and the addresses of this sender's own reply and record; the receiver
            // must get exactly these back.
            ASSERT_EQ(lum_thread_message_send(&recorder.thread, 100 + i, &replies[i], &records[i]), 0);
            turn.store(i + 1);
            // The 3000 ms is not applied as a limit (see the semaphore test above), so this
            // returns only on the receiver's post.
            EXPECT_EQ(lum_semaphore_wait(&replies[i], 3000), 0);
        });
    }
    for (auto& sender : senders) sender.join();
    // Every sender has had its reply, so `done` has already been posted and a wait with 0 returns
    // at once.
    ASSERT_EQ(lum_semaphore_wait(&recorder.done, 0), 0);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(recorder.ids[i], 100 + i);
        EXPECT_EQ(recorder.records[i], &records[i]);
    }
}

TEST(LumMailbox, ReceiveWaitsForMessageAndAcceptsNullOutputs) {
    // Static storage lets the capture-less lambda, which is converted to a plain function pointer,
    // reach these objects.
    static lum_thread_t thread;
    static lum_semaphore_t received;
    static std::atomic<lum_message_id_t> seen{0};
    ASSERT_EQ(lum_semaphore_create(&received, 0), 0);
    ASSERT_EQ(lum_thread_create(
                  &thread,
                  [](void*) {
                      lum_message_id_t id = 0;
                      // Null reply and record outputs are accepted; only the id is asked for.
                      lum_thread_message_receive(&thread, &id, nullptr, nullptr);
                      seen = id;
                      lum_semaphore_post(&received);
                  },
                  nullptr),
              0);
    std::this_thread::sleep_for(milliseconds(50));
    // After 50 ms with nothing sent, the id is still 0, so the receive is blocked waiting for a
    // message.
    EXPECT_EQ(seen.load(), 0);
    ASSERT_EQ(lum_thread_message_send(&thread, 512, nullptr, nullptr), 0);
    ASSERT_EQ(lum_semaphore_wait(&received, 0), 0);
    EXPECT_EQ(seen.load(), 512);
}

// The set hands out 10 semaphores, then fails. `initialize` rewinds the hand-out but keeps counts:
// `first` is handed out again still holding its post of 1.
TEST(LumSemaphoreSet, HandsOutSizeThenFailsAndInitializeKeepsCounts) {
    lum_semaphore_set_t set;
    ASSERT_EQ(lum_semaphore_set_create(&set, 10), 0);
    lum_semaphore_t* first = nullptr;
    lum_semaphore_t* semaphore = nullptr;
    ASSERT_EQ(lum_semaphore_set_get_next(&set, &first), 0);
    for (int i = 1; i < 10; ++i) ASSERT_EQ(lum_semaphore_set_get_next(&set, &semaphore), 0);
    // The eleventh request fails with 1.
    EXPECT_EQ(lum_semaphore_set_get_next(&set, &semaphore), 1);

    ASSERT_EQ(lum_semaphore_post(first), 0);
    ASSERT_EQ(lum_semaphore_set_initialize(&set), 0);
    ASSERT_EQ(lum_semaphore_set_get_next(&set, &semaphore), 0);
    EXPECT_EQ(semaphore, first);
    EXPECT_EQ(semaphore->count, 1);
    // The pending post is consumed by the next wait of the set.
    EXPECT_EQ(lum_semaphore_set_wait(&set, 0), 0);
    // The set wait took the pending post, bringing the count back to 0.
    EXPECT_EQ(first->count, 0);
    EXPECT_EQ(lum_semaphore_set_destroy(&set), 0);
}

// Only the two semaphores handed out take part in the set wait, which returns only after both have
// been posted, in either order.
TEST(LumSemaphoreSet, WaitEndsOnlyAfterBothPostsInEitherOrder) {
    for (bool reversed : {false, true}) {
        lum_semaphore_set_t set;
        ASSERT_EQ(lum_semaphore_set_create(&set, 10), 0);
        lum_semaphore_t* a = nullptr;
        lum_semaphore_t* b = nullptr;
        ASSERT_EQ(lum_semaphore_set_get_next(&set, &a), 0);
        ASSERT_EQ(lum_semaphore_set_get_next(&set, &b), 0);
        std::atomic<bool> finished{false};
        std::thread waiter([&] {
            EXPECT_EQ(lum_semaphore_set_wait(&set, 10), 0);
            finished = true;
        });
        lum_semaphore_post(reversed ? b : a);
        std::this_thread::sleep_for(milliseconds(100));
        // After the first post and 100 ms, the waiter must still be blocked.
        EXPECT_FALSE(finished.load()) << "reversed=" << reversed;
        lum_semaphore_post(reversed ? a : b);
        waiter.join();
        EXPECT_TRUE(finished.load());
        EXPECT_EQ(lum_semaphore_set_destroy(&set), 0);
    }
}

// 10 slots of 1000 bytes each. An eleventh write must block until a read frees a slot.
TEST(LumMessageQueue, EleventhWriteBlocksUntilARead) {
    lum_message_queue_t queue;
    constexpr std::size_t kSlot = 1000;
    ASSERT_EQ(lum_message_queue_create(&queue, 10, kSlot), 0);
    std::vector<char> message(kSlot);
    for (int i = 0; i < 10; ++i) {
        // Each slot is filled entirely with its own letter, so the first and last bytes show
        // whether the whole slot was copied.
        std::memset(message.data(), 'a' + i, kSlot);
        ASSERT_EQ(lum_message_queue_write(&queue, message.data()), 0);
    }
    std::atomic<bool> written{false};
    std::thread writer([&] {
        std::vector<char> eleventh(kSlot, 'k');
        EXPECT_EQ(lum_message_queue_write(&queue, eleventh.data()), 0);
        written = true;
    });
    // Still unwritten after 200 ms means the write is blocked on the full queue.
    std::this_thread::sleep_for(milliseconds(200));
    EXPECT_FALSE(written.load());
    std::vector<char> out(kSlot);
    // Reading frees a slot and returns the oldest message, 'a'.
    ASSERT_EQ(lum_message_queue_read(&queue, out.data()), 0);
    EXPECT_EQ(out[0], 'a');
    // The writer can only finish once the read above freed a slot, so it is joined here.
    writer.join();
    EXPECT_TRUE(written.load());
    // The ring wrapped: the rest come out in order, the eleventh last.
    for (int i = 1; i < 10; ++i) {
        ASSERT_EQ(lum_message_queue_read(&queue, out.data()), 0);
        EXPECT_EQ(out[0], 'a' + i);
        EXPECT_EQ(out[kSlot - 1], 'a' + i);
    }
    // The eleventh message, all 'k', went into the freed slot and comes out after the other nine.
    ASSERT_EQ(lum_message_queue_read(&queue, out.data()), 0);
    EXPECT_EQ(out[0], 'k');
    EXPECT_EQ(lum_message_queue_destroy(&queue), 0);
}

// 1500 ms is one whole second plus 500 ms. The lower bound shows the 500 ms part is kept; the
// upper bound shows the sleep is not stretched far past it.
TEST(LumSleep, SleepsWholeSecondsAndMilliseconds) {
    const auto start = Clock::now();
    EXPECT_EQ(lum_thread_sleep(1500), 0);
    const long ms = elapsed_ms(start);
    EXPECT_GE(ms, 1500);
    EXPECT_LT(ms, 3000);
}

TEST(LumClock, RealTimeCountsWholeSeconds) {
    lum_clock_t clock;
    ASSERT_EQ(lum_clock_reset(&clock), 0);
    // Read right after a reset, the real time is 0 whole seconds.
    EXPECT_EQ(lum_clock_get_real_time(&clock), 0);
    EXPECT_GE(lum_clock_get_cpu_time(&clock), 0.0L);
}

}  // namespace

// The queue between a stream's generation and its client, in process with real threads: everything written reaches
// the client in order; a client that is gone, or that takes nothing while the queue stays full, makes the next write
// fail; and the writer never waits for the client.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "fixtures/wait_for.h"
#include "server/stream_queue.h"

using std::chrono::milliseconds;

namespace {

// The client side: a sink whose writes go to `received`, fail when `gone`, and wait while `blocked`.
struct test_client {
    std::string received;
    bool done = false;
    std::atomic<bool> gone{false};
    std::atomic<bool> blocked{false};
    httplib::DataSink sink;

    test_client() {
        sink.write = [this](const char* data, size_t size) {
            while (blocked) std::this_thread::sleep_for(milliseconds(5));
            if (gone) return false;
            received.append(data, size);
            return true;
        };
        sink.done = [this] { done = true; };
    }
};

std::string event(int i) { return "data: {\"n\":" + std::to_string(i) + "}\n\n"; }

}  // namespace

TEST(StreamQueue, EverythingWrittenArrivesInOrder) {
    test_client client;
    std::string sent;
    const bool result = run_queued_stream(client.sink, [&](httplib::DataSink& queued) {
        for (int i = 0; i < 5000; ++i) {
            sent += event(i);
            EXPECT_TRUE(queued.write(event(i).data(), event(i).size()));
        }
        queued.done();
        return true;
    });
    EXPECT_TRUE(result);
    EXPECT_TRUE(client.done);
    EXPECT_EQ(client.received, sent);
}

// The writer (the engine's piece callback) must never wait for the client: while the client takes nothing, the
// writes return at once, until the queue has been full for longer than its limit; then they fail, as for a client
// that went away, and the body is not ended. The client stays stuck until the writer is done, so a write that
// waited for it would wait until the bound below; and the call returns only once the client's stuck write has
// returned on its own worker.
TEST(StreamQueue, AClientThatTakesNothingFailsTheWritesWithoutHoldingTheWriter) {
    test_client client;
    client.blocked = true;
    std::atomic<bool> writer_done{false};
    std::atomic<bool> call_returned{false};
    bool writer_done_while_stuck = false;
    bool returned_while_stuck = false;
    std::thread release([&] {
        writer_done_while_stuck = wait_for(std::chrono::seconds(60), [&] { return writer_done.load(); });
        returned_while_stuck = call_returned;
        client.blocked = false;
    });
    int accepted = 0;
    const bool result = run_queued_stream(
        client.sink,
        [&](httplib::DataSink& queued) {
            for (int i = 0; i < 200; ++i) {
                const std::string e(1000, 'x');
                if (!queued.write(e.data(), e.size())) break;
                ++accepted;
                std::this_thread::sleep_for(milliseconds(2));  // a token at a time
            }
            queued.done();
            writer_done = true;
            return true;
        },
        16 * 1024, milliseconds(200));
    call_returned = true;
    release.join();
    EXPECT_FALSE(result);
    EXPECT_FALSE(client.done);
    EXPECT_TRUE(writer_done_while_stuck) << "a write waited for the client";
    EXPECT_FALSE(returned_while_stuck) << "the call returned while its worker's write to the client was stuck";
    EXPECT_LT(accepted, 200);                  // the writes failed once the queue stayed full
    EXPECT_GE(accepted, 16);                   // not before it was full
    EXPECT_LT(client.received.size(), 70000u); // what got through is bounded by the queue
}

// A failed write to the client (it went away) fails the next write of the generation.
TEST(StreamQueue, AClientThatWentAwayFailsTheNextWrite) {
    test_client client;
    client.gone = true;
    int accepted = 0;
    const bool result = run_queued_stream(client.sink, [&](httplib::DataSink& queued) {
        for (int i = 0; i < 100 && queued.write(event(i).data(), event(i).size()); ++i) {
            ++accepted;
            std::this_thread::sleep_for(milliseconds(5));
        }
        queued.done();
        return true;
    });
    EXPECT_FALSE(result);
    EXPECT_FALSE(client.done);
    EXPECT_LT(accepted, 100);
}

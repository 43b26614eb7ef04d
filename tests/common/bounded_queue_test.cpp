#include "common/bounded_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

namespace tolvane {
namespace {

// A producer that waits on a full queue must always be woken again, wherever the refill mark
// lies, and every item must come out once, in order, with one consumer or several.
TEST(BoundedQueue, ProducersWaitingOnAFullQueueAreWokenAtTheirRefillMark) {
    constexpr int kItems = 20000;
    const struct {
        std::size_t capacity, refillAt;
        int consumers;
    } cases[] = {{1, 0, 1}, {4, 3, 1}, {4, 0, 1}, {8, 4, 3}, {1000, 500, 4}, {3, 99, 2}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.capacity) + " items, refill at " + std::to_string(c.refillAt));
        BoundedQueue<int> queue(c.capacity, c.refillAt);
        std::thread producer([&] {
            for (int i = 0; i < kItems; ++i) ASSERT_TRUE(queue.push(i));
            queue.close();
        });
        std::vector<std::vector<int>> taken(static_cast<std::size_t>(c.consumers));
        std::vector<std::thread> consumers;
        for (auto& mine : taken) {
            consumers.emplace_back([&queue, &mine] {
                while (const auto item = queue.pop()) mine.push_back(*item);
            });
        }
        producer.join();
        for (auto& t : consumers) t.join();
        std::vector<bool> seen(kItems, false);
        for (const auto& mine : taken) {
            for (std::size_t i = 0; i < mine.size(); ++i) {
                if (i > 0) {
                    EXPECT_LT(mine[i - 1], mine[i]);
                }
                ASSERT_FALSE(seen[static_cast<std::size_t>(mine[i])]);
                seen[static_cast<std::size_t>(mine[i])] = true;
            }
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kItems);
    }
}

}  // namespace
}  // namespace tolvane

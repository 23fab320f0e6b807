// Which entry a free session takes next, and how many sessions a job opens.

#include "job/EntryQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

TEST(SessionCount, NeverMoreThanFilesAndAlwaysOne)
{
    struct Case {
        int connections;
        qsizetype entries;
        int sessions;
    };
    const Case cases[] = {
        {1, 100, 1}, {4, 100, 4}, {4, 4, 4}, {4, 3, 3}, {4, 1, 1}, {4, 0, 1}, {16, 1000, 16}, {0, 5, 1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(SessionCount(c.connections, c.entries), c.sessions) << c.connections << " " << c.entries;
}

TEST(EntryQueue, EntriesInTheListsOrderUntilNoneIsLeftOrStopped)
{
    TEntryQueue queue(3);
    EXPECT_EQ(queue.Take(), 0);
    EXPECT_EQ(queue.Take(), 1);
    queue.Stop();
    EXPECT_EQ(queue.Take(), std::nullopt);

    TEntryQueue all(2);
    EXPECT_EQ(all.Take(), 0);
    EXPECT_EQ(all.Take(), 1);
    EXPECT_EQ(all.Take(), std::nullopt);
    EXPECT_EQ(all.Take(), std::nullopt);

    EXPECT_EQ(TEntryQueue(0).Take(), std::nullopt);
}

// Sessions on threads of their own share the queue: each entry goes to one of them.
TEST(EntryQueue, EachEntryToExactlyOneOfSeveralThreads)
{
    constexpr qsizetype count = 20000;
    TEntryQueue queue(count);
    std::vector<std::vector<qsizetype>> taken(8);
    std::vector<std::thread> threads;
    for (auto& mine : taken)
        threads.emplace_back([&queue, &mine] {
            while (const std::optional<qsizetype> next = queue.Take())
                mine.push_back(*next);
        });
    for (std::thread& thread : threads)
        thread.join();
    std::vector<qsizetype> all;
    for (const auto& mine : taken) {
        EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
        all.insert(all.end(), mine.begin(), mine.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(qsizetype(all.size()), count);
    for (qsizetype i = 0; i < count; ++i)
        ASSERT_EQ(all[std::size_t(i)], i);
}

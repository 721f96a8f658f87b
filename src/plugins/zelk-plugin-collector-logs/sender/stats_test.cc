/*
 * Pins down how counter sets are handed out, cleared and read by identifier, with the shared slot
 * living on from one test to the next.
 */
#include "plugins/zelk-plugin-collector-logs/sender/stats.h"

#include <gtest/gtest.h>

namespace zelk::plugins::collectorlogs::sender {
namespace {

TEST(StatsTest, SharedSetLivesUntilClearAndPrivateSetsStandAlone) {
  auto a = Stats::NewStats(true);
  auto b = Stats::NewStats(true);
  EXPECT_EQ(a, b);
  auto own = Stats::NewStats(false);
  EXPECT_NE(own, a);
  // The set in own is still held, so the new one cannot land on its address and compare equal by
  // chance.
  EXPECT_NE(own, Stats::NewStats(false));

  a->LinesTotal += 7;
  a->Clear();
  EXPECT_EQ(a->GetStatValue("lines_total"), 7) << "the cleared set keeps its values";
  auto c = Stats::NewStats(true);
  EXPECT_NE(c, a);
  EXPECT_EQ(c->GetStatValue("lines_total"), 0);
  a->LinesTotal += 1;
  EXPECT_EQ(c->GetStatValue("lines_total"), 0) << "an old holder counts in the old set";
  // Empties the shared slot for whatever runs next in this process.
  c->Clear();
}

TEST(StatsTest, EveryIdentifierReadsItsOwnCounter) {
  auto st = Stats::NewStats(false);
  // Must follow the order of kStatIdentifiers: entry 3, BytesAttemptedTotal, is set to 103, so two
  // swapped identifiers would each read the other's number.
  std::atomic<int64_t>* order[] = {
      &st->LinesTotal,    &st->LinesForwarded,     &st->LinesSkipped,   &st->BytesAttemptedTotal,
      &st->LinesFailed,   &st->BytesFailed,        &st->LinesSucceeded, &st->BytesSucceeded,
      &st->AttemptsTotal, &st->FailedAttemptsTotal};
  for (size_t i = 0; i < std::size(order); ++i) order[i]->store(static_cast<int64_t>(100 + i));
  for (size_t i = 0; i < std::size(kStatIdentifiers); ++i) {
    EXPECT_EQ(st->GetStatValue(kStatIdentifiers[i]), static_cast<int64_t>(100 + i))
        << kStatIdentifiers[i];
  }
  EXPECT_EQ(st->GetStatValue("bytes_forwarded"), st->BytesAttemptedTotal.load());
}

TEST(StatsDeathTest, StrayIdentifierStopsTheProgram) {
  auto st = Stats::NewStats(false);
  // The field's name is no identifier; that counter is read as "bytes_forwarded".
  EXPECT_DEATH(st->GetStatValue("bytes_attempted_total"), "invalid statistic identifier");
}

}  // namespace
}  // namespace zelk::plugins::collectorlogs::sender

#include "control/v2/plugin/communication/grpc/record_blocks.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace zelk::control::v2::plugin::communication::grpc {
namespace {

using Block = std::vector<metric::Metric>;

// Takes every block other tests of this process may have kept, so that the next one kept is the
// next one taken.
std::vector<std::shared_ptr<Block>> DrainSpareRecords() {
  std::vector<std::shared_ptr<Block>> drained;
  while (SpareRecordCount() > 0) drained.push_back(TakeRecordBlock(1));
  return drained;
}

TEST(RecordBlocksTest, ABlockComesBackWhenItsLastMetricGoesWithoutItsTags) {
  const auto drained = DrainSpareRecords();

  const metric::SharedTags tags{{"host", "h1"}};
  std::shared_ptr<metric::Metric> handed_out;
  const metric::Metric* records = nullptr;
  {
    auto block = TakeRecordBlock(3);
    ASSERT_EQ(block->size(), 3u);
    records = block->data();
    for (auto& m : *block) m.Tags_ = tags;
    handed_out = std::shared_ptr<metric::Metric>(block, &(*block)[1]);
  }
  EXPECT_EQ(SpareRecordCount(), 0u);  // a metric handed out keeps its block
  EXPECT_EQ(handed_out->Tags_.get(), tags.get());

  handed_out.reset();
  EXPECT_EQ(SpareRecordCount(), 3u);
  EXPECT_TRUE(tags.Owned());  // the kept records hold no table

  auto again = TakeRecordBlock(3);
  EXPECT_EQ(SpareRecordCount(), 0u);
  EXPECT_EQ(again->data(), records);
  for (const auto& m : *again) EXPECT_TRUE(m.Tags_.empty());
  auto grown = TakeRecordBlock(5);
  EXPECT_EQ(grown->size(), 5u);
}

TEST(RecordBlocksTest, KeepsAtMostTheBoundInAll) {
  auto drained = DrainSpareRecords();
  {
    auto big = TakeRecordBlock(kSpareRecords - 10);
    auto more = TakeRecordBlock(20);
    auto fits = TakeRecordBlock(10);
  }
  // Freed in reverse: 10 kept, 20 kept, then the big one is over the bound and freed.
  EXPECT_EQ(SpareRecordCount(), 30u);
  // The 20 kept last are taken and grown over the bound: given back, they are freed.
  TakeRecordBlock(kSpareRecords + 1).reset();
  EXPECT_EQ(SpareRecordCount(), 10u);
}

}  // namespace
}  // namespace zelk::control::v2::plugin::communication::grpc

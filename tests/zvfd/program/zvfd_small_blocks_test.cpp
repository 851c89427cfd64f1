// Small blocks make many entries in the index: a backup of a GiB in blocks of 1 KiB
// publishes batches of 64 Ki blocks and merges segments whose parts hold 2^18 entries,
// and still keeps to the memory it was given.
#include "archiver_host.h"

#include <boost/filesystem.hpp>

namespace {

using zv_test::objects_below;

class SmallBlocks : public zv_test::ArchiverHost {};

TEST_F(SmallBlocks, MemoryThresholdHoldsWhileSegmentsMerge) {
    const std::string list = source("disk.img", std::size_t(1) << 30, 11);
    std::string command = backup_command(list, "small", " -p 1 --memory-threshold 140");
    command.replace(command.find("-b 16384"), 8, "-b 1024");
    const zv_test::RunResult run = box_.shell(command);
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_LT(run.peak_kib, 140 * 1024) << "peak resident memory";
    // The 16 level-0 segments of the run were merged in parts while it ran.
    bool merged = false;
    for (const auto& name : objects_below(repository(), "segments"))
        merged = merged || name.find("/L1/000000000000.") != std::string::npos;
    EXPECT_TRUE(merged) << "no merge in parts: the run did not reach what it is about";
}

}  // namespace

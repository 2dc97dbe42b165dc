#include <gtest/gtest.h>

#include <regex>

#include "models.h"

using namespace pelk;

TEST(Models, ProgressPercentTable) {
    struct Case { std::string status; std::int64_t done, total; int want; };
    const Case cases[] = {
        {"completed", 0, 0, 100}, {"running", 0, 0, 0}, {"running", 1, 3, 33},
        {"running", 2, 3, 66}, {"running", 5, 3, 100}, {"pending", 5, -1, 0},
    };
    for (const auto& c : cases) {
        TransferJob job;
        job.status = c.status;
        job.transferred_bytes = c.done;
        job.total_bytes = c.total;
        EXPECT_EQ(job.progress_percent(), c.want) << c.status << " " << c.done << "/" << c.total;
    }
}

TEST(Models, EnumerationTextsRoundTrip) {
    for (auto s : {TransferStatus::PENDING, TransferStatus::RUNNING, TransferStatus::PAUSED,
                   TransferStatus::COMPLETED, TransferStatus::FAILED, TransferStatus::CANCELLED})
        EXPECT_EQ(transfer_status_from_text(to_text(s)), s);
    EXPECT_EQ(transfer_status_from_text("cancelled"), TransferStatus::CANCELLED);
    EXPECT_EQ(to_text(ActivityKind::CONFLICT), "conflict");
    EXPECT_EQ(sync_status_from_text("synced"), SyncStatus::SYNCED);
    EXPECT_THROW(activity_kind_from_text("bogus"), std::invalid_argument);
}

TEST(Models, NowIsoForm) {
    const std::regex form(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?\+00:00)");
    EXPECT_TRUE(std::regex_match(FileRecord::now_iso(), form)) << FileRecord::now_iso();
}

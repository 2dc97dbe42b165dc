/*
 * Converts enumerations to and from text and computes a UTC timestamp and a transfer percentage.
 * Each enumeration has one table that serves both directions, so the two conversions cannot
 * disagree. A new member needs a row there, or converting it throws at run time.
 */
#include "models.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <utility>

#include "core/files.h"

namespace pelk {
namespace {

// The returned view points into a string literal, so callers may keep it.
template <typename E, std::size_t N>
std::string_view text_of(const std::array<std::pair<E, std::string_view>, N>& table, E v) {
    for (const auto& [member, text] : table)
        if (member == v) return text;
    throw std::invalid_argument("unknown enumeration member");
}

// The match is exact and case-sensitive: "synced" is found, "Synced" throws.
template <typename E, std::size_t N>
E member_of(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view text) {
    for (const auto& [member, t] : table)
        if (t == text) return member;
    throw std::invalid_argument("unknown enumeration text: " + std::string(text));
}

// Keep the count equal to the rows: a surplus row would be zero-filled and pair the first member
// with an empty text.
constexpr std::array<std::pair<SyncStatus, std::string_view>, 5> SYNC_STATUS = {{
    {SyncStatus::SYNCED, "synced"}, {SyncStatus::PENDING, "pending"}, {SyncStatus::ERROR, "error"},
    {SyncStatus::CONFLICT, "conflict"}, {SyncStatus::DELETED, "deleted"}}};
constexpr std::array<std::pair<ActivityKind, std::string_view>, 8> ACTIVITY_KIND = {{
    {ActivityKind::UPLOAD, "upload"}, {ActivityKind::DOWNLOAD, "download"}, {ActivityKind::UPDATE, "update"},
    {ActivityKind::DELETE, "delete"}, {ActivityKind::RENAME, "rename"}, {ActivityKind::CONFLICT, "conflict"},
    {ActivityKind::INFO, "info"}, {ActivityKind::ERROR, "error"}}};
constexpr std::array<std::pair<TransferDirection, std::string_view>, 2> TRANSFER_DIRECTION = {{
    {TransferDirection::UPLOAD, "upload"}, {TransferDirection::DOWNLOAD, "download"}}};
constexpr std::array<std::pair<TransferStatus, std::string_view>, 6> TRANSFER_STATUS = {{
    {TransferStatus::PENDING, "pending"}, {TransferStatus::RUNNING, "running"}, {TransferStatus::PAUSED, "paused"},
    {TransferStatus::COMPLETED, "completed"}, {TransferStatus::FAILED, "failed"},
    {TransferStatus::CANCELLED, "cancelled"}}};

}  // namespace

std::string_view to_text(SyncStatus v) { return text_of(SYNC_STATUS, v); }
std::string_view to_text(ActivityKind v) { return text_of(ACTIVITY_KIND, v); }
std::string_view to_text(TransferDirection v) { return text_of(TRANSFER_DIRECTION, v); }
std::string_view to_text(TransferStatus v) { return text_of(TRANSFER_STATUS, v); }
SyncStatus sync_status_from_text(std::string_view t) { return member_of(SYNC_STATUS, t); }
ActivityKind activity_kind_from_text(std::string_view t) { return member_of(ACTIVITY_KIND, t); }
TransferDirection transfer_direction_from_text(std::string_view t) { return member_of(TRANSFER_DIRECTION, t); }
TransferStatus transfer_status_from_text(std::string_view t) { return member_of(TRANSFER_STATUS, t); }

std::string FileRecord::now_iso() {
    using namespace std::chrono;
    // Seconds and fraction come from this single clock reading, so they cannot straddle a second
    // boundary.
    const auto now = time_point_cast<microseconds>(system_clock::now());
    const auto secs = time_point_cast<seconds>(now);
    const auto micros = (now - secs).count();
    const std::time_t t = system_clock::to_time_t(secs);
    const std::tm tm = utc_time(t);
    char buf[64];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out = buf;
    // Six padded digits keep the place value: 345 microseconds become ".000345". Without a
    // fraction the text still sorts correctly within its second, because "+" comes before ".".
    if (micros != 0) {
        char frac[32];
        std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(micros));
        out += frac;
    }
    return out + "+00:00";
}

int TransferJob::progress_percent() const {
    // Tested before the sizes, so a completed empty file shows 100 and not 0.
    if (status == "completed") return 100;
    // Also keeps the division below from a zero total.
    if (total_bytes <= 0) return 0;
    // Working in double avoids overflowing the 64-bit product. The cast drops the fraction, so 999
    // of 1000 bytes gives 99, and 1200 of 1000, as when a file grew, is capped at 100.
    const double pct = static_cast<double>(transferred_bytes) * 100.0 / static_cast<double>(total_bytes);
    return std::min(100, static_cast<int>(pct));
}

}  // namespace pelk

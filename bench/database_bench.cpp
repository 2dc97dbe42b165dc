// upsert_record and list_records over N records (default 100 000; first
// argument or PELK_BENCH_RECORDS for another size), beside the same work on
// one reused connection inside one transaction. Prints seconds per record and
// the ratio of each Database connection policy to that reference.
//
// A connection per operation costs tens of milliseconds per write here (the
// last connection to close checkpoints the WAL), so that policy runs on a
// sample of M records (default 1000; second argument or
// PELK_BENCH_PER_OP_RECORDS) and is compared per record.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <unistd.h>

#include "core/sqlite.h"
#include "database.h"
#include "support/bench_support.h"

namespace fs = std::filesystem;
using namespace pelk::bench;

namespace {

pelk::FileRecord make_record(int i) {
    pelk::FileRecord r;
    r.relative_path = "pasta " + std::to_string(i % 100) + "/arquivo " + std::to_string(i) + ".txt";
    r.drive_file_id = "1AbCdEfGhIjKlMnOpQrStUvWxYz" + std::to_string(i);
    r.local_size = 1000 + i;
    r.local_modified_ns = 1700000000000000000LL + i;
    r.local_md5 = "d41d8cd98f00b204e9800998ecf8427e";
    r.remote_size = 1000 + i;
    r.remote_modified_time = "2026-01-02T03:04:05.678Z";
    r.remote_md5 = "d41d8cd98f00b204e9800998ecf8427e";
    r.last_synced_at = "2026-01-02T03:04:05.123456+00:00";
    return r;
}

struct Timing {
    double upsert = 0;
    double list = 0;
};

// The reference: the same statements on one connection, one transaction.
Timing reference(const fs::path& file, int n) {
    { pelk::Database schema(file); }  // same schema and WAL mode
    pelk::sqlite::Connection db(file, 30000);
    Timing t;
    auto start = Clock::now();
    {
        pelk::sqlite::Transaction tx(db, true);
        auto st = db.prepare(
            "INSERT INTO file_records (relative_path, drive_file_id, is_folder, local_size, local_modified_ns, "
            "local_md5, remote_size, remote_modified_time, remote_md5, status, last_synced_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
            "ON CONFLICT(relative_path) DO UPDATE SET drive_file_id = excluded.drive_file_id, "
            "is_folder = excluded.is_folder, local_size = excluded.local_size, "
            "local_modified_ns = excluded.local_modified_ns, local_md5 = excluded.local_md5, "
            "remote_size = excluded.remote_size, remote_modified_time = excluded.remote_modified_time, "
            "remote_md5 = excluded.remote_md5, status = excluded.status, last_synced_at = excluded.last_synced_at");
        for (int i = 0; i < n; ++i) {
            const auto r = make_record(i);
            st.bind_all(r.relative_path, r.drive_file_id, r.is_folder, r.local_size, r.local_modified_ns,
                        r.local_md5, r.remote_size, r.remote_modified_time, r.remote_md5, r.status,
                        r.last_synced_at)
                .run();
            st.reset();
        }
        tx.commit();
    }
    t.upsert = seconds_since(start);
    start = Clock::now();
    std::map<std::string, pelk::FileRecord> all;
    {
        pelk::sqlite::Transaction tx(db, false);
        auto st = db.prepare(
            "SELECT relative_path, drive_file_id, is_folder, local_size, local_modified_ns, local_md5, "
            "remote_size, remote_modified_time, remote_md5, status, last_synced_at FROM file_records");
        while (st.step()) {
            pelk::FileRecord r;
            r.relative_path = st.text(0);
            r.drive_file_id = st.optional_text(1);
            r.is_folder = st.integer(2) != 0;
            r.local_size = st.optional_integer(3);
            r.local_modified_ns = st.optional_integer(4);
            r.local_md5 = st.optional_text(5);
            r.remote_size = st.optional_integer(6);
            r.remote_modified_time = st.optional_text(7);
            r.remote_md5 = st.optional_text(8);
            r.status = st.text(9);
            r.last_synced_at = st.text(10);
            all.emplace(r.relative_path, std::move(r));
        }
        tx.commit();
    }
    t.list = seconds_since(start);
    if (static_cast<int>(all.size()) != n) std::fprintf(stderr, "reference listed %zu rows\n", all.size());
    return t;
}

Timing measure(const fs::path& file, int n, pelk::Database::ConnectionPolicy policy) {
    std::fprintf(stderr, "measuring %d records...\n", n);
    pelk::Database db(file, policy);
    Timing t;
    auto start = Clock::now();
    for (int i = 0; i < n; ++i) db.upsert_record(make_record(i));
    t.upsert = seconds_since(start);
    start = Clock::now();
    const auto all = db.list_records();
    t.list = seconds_since(start);
    if (static_cast<int>(all.size()) != n) std::fprintf(stderr, "listed %zu rows\n", all.size());
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    int n = 100000;
    if (const char* env = std::getenv("PELK_BENCH_RECORDS")) n = std::atoi(env);
    if (argc > 1) n = std::atoi(argv[1]);
    if (n <= 0) n = 100000;
    int sample = 1000;
    if (const char* env = std::getenv("PELK_BENCH_PER_OP_RECORDS")) sample = std::atoi(env);
    if (argc > 2) sample = std::atoi(argv[2]);
    if (sample <= 0 || sample > n) sample = n;

    // On the same disk as the build, not a memory file system: commits are real.
    const fs::path dir = fs::current_path() / ("pelk-database-bench-" + std::to_string(::getpid()));
    fs::create_directories(dir);

    std::printf("records: %d (connection per operation: %d)\n", n, sample);
    const Timing ref = reference(dir / "reference.db", n);
    const Timing per_thread = measure(dir / "per_thread.db", n, pelk::Database::ConnectionPolicy::PER_THREAD);
    const Timing per_op = measure(dir / "per_operation.db", sample, pelk::Database::ConnectionPolicy::PER_OPERATION);
    fs::remove_all(dir);

    // Per record, so that the sampled policy compares with the others.
    auto per_record = [](const Timing& t, int count) { return Timing{t.upsert / count, t.list / count}; };
    const Timing r = per_record(ref, n);
    std::printf("%-46s %9s %13s %8s %13s %8s\n", "", "records", "upsert us/rec", "ratio", "list us/rec", "ratio");
    auto row = [&](const char* name, const Timing& total, int count) {
        const Timing t = per_record(total, count);
        std::printf("%-46s %9d %13.2f %7.1fx %13.3f %7.1fx\n", name, count, t.upsert * 1e6, t.upsert / r.upsert,
                    t.list * 1e6, t.list / r.list);
    };
    row("reference: one connection, one transaction", ref, n);
    row("Database, connection per thread", per_thread, n);
    row("Database, connection per operation", per_op, sample);
    std::printf("upsert, connection per operation / per thread: %.1fx\n",
                (per_op.upsert / sample) / (per_thread.upsert / n));
    return 0;
}

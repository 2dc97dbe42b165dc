/*
 * Registers the Drive and queue subcommands with the command-line parser and carries out the one
 * the user chose. The constructor binds options to member fields, several of them shared between
 * subcommands, so parsing has to happen between construction and run(). From there run() takes one
 * of three paths: queue bookkeeping that needs only the database, transfers that add jobs and then
 * hand over to run_queue(), or direct Drive calls through CloudManager. Listings end in
 * print_entries() or print_jobs(), which write either a table or JSON to stdout.
 */
#include "cli/cloud_commands.h"

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iomanip>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>

#include <nlohmann/json.hpp>

#include "cloud/cloud_manager.h"
#include "core/config.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/paths.h"
#include "core/single_instance.h"
#include "core/text.h"
#include "database.h"
#include "drive/google_drive_client.h"
#include "runtime.h"
#include "transfers/transfer_queue.h"

namespace pelk {
namespace {

constexpr const char* MSG_QUEUE_BUSY = "A fila de transferências já está em execução em outro processo.";
constexpr const char* MSG_NO_JOB = "Transferência não encontrada: ";

// False when the stream is redirected to a file or pipe, where rewriting a line in place would
// only leave control codes behind.
bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

// "1.5 MB": steps of 1024, one decimal place.
std::string format_bytes(double bytes) {
    static const char* units[] = {"B", "KB", "MB", "GB", "TB"};
    int unit = 0;
    // 1536 is divided once and gives "1.5 KB"; 512 is not divided and gives "512.0 B". The limit
    // on unit keeps the index inside the table, so anything larger stays in TB, as in "2048.0 TB".
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    std::ostringstream out;
    out << std::fixed << std::setprecision(1) << bytes << " " << units[unit];
    return out.str();
}

std::string format_duration(double seconds) {
    // Adding 0.5 before the cut rounds to the nearest second, so 59.6 becomes 60 and prints as
    // "1m00s" instead of "59s".
    const auto s = static_cast<long long>(seconds + 0.5);
    std::ostringstream out;
    // From an hour up the seconds are dropped: 3725 leaves 125 after the hour, which is 2 whole
    // minutes, so it prints "1h02m".
    if (s >= 3600) out << s / 3600 << "h" << std::setw(2) << std::setfill('0') << (s % 3600) / 60 << "m";
    else if (s >= 60) out << s / 60 << "m" << std::setw(2) << std::setfill('0') << s % 60 << "s";
    else out << s << "s";
    return out.str();
}

// A Drive listing item with Drive's own field names.
nlohmann::ordered_json entry_json(const RemoteEntry& e) {
    nlohmann::ordered_json j;
    j["id"] = e.file_id;
    j["name"] = e.name;
    j["mimeType"] = e.mime_type;
    // rfind() with position 0 is a starts-with test. Folders and Google's own document types get
    // no size key at all, and other sizes are written as text, the way Drive's API sends 64-bit
    // numbers.
    if (!e.is_folder && e.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) != 0) j["size"] = std::to_string(e.size);
    if (!e.modified_time.empty()) j["modifiedTime"] = e.modified_time;
    j["parents"] = e.parents;
    return j;
}

// Gives status and byte counts as stored, not the translated words and rounded units of the table,
// so that a script can compare them. A job without an ID shows 0.
nlohmann::ordered_json job_json(const TransferJob& job) {
    nlohmann::ordered_json j;
    j["id"] = job.id.value_or(0);
    j["direction"] = job.direction;
    j["status"] = job.status;
    j["display_name"] = job.display_name;
    j["transferred_bytes"] = job.transferred_bytes;
    j["total_bytes"] = job.total_bytes;
    j["attempts"] = job.attempts;
    j["error"] = job.error;
    return j;
}

// Columns padded to their widest cell (counted in characters, not bytes).
void print_table(const std::vector<std::vector<std::string>>& rows) {
    // The first pass finds each column's width and the second prints, so all rows must be in
    // memory before anything is written.
    std::vector<std::size_t> widths;
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            // Widths grow as longer rows turn up, so rows need not have the same number of cells.
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], utf8_length(row[i]));
        }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // "DIREÇÃO" is 7 characters but 9 bytes, so padding by size() would shift the columns.
            // A 4-character cell in a column 9 wide gets 5 spaces plus the gap of 2. The
            // subtraction cannot go below zero, because the width is the maximum of the same
            // measure. The last cell gets no padding, which avoids trailing spaces.
            if (i + 1 < row.size()) line += std::string(widths[i] - utf8_length(row[i]) + 2, ' ');
        }
        std::cout << line << "\n";
    }
    std::cout.flush();
}

void print_entries(const std::vector<RemoteEntry>& entries, bool json) {
    if (json) {
        // Made an array explicitly: a default JSON value is null, and an empty listing would print
        // "null" instead of "[]".
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& e : entries) list.push_back(entry_json(e));
        std::cout << list.dump(2) << std::endl;
        return;
    }
    if (entries.empty()) {
        std::cout << "Nenhum item." << std::endl;
        return;
    }
    std::vector<std::vector<std::string>> rows{{"ID", "TIPO", "TAMANHO", "MODIFICADO", "NOME"}};
    for (const auto& e : entries) {
        const bool native = e.mime_type.rfind(GOOGLE_NATIVE_PREFIX, 0) == 0;
        // The first 19 characters of a time shaped like YYYY-MM-DDThh:mm:ss reach the seconds and
        // drop fraction and zone. An empty time stays empty, since position 0 is valid for
        // substr().
        rows.push_back({e.file_id, e.is_folder ? "pasta" : native ? "documento" : "arquivo",
                        e.is_folder || native ? "-" : format_bytes(static_cast<double>(e.size)),
                        e.modified_time.substr(0, 19), e.name});
    }
    print_table(rows);
}

// Serves both the queue listing and the JSON result of run_queue(), so the two have the same
// shape. With no jobs the JSON form is still a valid empty array.
void print_jobs(const std::vector<TransferJob>& jobs, bool json) {
    if (json) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& job : jobs) list.push_back(job_json(job));
        std::cout << list.dump(2) << std::endl;
        return;
    }
    if (jobs.empty()) {
        std::cout << "Nenhuma transferência na fila." << std::endl;
        return;
    }
    std::vector<std::vector<std::string>> rows{{"ID", "DIREÇÃO", "ESTADO", "PROGRESSO", "BYTES", "TENTATIVAS", "NOME", "ERRO"}};
    for (const auto& job : jobs)
        rows.push_back({std::to_string(job.id.value_or(0)), job.direction == "upload" ? "envio" : "download", job.status,
                        std::to_string(job.progress_percent()) + "%",
                        format_bytes(static_cast<double>(job.transferred_bytes)) + " / " +
                            format_bytes(static_cast<double>(job.total_bytes)),
                        std::to_string(job.attempts), job.display_name, job.error});
    print_table(rows);
}

// Live progress of a queue run: one line rewritten in place on a terminal,
// plain lines (at most one a second per job, and the last) otherwise.
class ProgressPrinter {
public:
    ProgressPrinter(std::ostream& out, bool terminal) : out_(out), terminal_(terminal) {}

    void status(const std::string& text) {
        // Ends a progress line still open on the terminal, or the text would be appended to it.
        end_line();
        out_ << text << std::endl;
    }

    void progress(const TransferJob& job) {
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        const std::int64_t id = job.id.value_or(0);
        // A new job starts a new baseline. The bytes it already has are remembered, so a resumed
        // job is rated only by what moves now: resumed at 60 MB and at 80 MB ten seconds later, it
        // shows 2 MB/s, not 8. Resetting last_print_ keeps the previous job's last line from
        // holding back this job's first.
        if (id != job_id_) {
            job_id_ = id;
            started_ = now;
            start_bytes_ = job.transferred_bytes;
            last_print_ = Clock::time_point{};
        }
        // A total of 0 never counts as finished, so such a job stays under the one-second limit.
        const bool finished = job.total_bytes > 0 && job.transferred_bytes >= job.total_bytes;
        // The limit applies to plain output only; a terminal line is replaced on each call and
        // cannot pile up.
        if (!terminal_ && !finished && now - last_print_ < std::chrono::seconds(1)) return;
        last_print_ = now;
        const double elapsed = std::chrono::duration<double>(now - started_).count();
        // On a job's first call elapsed is zero, and just after it a tiny divisor would give
        // absurd speeds, so the rate reads 0 until 0.05 s have passed.
        const double rate = elapsed > 0.05 ? static_cast<double>(job.transferred_bytes - start_bytes_) / elapsed : 0.0;
        std::string line = job.display_name + "  " + std::to_string(job.progress_percent()) + "%  " +
                           format_bytes(static_cast<double>(job.transferred_bytes)) + " / " +
                           format_bytes(static_cast<double>(job.total_bytes)) + "  " + format_bytes(rate) + "/s";
        // The rate test also guards the division. With 30 MB left at 2 MB/s the line ends in
        // "restam 15s".
        if (rate > 0 && job.total_bytes > job.transferred_bytes)
            line += "  restam " + format_duration(static_cast<double>(job.total_bytes - job.transferred_bytes) / rate);
        if (terminal_) {
            // The carriage return goes back to the start and the escape sequence erases the old
            // text, so a shorter line leaves no tail. The flush is needed because no newline
            // follows.
            out_ << "\r\033[K" << line << std::flush;
            open_line_ = true;
        } else {
            out_ << line << std::endl;
        }
    }

    // Does nothing when no line is open, so it can be called at any time and more than once.
    void end_line() {
        if (open_line_) out_ << "\n";
        open_line_ = false;
    }

private:
    std::ostream& out_;
    bool terminal_;
    bool open_line_ = false;
    // Differs from the 0 used for a job without an ID, so even such a job sets its baseline on the
    // first call.
    std::int64_t job_id_ = -1;
    std::chrono::steady_clock::time_point started_;
    std::chrono::steady_clock::time_point last_print_;
    std::int64_t start_bytes_ = 0;
};

// Both flags are false here, whereas the login command passes true for both and supplies a way to
// open the browser.
std::unique_ptr<GoogleDriveClient> drive_for(const AppConfig& config) { return build_drive(config, false, false); }

// An item named by its Drive ID, as the manager's operations take it.
RemoteEntry entry_for(DriveGateway& drive, const std::string& id) {
    // Fetches the item's details first, so each command that takes an ID asks Drive about it
    // before acting on it.
    return GoogleDriveClient::_entry_from_item(drive.get_file_details(id));
}

// Runs every pending job, holding the queue's lock so that a second process
// neither runs the same jobs nor takes a job that is running elsewhere for
// one left over by a killed run.
int run_queue(Database& database, DriveGateway& drive, bool json) {
    SingleInstance lock(data_dir() / "transfer_queue.lock");
    if (!lock.acquire()) throw PelkError(MSG_QUEUE_BUSY);
    // Belongs after acquire(), when no other holder of the lock can be running a job, and before
    // process_all() picks up work.
    database.recover_interrupted_transfers();
    // In JSON mode the progress moves to stderr and leaves stdout to the final array; the terminal
    // check below looks at the same stream.
    std::ostream& info = json ? std::cerr : std::cout;
    ProgressPrinter printer(info, is_terminal(json ? stderr : stdout));
    // The callbacks hold a reference to printer, which must therefore be declared before the queue
    // and outlive it.
    TransferQueue queue(
        database, drive, [&](const std::string& text) { printer.status(text); },
        [&](const TransferJob& job) { printer.progress(job); });
    const auto done = queue.process_all();
    // Closes the last progress line before the results, or the first of them would land on it.
    printer.end_line();
    bool failed = false;
    // A failed job does not stop the report: each one is listed, failures go to stderr in both
    // modes, and a single failure makes the exit code 1.
    for (const auto& job : done) {
        if (job.status == "failed") {
            failed = true;
            std::cerr << job.display_name << ": " << job.error << std::endl;
        } else if (!json) {
            info << job.display_name << ": " << job.status << std::endl;
        }
    }
    if (json) print_jobs(done, true);
    return failed ? 1 : 0;
}

// Throws rather than returning an empty optional, so callers may dereference the result unchecked.
std::optional<TransferJob> job_or_fail(Database& database, long long id) {
    auto job = database.get_transfer(id);
    if (!job) throw PelkError(MSG_NO_JOB + std::to_string(id));
    return job;
}

}  // namespace

// Options of different subcommands share a field: id_ serves ls, rm and link, and text_ holds a
// name, a search text or an e-mail. This works because the program accepts exactly one top-level
// subcommand per run.
CloudCommands::CloudCommands(CLI::App& app) {
    // Every --json flag sets the same json_. Since queue and its list and run subcommands each
    // have one, the flag may stand before or after the subcommand's name.
    auto json_flag = [this](CLI::App* cmd) { cmd->add_flag("--json", json_, "Mostra o resultado em JSON"); };
    ls_ = app.add_subcommand("ls", "Lista uma pasta do Drive (a raiz do Meu Drive quando omitida)");
    ls_->add_option("FOLDER_ID", id_, "ID da pasta");
    json_flag(ls_);
    search_ = app.add_subcommand("search", "Procura itens do Drive pelo nome");
    search_->add_option("TEXT", text_)->required();
    search_->add_option("--in", in_, "Limita a busca aos itens desta pasta");
    json_flag(search_);
    trash_ = app.add_subcommand("trash", "Lista a lixeira do Drive");
    json_flag(trash_);
    shared_ = app.add_subcommand("shared", "Lista os itens compartilhados comigo");
    json_flag(shared_);
    mkdir_ = app.add_subcommand("mkdir", "Cria uma pasta no Drive");
    mkdir_->add_option("NAME", text_)->required();
    mkdir_->add_option("--in", in_, "ID da pasta onde criar (raiz quando omitido)");
    json_flag(mkdir_);
    rename_ = app.add_subcommand("rename", "Renomeia um item do Drive");
    rename_->add_option("ID", id_)->required();
    rename_->add_option("NAME", text_)->required();
    rm_ = app.add_subcommand("rm", "Move um item para a lixeira do Drive");
    rm_->add_option("ID", id_)->required();
    restore_ = app.add_subcommand("restore", "Tira um item da lixeira do Drive");
    restore_->add_option("ID", id_)->required();
    link_ = app.add_subcommand("link", "Cria (ou reutiliza) o link público de leitura e o mostra");
    link_->add_option("ID", id_)->required();
    json_flag(link_);
    unlink_ = app.add_subcommand("unlink", "Remove o link público do item");
    unlink_->add_option("ID", id_)->required();
    share_ = app.add_subcommand("share", "Compartilha um item com uma pessoa");
    share_->add_option("ID", id_)->required();
    share_->add_option("EMAIL", text_)->required();
    share_->add_flag("--writer", writer_, "Permite editar (o padrão é só leitura)");
    upload_ = app.add_subcommand("upload", "Põe arquivos ou pastas na fila de envio e executa a fila");
    upload_->add_option("PATH", paths_)->required();
    upload_->add_option("--to", to_, "ID da pasta de destino (raiz quando omitido)");
    json_flag(upload_);
    download_ = app.add_subcommand("download", "Põe um item do Drive na fila de download e executa a fila");
    download_->add_option("ID", id_)->required();
    download_->add_option("--to", to_, "Pasta local de destino (a atual quando omitida)");
    json_flag(download_);
    // No subcommand is required under queue, so a bare "queue" falls through to the listing in
    // run().
    queue_ = app.add_subcommand("queue", "Mostra ou controla a fila de transferências");
    json_flag(queue_);
    queue_list_ = queue_->add_subcommand("list", "Lista as transferências (o padrão)");
    json_flag(queue_list_);
    queue_run_ = queue_->add_subcommand("run", "Executa as transferências pendentes");
    json_flag(queue_run_);
    queue_pause_ = queue_->add_subcommand("pause", "Pausa uma transferência");
    queue_pause_->add_option("N", job_)->required();
    queue_resume_ = queue_->add_subcommand("resume", "Retoma uma transferência pausada ou com falha");
    queue_resume_->add_option("N", job_)->required();
    queue_cancel_ = queue_->add_subcommand("cancel", "Cancela uma transferência");
    queue_cancel_->add_option("N", job_)->required();
    queue_clear_ = queue_->add_subcommand("clear", "Remove as transferências concluídas e canceladas");
}

std::optional<int> CloudCommands::run() {
    // Dereferencing a CLI::App pointer in a condition asks whether the parser met that subcommand.
    // When none of these was chosen, the empty result lets the caller try its other commands.
    const bool drive_command = *ls_ || *search_ || *trash_ || *shared_ || *mkdir_ || *rename_ || *rm_ || *restore_ ||
                               *link_ || *unlink_ || *share_;
    if (!drive_command && !*upload_ && !*download_ && !*queue_) return std::nullopt;
    const AppConfig config = ConfigStore().load();

    // These actions touch only the database, so they never build a Drive client. "queue run" is
    // left out because it transfers files.
    if (*queue_ && !*queue_run_) {
        Database database(database_file());
        if (*queue_pause_ || *queue_resume_ || *queue_cancel_) {
            // Looked up before any change, so an unknown number is reported as an error. The old
            // record also supplies the status if the job is gone when read back.
            const auto before = job_or_fail(database, job_);
            if (*queue_pause_) database.pause_transfer(job_);
            if (*queue_resume_) database.resume_transfer(job_);
            if (*queue_cancel_) database.cancel_transfer(job_);
            // Read again so that the printed status is the stored one, not the one asked for.
            const auto after = database.get_transfer(job_);
            std::cout << "Transferência " << job_ << ": " << (after ? after->status : before->status) << std::endl;
            return 0;
        }
        if (*queue_clear_) {
            std::cout << database.clear_finished_transfers() << " transferência(s) removida(s)." << std::endl;
            return 0;
        }
        auto jobs = database.list_transfers(100000);
        std::reverse(jobs.begin(), jobs.end());  // oldest first, the order they run in
        print_jobs(jobs, json_);
        return 0;
    }

    auto drive = drive_for(config);
    if (*upload_ || *download_ || *queue_run_) {
        Database database(database_file());
        // Used only to add jobs, hence without callbacks. run_queue() makes its own queue, with
        // progress output, over the same database.
        TransferQueue queue(database, *drive);
        if (*upload_) {
            const std::string destination = to_.empty() ? "root" : to_;
            // Every path is checked before any is queued, so a typo queues nothing.
            for (const auto& path : paths_) {
                const auto absolute = std::filesystem::absolute(expand_user(path));
                // With an error code, exists() returns false on a file system error instead of
                // throwing, so the user gets the message below.
                std::error_code ec;
                if (!std::filesystem::exists(absolute, ec))
                    throw PelkError(std::string(MSG_LOCAL_NOT_FOUND) + path_utf8(absolute));
            }
            for (const auto& path : paths_) queue.enqueue_upload(utf8_path(path), destination);
        }
        if (*download_) {
            const auto destination = to_.empty() ? std::filesystem::current_path() : utf8_path(to_);
            queue.enqueue_download(entry_for(*drive, id_), destination);
        }
        // Runs the whole queue, not just the jobs added here: older pending ones run too, and
        // their failures count in the exit code. If another process holds the lock this throws,
        // but the new jobs have already been added.
        return run_queue(database, *drive, json_);
    }

    // Status texts go to stderr, so stdout holds only the result (an ID, a link, a listing).
    CloudManager manager(*drive, [](const std::string& text) { std::cerr << text << std::endl; });
    // Only mkdir uses this default. An empty --in means something else to search, which then gets
    // no folder at all rather than the root.
    const std::string where = in_.empty() ? "root" : in_;
    if (*ls_) print_entries(manager.list_children(id_.empty() ? "root" : id_), json_);
    if (*search_)
        print_entries(manager.search(text_, in_.empty() ? std::nullopt : std::optional<std::string>(in_)), json_);
    if (*trash_) print_entries(manager.trashed(), json_);
    if (*shared_) print_entries(manager.shared_with_me(), json_);
    if (*mkdir_) {
        // The plain form prints the bare ID, so a script can pass it straight to another command.
        const auto folder = manager.create_folder(text_, where);
        if (json_) std::cout << nlohmann::ordered_json{{"id", folder.value("id", "")}, {"name", folder.value("name", "")}}.dump(2) << std::endl;
        else std::cout << folder.value("id", "") << std::endl;
    }
    // Rename, rm and restore write no result to stdout; failure shows as an exception, and success
    // as exit code 0.
    if (*rename_) manager.rename(entry_for(*drive, id_), text_);
    if (*rm_) manager.trash(entry_for(*drive, id_));
    if (*restore_) manager.restore(entry_for(*drive, id_));
    if (*link_) {
        const ShareLink link = manager.create_public_link(entry_for(*drive, id_));
        if (json_)
            std::cout << nlohmann::ordered_json{{"url", link.url}, {"permission_id", link.permission_id.value_or("")},
                                                {"role", link.role}, {"created", link.created}}
                             .dump(2)
                      << std::endl;
        else std::cout << link.url << std::endl;
    }
    if (*unlink_) std::cout << manager.remove_public_link(entry_for(*drive, id_)) << " link(s) público(s) removido(s)." << std::endl;
    // Read-only unless --writer was given, so edit rights are never granted by omission.
    if (*share_) manager.share_with_email(entry_for(*drive, id_), text_, writer_ ? "writer" : "reader");
    return 0;
}

}  // namespace pelk

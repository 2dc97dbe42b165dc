// pelkdrive-cli: the headless command line. It shares the configuration, the
// state database and the token file with the desktop program and runs the
// same sync engine.
//
// Exit codes: 0 success, 1 the command failed (its message on stderr),
// 2 a usage error, 3 a sync pass ran but some paths failed (the counts are
// printed all the same).
#include <CLI/CLI.hpp>
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#include <shellapi.h>
#else
#include <pthread.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "auth/secure_store.h"
#include "cli/cloud_commands.h"
#ifndef PELK_WITHOUT_UPDATES
#include "cli/update_command.h"
#endif
#include "core/config.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/logging.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/text.h"
#include "database.h"
#include "runtime.h"
#include "sync/sync_engine.h"
#include "sync/service_options.h"
#include "sync/sync_pair.h"
#include "sync/sync_service.h"


namespace pelk {
namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr int EXIT_PATHS_FAILED = 3;

constexpr const char* MSG_CONFIRM_PAIR_HINT =
    "Para confirmar a troca, use: pelkdrive-cli sync --accept-new-folder";

// A usage mistake the parser cannot see (an unknown configuration key).
class UsageError : public PelkError {
public:
    using PelkError::PelkError;
};

// Runs `program url` without a shell; the program's output goes to stderr.
void open_with(const std::string& program, const std::string& url) {
    // Program and address travel as separate arguments, so an "&" inside the address is not taken
    // for a command separator. A program that cannot be started becomes an error with exit code 1.
    if (!start_program({program, url}, true))
        throw PelkError("Não foi possível abrir o navegador com " + program + ".");
}

#ifdef _WIN32
// The narrow arguments Windows gives main are in the ANSI code page, which
// loses every character it cannot show (a folder named in another script);
// the wide ones, as UTF-8, are what the rest of the program reads.
std::vector<std::string> utf8_arguments() {
    int count = 0;
    // Returns null on failure. The loop is then skipped, and main sees an empty list and keeps the
    // arguments it was given.
    LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::vector<std::string> out;
    for (int i = 0; wide && i < count; ++i) out.push_back(path_utf8(std::filesystem::path(wide[i])));
    ::LocalFree(wide);
    return out;
}
#endif

// cmd_sync asks this about the stream its progress goes to, which is stderr in JSON mode.
bool is_terminal(std::FILE* stream) {
#ifdef _WIN32
    return ::_isatty(::_fileno(stream)) != 0;
#else
    return ::isatty(::fileno(stream)) != 0;
#endif
}

// Ctrl+C (and SIGTERM on POSIX) asks `watch` to stop. Taken before any thread
// starts, so that on POSIX every thread inherits the blocked mask and the
// signal always reaches the waiting thread.
class StopRequest {
public:
    StopRequest() {
#ifdef _WIN32
        ::SetConsoleCtrlHandler(&StopRequest::on_console, TRUE);
#else
        // While blocked, these signals stay pending instead of ending the process, which would
        // otherwise die before cmd_watch could stop its service in an orderly way.
        sigemptyset(&signals_);
        sigaddset(&signals_, SIGINT);
        sigaddset(&signals_, SIGTERM);
        pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
#endif
    }
    void wait() {
#ifdef _WIN32
        std::unique_lock lock(state().mutex);
        // The condition covers a Ctrl+C that came before this call, as well as wake-ups without a
        // cause: it returns only once the request was made.
        state().changed.wait(lock, [] { return state().requested; });
#else
        int signal_number = 0;
        // Takes a pending signal too, so one that arrived between the constructor and this call
        // returns at once.
        sigwait(&signals_, &signal_number);
#endif
    }

private:
#ifdef _WIN32
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        bool requested = false;
    };
    // The console handler is a plain function with no object to work on, so the state is shared by
    // the whole process. A local static is created on first use, even if two threads arrive
    // together.
    static State& state() {
        static State s;
        return s;
    }
    // Runs on a thread of its own, so it may take the lock.
    static BOOL WINAPI on_console(DWORD) {
        {
            // Setting the flag under the lock closes the gap between the waiter's check and its
            // sleep; without it the notification could be lost.
            std::lock_guard lock(state().mutex);
            state().requested = true;
        }
        state().changed.notify_all();
        // TRUE marks the event as handled; otherwise Windows would go on to its default handler,
        // which ends the process.
        return TRUE;
    }
#else
    sigset_t signals_;
#endif
};

constexpr const char* MSG_RESET_HINT =
    "Para guardá-lo com outro nome e começar com um banco novo, execute o comando de novo com --reset-database.";

// The state database. A damaged one is left as it is unless --reset-database
// was given: it is then set aside under a new name and a fresh one starts.
std::shared_ptr<Database> open_database(bool reset) {
    const auto path = user_database_path();
    try {
        return std::make_shared<Database>(path);
    } catch (const DatabaseOpenError& e) {
        // Only damage may lead to a new file. Any other problem is passed on unchanged, even with
        // --reset-database, so the flag cannot displace a database that merely failed to open.
        if (e.problem() != DatabaseProblem::DAMAGED) throw;
        if (!reset) throw PelkError(std::string(e.what()) + " " + MSG_RESET_HINT);
        const auto aside = set_database_aside(e.path());
        std::cerr << database_set_aside_text(aside) << std::endl;
        // This second attempt is outside the try block, so another failure goes to the caller
        // instead of looping.
        return std::make_shared<Database>(path);
    }
}


void save_account(const std::map<std::string, std::string>& account) {
    // Starts as an object so that an account without fields is saved as {} and not as null.
    // cmd_status reads this cache back.
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    for (const auto& [k, v] : account) j[k] = v;
    SecureJsonStore(account_cache_file()).save(j);
}

// The counters of one pass, as `sync` and `watch` print them.
void print_result(std::ostream& out, const SyncResult& r) {
    out << "Enviados " << r.uploaded << " · Baixados " << r.downloaded << " · Atualizados " << r.updated
        << " · Excluídos " << r.deleted << " · Conflitos " << r.conflicts << " · Renomeados " << r.renamed
        << " · Sem mudança " << r.skipped << " · Erros " << r.errors << std::endl;
}

// ---------------------------------------------------------------- commands

int cmd_login(bool no_browser, const std::string& browser) {
    AppConfig config = ConfigStore().load();
    SignInOptions options;
    // The address is printed in every case, before any program starts, so the user can still open
    // it by hand if the browser fails. --no-browser wins over --open-with, because it returns
    // first.
    options.open_browser = [&](const std::string& url) {
        std::cout << "Abra este endereço no navegador para autorizar o Pelk Drive:\n" << url << std::endl;
        if (no_browser) return;
        if (!browser.empty()) open_with(browser, url);
        else open_in_system_browser(url);
    };
    auto drive = build_drive(config, true, true, options);
    auto account = drive->account_info();
    // Saved so that cmd_status can show the account from the cache. It comes before the line
    // below, where reading a missing name or email from the map would insert an empty entry.
    save_account(account);
    std::cout << "Conectado como " << account["name"] << " <" << account["email"] << ">." << std::endl;
    return 0;
}

int cmd_logout() {
    AppConfig config = ConfigStore().load();
    // Both steps belong together: one ends the sign-in, the other removes the account details that
    // cmd_login cached.
    build_authenticator(config).disconnect();
    SecureJsonStore(account_cache_file()).clear();
    std::cout << "Conta desconectada." << std::endl;
    return 0;
}

int cmd_sync(bool json, bool no_wait, bool accept_new_folder, bool reset_database) {
    AppConfig config = ConfigStore().load();
    if (trim_whitespace(config.local_root).empty()) throw PelkError(MSG_NO_LOCAL_ROOT);
    // In JSON mode status and progress go to stderr, so that stdout holds nothing but the result.
    std::ostream& info = json ? std::cerr : std::cout;
    const bool tty = is_terminal(json ? stderr : stdout);
    // Keeps callbacks that run at the same time from mixing their output, and guards
    // progress_shown.
    std::mutex out_mutex;
    bool progress_shown = false;
    // Takes no lock itself: the status callback calls it with out_mutex already held, and a
    // std::mutex cannot be taken twice by one thread.
    auto end_progress = [&] {
        if (progress_shown) info << "\n";
        progress_shown = false;
    };
    auto database = open_database(reset_database);
    PassOptions options;
    // A pass must not stop to ask for a sign-in; that is what the login command is for.
    options.drive.allow_interactive = false;
    options.drive.status = [&](const std::string& text) {
        std::lock_guard lock(out_mutex);
        end_progress();
        info << text << std::endl;
    };
    options.progress = [&](const std::string& path, std::int64_t done, std::int64_t total) {
        // Piped or logged output gets no progress at all, only status texts and the result.
        if (!tty) return;
        std::lock_guard lock(out_mutex);
        // Treating a total of 0 as 1 avoids a division by zero, and the cap holds when a file
        // grows while it is copied: 512 of 2048 gives 25, while 300 of 200 would give 150 and
        // shows 100.
        const int pct = static_cast<int>(std::min<std::int64_t>(100, done * 100 / std::max<std::int64_t>(total, 1)));
        info << "\r" << path << " — " << pct << "%" << std::flush;
        progress_shown = true;
    };
    options.accept_new_pair = accept_new_folder;
    // The callbacks moved into the pass refer to the stream, the mutex and end_progress above.
    // These locals are declared before the pass so that they outlive it.
    auto pass = build_pass(config, *database, std::move(options));
    pass->engine().set_wait_for_other_programs(!no_wait);
    SyncResult r;
    try {
        // Only a changed folder pair is caught here, to add the hint about --accept-new-folder.
        // Other exceptions go up to main, which prints them and returns 1.
        r = pass->sync_once();
    } catch (const SyncPairChanged& e) {
        end_progress();
        std::cerr << e.what() << "\n" << MSG_CONFIRM_PAIR_HINT << std::endl;
        return EXIT_FAILED;
    }
    end_progress();
    if (json) {
        std::cout << r.to_json().dump(2) << std::endl;
    } else {
        print_result(std::cout, r);
    }
    // Paths that failed do not throw; they are counted in the result, which has been printed by
    // now. The separate code lets a script tell a partly failed pass from one that did not run.
    return r.errors > 0 ? EXIT_PATHS_FAILED : 0;
}

// Automatic passes in the foreground, on changes and on the configured
// interval, each result printed as it comes, until Ctrl+C or SIGTERM.
int cmd_watch(bool json, bool reset_database) {
    AppConfig config = ConfigStore().load();
    if (trim_whitespace(config.local_root).empty()) throw PelkError(MSG_NO_LOCAL_ROOT);
    // Has to come before the service below, whose threads take over the signal mask in force when
    // they are created.
    StopRequest stop_request;

    auto database = open_database(reset_database);
    // The callbacks hold the mutex by shared pointer, so it lives as long as either of them does.
    // It keeps results and errors from being interleaved.
    auto out_mutex = std::make_shared<std::mutex>();
    SyncService service(
        automatic_pass_factory(config, database), expand_user(config.local_root), config.sync_interval_seconds,
        [out_mutex, json](const SyncResult& r) {
            std::lock_guard lock(*out_mutex);
            if (json) {
                // Without an indent argument dump() writes a single line, so a reader can take one
                // result per line from the stream.
                std::cout << r.to_json().dump() << std::endl;
            } else {
                print_result(std::cout, r);
            }
        },
        [out_mutex](const std::exception& e) {
            std::lock_guard lock(*out_mutex);
            std::cerr << e.what() << std::endl;
            // The callback gets any exception by its base type, so the cast picks out a changed
            // folder pair, which needs the extra hint. Nothing here ends the command: it goes on
            // waiting for the stop request.
            if (dynamic_cast<const SyncPairChanged*>(&e)) std::cerr << MSG_CONFIRM_PAIR_HINT << std::endl;
        });
    // The stored state is handed over before start(), so that it is in place when the service
    // begins to work.
    service.use_stored_state(stored_state_for(database, config));
    service.start();
    service.trigger();
    stop_request.wait();
    // The running pass stops at its next piece or path; its result is printed.
    service.stop();
    // Being stopped by the user is the normal end, so the code is 0 even if some passes reported
    // errors.
    return 0;
}

int cmd_status(bool reset_database) {
    AppConfig config = ConfigStore().load();
    std::cout << "Pasta local: " << (config.local_root.empty() ? "(não configurada)" : config.local_root) << "\n";
    std::cout << "Destino no Drive: " << describe_drive_target(drive_target_of(config)) << "\n";
    auto account = SecureJsonStore(account_cache_file()).load();
    // The cached account is not proof of a sign-in, so the connection is checked first. A
    // connected account whose cache has no email is shown simply as connected.
    const bool connected = build_authenticator(config).is_connected();
    if (!connected) {
        std::cout << "Conta: Nenhuma conta conectada\n";
    } else if (account.contains("email")) {
        std::cout << "Conta: " << account.value("name", "") << " <" << account.value("email", "") << ">\n";
    } else {
        std::cout << "Conta: conectada\n";
    }
    // Opened only after the folder and account lines were written, so these still appear when the
    // database is damaged and this call throws.
    auto database = open_database(reset_database);
    const std::string last = database->get_setting("last_sync_at");
    std::cout << "Última sincronização: " << (last.empty() ? "nunca" : last) << "\n";
    int pending = 0;
    // Paused and running jobs count as pending too: one running, two paused and five finished ones
    // give 3.
    for (const auto& job : database->list_transfers(100000))
        if (job.status == "pending" || job.status == "running" || job.status == "paused") ++pending;
    std::cout << "Transferências pendentes: " << pending << std::endl;
    return 0;
}

// Keys of the file and how a typed value becomes each field.
bool parse_bool(const std::string& v) {
    // The match is exact, including case: "True" is refused as a usage error rather than read as
    // false.
    if (v == "true" || v == "1" || v == "sim") return true;
    if (v == "false" || v == "0" || v == "não" || v == "nao") return false;
    throw UsageError("Valor inválido: use true ou false.");
}

int parse_int(const std::string& v) {
    try {
        std::size_t used = 0;
        int n = std::stoi(v, &used);
        // stoi() stops at the first character that is no digit, so the whole text must have been
        // used: "10MB" gives 10 with 2 of 4 characters used and is refused. Empty or too large
        // values make it throw; the catch swallows that, and they end in the same message.
        if (used == v.size()) return n;
    } catch (const std::exception&) {
    }
    throw UsageError("Valor inválido: informe um número inteiro.");
}

int cmd_config_get(const std::string& key) {
    AppConfig config = ConfigStore().load();
    auto j = config.to_json();
    if (!j.contains(key)) throw UsageError("Chave de configuração desconhecida: " + key);
    const auto& v = j[key];
    // Text is printed without JSON quotes so that a script can use it directly. Numbers, booleans
    // and lists print as JSON, which is also the form cmd_config_set takes for the ignore list.
    std::cout << (v.is_string() ? v.get<std::string>() : v.dump()) << std::endl;
    return 0;
}

int cmd_config_set(const std::string& key, const std::string& value) {
    ConfigStore store;
    // The whole configuration is loaded, one field changed, and everything saved again, so the
    // other settings keep their values. An invalid value throws before save() and leaves the file
    // as it was.
    AppConfig c = store.load();
    if (key == "local_root") c.local_root = value;
    else if (key == "remote_folder_id") c.remote_folder_id = value;
    else if (key == "remote_folder_name") c.remote_folder_name = value;
    else if (key == "sync_to_drive_root") c.sync_to_drive_root = parse_bool(value);
    else if (key == "credentials_path") c.credentials_path = value;
    else if (key == "sync_interval_seconds") c.sync_interval_seconds = parse_int(value);
    else if (key == "start_with_system") c.start_with_system = parse_bool(value);
    else if (key == "minimize_to_tray") c.minimize_to_tray = parse_bool(value);
    else if (key == "launch_minimized") c.launch_minimized = parse_bool(value);
    else if (key == "sync_enabled") c.sync_enabled = parse_bool(value);
    else if (key == "propagate_deletes") c.propagate_deletes = parse_bool(value);
    else if (key == "download_google_docs") c.download_google_docs = parse_bool(value);
    else if (key == "max_workers") c.max_workers = parse_int(value);
    else if (key == "chunk_size_mb") c.chunk_size_mb = parse_int(value);
    else if (key == "ignore_patterns") {
        // With exceptions switched off, malformed text gives a discarded value. That is no array,
        // so the next check refuses it together with valid JSON of another type.
        nlohmann::json list = nlohmann::json::parse(value, nullptr, false);
        if (!list.is_array()) throw UsageError("Valor inválido: informe uma lista JSON, como [\"*.tmp\", \".git\"].");
        // The new list replaces the old one and is not added to it, so "[]" removes all patterns.
        // An error halfway through the loop harms only this local copy.
        c.ignore_patterns.clear();
        for (const auto& item : list) {
            if (!item.is_string()) throw UsageError("Valor inválido: a lista deve conter apenas textos.");
            c.ignore_patterns.push_back(item.get<std::string>());
        }
    } else if (key == "server_url") {
        // A known key that may not be changed, so it fails with exit code 1, while an unknown key
        // is a usage error with 2.
        throw PelkError("server_url é definido pela compilação e não pode ser alterado.");
    } else {
        throw UsageError("Chave de configuração desconhecida: " + key);
    }
    store.save(c);  // validation messages reach the user unchanged
    return 0;
}

}  // namespace
}  // namespace pelk

int main(int argc, char** argv) {
    using namespace pelk;
#ifdef _WIN32
    // Every text is UTF-8: a console shows it as such, not in the OEM code page.
    ::SetConsoleOutputCP(CP_UTF8);
    std::vector<std::string> arguments = utf8_arguments();
    // These pointers lead into the strings of arguments, which must be complete before they are
    // taken and must neither change nor go away before parsing ends.
    std::vector<char*> argument_texts;
    for (auto& a : arguments) argument_texts.push_back(a.data());
    // If the wide command line could not be read the list is empty, and the original argc and argv
    // stay in use.
    if (!argument_texts.empty()) {
        argc = static_cast<int>(argument_texts.size());
        argv = argument_texts.data();
    }
#endif
    CLI::App app{"Pelk Drive — linha de comando", "pelkdrive-cli"};
    // Exactly one subcommand must be given; none at all is a parse error and ends with exit code
    // 2.
    app.require_subcommand(1);
    // Subcommands share these variables, as sync and watch do with json. Only one runs, so their
    // values cannot clash.
    bool no_browser = false, json = false, no_wait = false, accept_new_folder = false, reset_database = false;
    std::string browser, key, value;

    auto* login = app.add_subcommand("login", "Conecta a conta Google pelo navegador");
    login->add_flag("--no-browser", no_browser, "Só mostra o endereço a abrir");
    login->add_option("--open-with", browser, "Programa que abre o endereço (em vez do navegador do sistema)");
    auto* logout = app.add_subcommand("logout", "Desconecta a conta Google");
    auto* sync = app.add_subcommand("sync", "Executa uma sincronização com a pasta configurada");
    sync->add_flag("--json", json, "Mostra o resultado em JSON");
    sync->add_flag("--no-wait", no_wait, "Não espera outra sincronização da mesma pasta: sai com erro dizendo quem a faz");
    sync->add_flag("--accept-new-folder", accept_new_folder,
                   "Confirma a troca da pasta local ou da pasta do Drive: guarda o registro anterior e recomeça");
    const char* reset_help =
        "Se o banco de dados estiver danificado, guarda-o com outro nome e começa com um banco novo";
    sync->add_flag("--reset-database", reset_database, reset_help);
    auto* watch = app.add_subcommand("watch", "Sincroniza a cada alteração e a cada intervalo, até Ctrl+C");
    watch->add_flag("--json", json, "Mostra cada resultado em JSON, um por linha");
    watch->add_flag("--reset-database", reset_database, reset_help);
    auto* status = app.add_subcommand("status", "Mostra pasta, destino, conta, última sincronização e transferências");
    status->add_flag("--reset-database", reset_database, reset_help);
    auto* config = app.add_subcommand("config", "Lê ou altera a configuração");
    config->require_subcommand(1);
    auto* get = config->add_subcommand("get", "Mostra o valor de uma chave");
    get->add_option("KEY", key)->required();
    auto* set = config->add_subcommand("set", "Altera o valor de uma chave");
    set->add_option("KEY", key)->required();
    set->add_option("VALUE", value)->required();
    // Must be built before parsing, since it adds its subcommands to app, and must stay alive
    // afterwards, because the parser writes into its fields.
    CloudCommands cloud(app);
#ifndef PELK_WITHOUT_UPDATES
    UpdateCommandOptions update_options;
    auto* update = add_update_command(app, update_options);
#endif

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp& e) {
        // CallForHelp derives from ParseError, so its handler has to stand first. Here exit()
        // prints the help text and returns 0.
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        // Called for the message it prints; the parser's own codes are dropped so that all usage
        // errors share one.
        app.exit(e);
        return EXIT_USAGE;
    }

    try {
        // Inside the try block, so that a failure to set up the log is also reported as a message
        // with exit code 1.
        setup_logging(log_dir(), false);
        if (*login) return cmd_login(no_browser, browser);
        if (*logout) return cmd_logout();
        if (*sync) return cmd_sync(json, no_wait, accept_new_folder, reset_database);
        if (*watch) return cmd_watch(json, reset_database);
        if (*status) return cmd_status(reset_database);
        if (*get) return cmd_config_get(key);
        if (*set) return cmd_config_set(key, value);
        // The condition tests whether there is a code, not its value, so a successful 0 is
        // returned too. An empty result means the command was not one of these.
        if (auto code = cloud.run()) return *code;
#ifndef PELK_WITHOUT_UPDATES
        if (*update) return cmd_update(update_options);
#endif
    } catch (const UsageError& e) {
        // UsageError must be caught before the general handler, which would otherwise take it and
        // return 1.
        std::cerr << e.what() << std::endl;
        return EXIT_USAGE;
    } catch (const std::exception& e) {
        std::cerr << e.what() << std::endl;
        return EXIT_FAILED;
    }
    // Reached only if no branch above recognised the command.
    return EXIT_USAGE;
}

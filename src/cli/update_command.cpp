/*
 * Registers the update subcommand and runs it. CLI11 writes the parsed flags straight into the
 * caller's UpdateCommandOptions, so that object has to stay alive until parsing is done and
 * cmd_update has read it. cmd_update then takes the server address from the configuration, asks
 * the service for the newest build and prints what it learned. Without the download flag it stops
 * there.
 */
#include "cli/update_command.h"

#include <iostream>

#include "core/config.h"
#include "core/constants.h"
#include "core/errors.h"
#include "core/files.h"
#include "core/text.h"
#include "updates/updates.h"

namespace pelk {

CLI::App* add_update_command(CLI::App& app, UpdateCommandOptions& options) {
    auto* update = app.add_subcommand("update", "Consulta o serviço de atualização da build");
    auto* download = update->add_flag("--download", options.download, "Baixa e confere o instalador");
    // CLI11 rejects the command line when --to comes without --download, so cmd_update never sees
    // a folder it would ignore.
    update->add_option("--to", options.to_dir, "Pasta onde salvar o instalador (padrão: Downloads)")->needs(download);
    return update;
}

int cmd_update(const UpdateCommandOptions& options) {
    const AppConfig config = ConfigStore().load();
    const std::string server_url = trim_whitespace(config.server_url);
    // Trimming first makes an address of blanks count as unset, so no request is tried with it.
    if (server_url.empty())
        throw PelkError("Esta build não consulta atualizações: nenhum serviço de atualização foi definido na compilação.");

    const UpdateInfo info = check_for_update(server_url);
    if (!info.available) {
        std::cout << "Nenhuma atualização disponível: a versão " << APP_VERSION
                  << " é a mais recente (o serviço anuncia " << info.version << ")." << std::endl;
        return 0;
    }
    std::cout << update_notice(info) << std::endl;
    std::cout << "Versão mínima: " << info.minimum_version << std::endl;
    std::cout << "Endereço: " << info.download_url << std::endl;
    std::cout << "SHA-256: " << info.sha256 << std::endl;
    if (info.size_bytes > 0) std::cout << "Tamanho: " << info.size_bytes << " bytes" << std::endl;
    if (!info.published_at.empty()) std::cout << "Publicada em: " << info.published_at << std::endl;
    if (!info.notes.empty()) std::cout << "Notas: " << info.notes << std::endl;
    if (!options.download) return 0;

    // --to names a folder, not a file: the installer's own file name is appended to it.
    const auto destination = options.to_dir.empty()
                                 ? default_update_destination(info)
                                 : utf8_path(options.to_dir) / utf8_path(installer_file_name(info));
    std::cout << "Baixando Pelk Drive " << info.version << "…" << std::endl;
    download_update(info, destination);
    std::cout << "Atualização validada: " << path_utf8(destination) << std::endl;
    return 0;
}

}  // namespace pelk

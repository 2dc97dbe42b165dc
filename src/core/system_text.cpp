/*
 * Picks a Portuguese phrase by testing the code against std::errc conditions in turn, so codes of
 * the generic and the system category both match where the library maps them.
 */
#include "core/system_text.h"

namespace pelk {

std::string system_error_text(const std::error_code& error) {
    if (error == std::errc::permission_denied || error == std::errc::operation_not_permitted)
        return "permissão negada";
    if (error == std::errc::no_space_on_device) return "sem espaço no disco";
    if (error == std::errc::read_only_file_system) return "o disco só permite leitura";
    if (error == std::errc::not_a_directory) return "um arquivo ocupa o lugar de uma pasta no caminho";
    if (error == std::errc::no_such_file_or_directory) return "o caminho não existe";
    if (error == std::errc::file_exists) return "já existe um item com esse nome";
    if (error == std::errc::filename_too_long) return "nome longo demais";
    if (error == std::errc::no_such_device || error == std::errc::io_error) return "o disco não respondeu";
    if (error == std::errc::too_many_symbolic_link_levels) return "atalhos demais no caminho";
    // A code that matched nothing above keeps its number, so the message can still be looked up.
    return "erro do sistema " + std::to_string(error.value());
}

}  // namespace pelk

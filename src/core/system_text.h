#pragma once
// Portuguese words for the common failures the system reports, so that no
// English text of the system or the C++ library reaches a user's message.
// The original text goes to the log.
#include <string>
#include <system_error>

namespace pelk {

// "permissão negada", "sem espaço no disco", …; an uncommon failure gives
// "erro do sistema {code}".
std::string system_error_text(const std::error_code& error);

}  // namespace pelk

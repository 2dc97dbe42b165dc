#pragma once
// The Portuguese texts of network failures and of the waits between retries,
// each written once. The library's own (English) text goes only to the log.
namespace pelk::network_messages {

// Status lines while a request waits for its next try.
inline constexpr const char* RETRY_NO_CONNECTION = "Sem conexão com o Google Drive; tentando novamente…";
// "{HH:MM:SS}…" follows.
inline constexpr const char* RETRY_WAITING_UNTIL = "Aguardando o Google Drive até ";

// A Drive request that got no answer after the retries: "{prefix}{reason}.".
inline constexpr const char* DRIVE_UNREACHABLE = "Falha de comunicação com o Google Drive: ";

// Why no answer came, by libcurl's failure. (Not HOST_NOT_FOUND: Winsock defines it as a macro.)
inline constexpr const char* SERVER_NOT_FOUND =
    "o endereço do servidor não foi encontrado (verifique a conexão com a internet)";
inline constexpr const char* CONNECTION_REFUSED = "a conexão com o servidor foi recusada";
inline constexpr const char* TIMED_OUT = "o servidor demorou demais para responder";
inline constexpr const char* TLS_FAILED = "não foi possível estabelecer uma conexão segura com o servidor";
inline constexpr const char* CERTIFICATE_REFUSED = "o certificado do servidor não pôde ser verificado";
inline constexpr const char* CONNECTION_LOST = "a conexão caiu durante a transferência";
inline constexpr const char* ANSWER_INCOMPLETE = "a resposta do servidor chegou incompleta";
inline constexpr const char* NO_ANSWER = "o servidor encerrou a conexão sem responder";
inline constexpr const char* LOCAL_FAILURE = "falha ao ler ou gravar os dados locais da transferência";
inline constexpr const char* OTHER_FAILURE = "falha de rede";  // + " (código {n})"

}  // namespace pelk::network_messages

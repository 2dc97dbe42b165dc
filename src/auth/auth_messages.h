/*
 * Fixed texts for the failures of the Google sign-in, and the HTML pages sent to the browser after
 * the redirect. The authenticator and the browser flow throw them as exception messages, mostly
 * with AuthenticationRequired or PelkError, so they reach the caller unchanged. Some are stems
 * without a final full stop: the throwing code must append the detail and the punctuation. The
 * pages are complete documents that the local listener sends as UTF-8.
 */
#pragma once
// The Portuguese texts of the Google sign-in, each written once.
namespace pelk::auth_messages {

// Thrown only when the browser may not open; an interactive call sets the damaged file aside and
// goes on to sign in.
inline constexpr const char* TOKEN_CORRUPTED =
    "A autorização salva está corrompida. Conecte a conta Google novamente.";
// Stands in for the exact check that failed when the browser may not open. An interactive call
// runs the checks again and lets their own message through.
inline constexpr const char* CLIENT_FILE_INVALID_SILENT =
    "A credencial OAuth do aplicativo e invalida. Configure a credencial Google novamente.";
inline constexpr const char* SCOPES_MISSING =
    "A autorização salva não possui todas as permissões necessárias. Conecte a conta Google novamente.";
inline constexpr const char* SESSION_EXPIRED = "A sessão do Google expirou ou foi revogada. Conecte a conta novamente.";
// The last answer of a call that may not open the browser: no token file, a forced sign-in, a
// token of another client, or an expired one without a refresh token.
inline constexpr const char* NO_SESSION =
    "Nenhuma sessão válida do Google foi encontrada. Clique em Conectar conta Google.";
// "{path}" goes between the two halves.
inline constexpr const char* CLIENT_FILE_MISSING_BEFORE = "Credencial OAuth não encontrada: ";
// Starts with the full stop because the path comes directly before it.
inline constexpr const char* CLIENT_FILE_MISSING_AFTER =
    ". Baixe o JSON de um cliente OAuth Desktop no Google Cloud Console.";
// Such credentials would stop working when the access token expires, so they are refused before
// anything is saved.
inline constexpr const char* NO_REFRESH_TOKEN =
    "O Google não retornou um token de atualização. Revogue o acesso do aplicativo na conta Google e conecte "
    "novamente.";
inline constexpr const char* TOKEN_FILE_INVALID = "Arquivo de autorização inválido.";

// Reading the OAuth client file.
inline constexpr const char* CLIENT_FILE_UNREADABLE = "credentials.json inválido.";
inline constexpr const char* CLIENT_FILE_NOT_INSTALLED = "Use uma credencial OAuth do tipo Aplicativo para computador.";
inline constexpr const char* CLIENT_ID_INVALID = "O client_id do credentials.json é inválido.";
inline constexpr const char* AUTH_URI_UNEXPECTED = "auth_uri inesperado no credentials.json.";
inline constexpr const char* TOKEN_URI_UNEXPECTED = "token_uri inesperado no credentials.json.";

// The browser flow and the token endpoint.
inline constexpr const char* LISTENER_FAILED =
    "Não foi possível abrir a porta local que recebe a autorização do Google.";
// Covers both an abandon before the flow starts and one during the wait for the redirect.
inline constexpr const char* SIGN_IN_ABANDONED = "A conexão com a conta Google foi cancelada.";
inline constexpr const char* ACCESS_DENIED = "O acesso à conta Google não foi autorizado.";
// With the code invalid_scope the text ends in " (invalid_scope)."; a code that is not repeated
// leaves just ".".
inline constexpr const char* FLOW_FAILED = "A autorização do Google não foi concluída";  // + " ({code})."
inline constexpr const char* SCOPES_NOT_GRANTED =
    "O Google não concedeu todas as permissões necessárias. Conecte a conta novamente e permita o acesso ao "
    "Google Drive.";
inline constexpr const char* TOKEN_REQUEST_REFUSED = "O Google recusou a autorização";  // + " ({code})."
inline constexpr const char* TOKEN_ENDPOINT_UNREACHABLE = "Não foi possível contatar o Google";  // + " ({detail})."
inline constexpr const char* TOKEN_ENDPOINT_UNAVAILABLE =
    "O Google não respondeu à autorização agora";  // + " (HTTP {status})."
inline constexpr const char* TOKEN_ANSWER_INVALID = "O Google enviou uma resposta de autorização inválida.";

// The page the browser shows after the redirect.
inline constexpr const char* PAGE_DONE =
    "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Pelk Drive</title></head>"
    "<body><h1>Conta Google conectada</h1><p>A autorização foi recebida. Você já pode fechar esta aba e voltar "
    "ao Pelk Drive.</p></body></html>";
// Sent with status 200 when the redirect carries the right state but an error or an empty code.
inline constexpr const char* PAGE_NOT_DONE =
    "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Pelk Drive</title></head>"
    "<body><h1>Autorização não concluída</h1><p>O acesso não foi concedido. Você pode fechar esta aba e tentar "
    "de novo no Pelk Drive.</p></body></html>";
// Sent with status 400 to a request that is not the expected redirect.
inline constexpr const char* PAGE_BAD_REQUEST =
    "<!DOCTYPE html><html lang=\"pt-BR\"><head><meta charset=\"utf-8\"><title>Pelk Drive</title></head>"
    "<body><p>Pedido inválido.</p></body></html>";

}  // namespace pelk::auth_messages

// The checks every request to the local UI server passes. Each returns the reason of a
// refusal, or an empty text when the request may go on; the server logs every refusal with
// the check's name, its reason and the peer.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace rz {

// Host must be a loopback name (127.0.0.1, localhost, [::1]) or one of extraNames, with our
// port (a missing port is accepted only for port 80). Guards against DNS rebinding: a foreign
// site whose name resolves to 127.0.0.1 still sends its own name.
std::string ValidateHostHeader(bool hasHost, const std::string& host, int port,
                               const std::vector<std::string>& extraNames = {});

// A request carrying an Origin must come from our own origin ("http://" + Host); the WebSocket
// (originRequired) must carry one. There is no CORS: anything else is cross-site.
std::string ValidateOrigin(bool hasOrigin, const std::string& origin, const std::string& host,
                           bool originRequired);

// The access token issued at start. The query "token=" counts only on the start address
// (`startAddress`), which trades it for the cookie; anywhere else a token in the query is
// refused, so it never lingers in page addresses, histories or Referer headers. The cookie
// counts only on a host name that holds sessions (`sessionHost`: the run's own name or a
// configured one), and every cookie of the name is compared: one planted by another local
// site cannot shadow ours. Keeps other local users, other local sites and cross-site requests
// from driving the UI.
std::string ValidateToken(const std::string& expected, const std::string& cookieName,
                          const std::string& cookieHeader, const std::string& queryString,
                          bool startAddress, bool sessionHost);

// "rz_token_<port>": cookies are shared by every port of a host, so two instances on
// different ports must not overwrite each other's token.
std::string TokenCookieName(int port);

// Maps a decoded URL path below root. Refuses "..", backslashes, NUL and control characters,
// empty segments at the start ("//x"), and anything whose real location (symlinks resolved)
// leaves root. On success out holds the file to serve.
std::string ResolvePagePath(const std::filesystem::path& root, const std::string& relPath,
                            std::filesystem::path& out);

// "ui: refused <peer>: <check>: <reason>"
std::string FormatRefusal(const std::string& check, const std::string& reason,
                          const std::string& peer);

// 32 random hexadecimal characters.
std::string MakeAccessToken();

// Every value of a cookie in a Cookie header, in order.
std::vector<std::string> CookieValues(const std::string& cookieHeader, const std::string& name);
// Every raw value of a query parameter, in order.
std::vector<std::string> QueryValues(const std::string& query, const std::string& name);

// "r" and 16 random hexadecimal characters + ".localhost": the host name the UI of this run is
// served under. Browsers resolve every name below localhost to the loopback address, and a
// cookie set for this name is sent to no other site, whatever its port. Empty without a
// random source.
std::string MakeRunHostName();

// An address the UI may open or frame: "http://" or "https://" with a host, and no spaces or
// control characters. Anything else (javascript:, data:, file:, ...) would run or read in a
// place it must not.
bool IsWebAddress(const std::string& url);

// Headers sent with every response (each line ends with CR LF). The content security policy
// lets our pages run only script files of this server (no inline script, no handler
// attributes, no eval) and load nothing from elsewhere, so text that slipped into a page as
// markup still could neither run nor fetch.
const char* SecurityHeaders();

}  // namespace rz

#pragma once
// Texts of the X11 pasteboard: what another program's selection holds as a
// string (UTF-8 or Latin-1 STRING) and as a text/uri-list of copied files.
#include <string>
#include <string_view>
#include <vector>

namespace drovane::platform::x11 {

// Invalid UTF-8 sequences become U+FFFD, so a foreign owner's bytes always
// make a valid text.
std::string sanitize_utf8(std::string_view s);
// The STRING target is Latin-1.
std::string latin1_to_utf8(std::string_view s);

// "file://" and the path with every byte but unreserved ones and "/" as %XX.
std::string file_uri(std::string_view path);

// text/uri-list: one URI a line, "#" lines are comments. Only local file URIs
// count ("file:///p", "file://localhost/p", "file:/p"); the paths come back
// percent-decoded, in list order.
std::vector<std::string> parse_file_uris(std::string_view list);

}  // namespace drovane::platform::x11

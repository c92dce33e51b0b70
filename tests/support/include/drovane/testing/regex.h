#pragma once
// <regex> for tests. g++ 12 warns that std::function members of the regex
// compiler's states may be used uninitialised (a known false positive of its
// <regex> at -O1 and up), so it is included here, once, with that warning off.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop

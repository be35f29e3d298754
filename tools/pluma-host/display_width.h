// Terminal display width of UTF-8 text: East Asian wide and full-width
// characters and emoji take two columns, combining marks and zero-width
// joiners none, everything else one.
#pragma once

#include <cstddef>
#include <string_view>

namespace plumahost {

size_t DisplayWidth(std::string_view utf8);

}  // namespace plumahost

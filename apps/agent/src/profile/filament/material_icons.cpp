/*
 * Picks a built-in SVG icon for a filament type and recognises those icons again by their text.
 * Both functions work from the same constant table and fallback, so an icon added to the table is
 * picked and recognised without further changes. The views returned point at string literals and
 * stay valid for the whole run of the program.
 */
#include "profile/filament/material_icons.hpp"

#include <algorithm>
#include <string>

#include "base/utf8.hpp"

namespace profile::filament {
namespace {

// Pairs a material name with its icon text; both are views of literals, so the table needs no
// allocation.
struct Icon {
  // Must be upper case and without surrounding space, because the lookup compares it with a
  // trimmed, upper-cased input; an entry written as "Pla" would never match.
  std::string_view family;
  std::string_view svg;
};

// Names are compared whole, so the order of entries does not matter and PET cannot catch PETG.
// Changing the SVG text of an entry also changes what is_standard_material_icon accepts: a copy of
// the old text kept elsewhere would no longer be recognised.
constexpr Icon kIcons[] = {
    {"PLA",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#4caf50"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">PLA</text></svg>)svg"},
    {"PETG",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#2196f3"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="6" text-anchor="middle" fill="#ffffff">PETG</text></svg>)svg"},
    {"ABS",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#f44336"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">ABS</text></svg>)svg"},
    {"ASA",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#ff9800"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">ASA</text></svg>)svg"},
    {"TPU",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#9c27b0"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">TPU</text></svg>)svg"},
    {"PA",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#795548"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">PA</text></svg>)svg"},
    {"PC",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#607d8b"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">PC</text></svg>)svg"},
    {"PVA",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#00bcd4"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">PVA</text></svg>)svg"},
    {"HIPS",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#cddc39"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="6" text-anchor="middle" fill="#ffffff">HIPS</text></svg>)svg"},
    {"PET",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#3f51b5"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">PET</text></svg>)svg"},
    {"PP",
     R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#8bc34a"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/><text x="12" y="22" font-family="sans-serif" font-size="7" text-anchor="middle" fill="#ffffff">PP</text></svg>)svg"},
};

// Grey and without a label, used for a type the table does not name. It stands outside the table,
// so code that walks kIcons has to handle it separately.
constexpr std::string_view kGeneric =
    R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24"><circle cx="12" cy="12" r="11" fill="#9e9e9e"/><circle cx="12" cy="12" r="3.5" fill="#ffffff"/></svg>)svg";

}  // namespace

// The match is exact after trimming and upper-casing: " petg " gives the PETG icon, while "PLA+"
// or "PA6" gets the generic one. An empty type also ends at the generic icon, so the result is
// never empty.
std::string_view material_icon_svg(std::string_view filament_type) {
  std::string upper(base::trim_white_space(filament_type));
  // Only ASCII letters are changed, without regard to the locale: 'a' is 97 and becomes 65, 'A'.
  // Other bytes, including those of multi-byte UTF-8 characters, pass through as they are. Taking
  // unsigned char keeps bytes above 127 from turning negative in the comparison.
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : char(c); });
  for (const auto& icon : kIcons) {
    if (icon.family == upper) return icon.svg;
  }
  return kGeneric;
}

// Compares the text itself and not its address, so a copy read back from elsewhere still counts.
// The match is byte for byte: an icon with a changed colour or one extra space is not standard,
// and neither is an empty text.
bool is_standard_material_icon(std::string_view svg) {
  // The generic icon is not in kIcons, so the search below would miss it.
  if (svg == kGeneric) return true;
  return std::any_of(std::begin(kIcons), std::end(kIcons),
                     [&](const Icon& icon) { return icon.svg == svg; });
}

}  // namespace profile::filament
